#pragma once
// desktop::MediaPublisher: the sending role's publication of local files to
// the paired device: registers each file with the core's media catalog,
// starts the HTTPS media server on the session's local address the first
// time, grants access for 86400 s and returns the item with its URL.
//
// Name choices: TransferSource, the record of one item to send, is declared
// here, below the file exchange that queues it; desktop::Options is the
// facade's start-up record (core/options.hpp).
//
// A handle: its public operations and one private Impl (call function,
// settings, session, published ids, server port, in that order).
//
// The item's path must be valid UTF-8: ("INVALID_ARGUMENT", "Path is not
// valid UTF-8") before anything is called. After a failure past registration
// the new item is withdrawn again; when that withdrawal fails, its failure is
// the one reported. The identity PEM copies are wiped after use.
//
// Threads: the facade's thread only, under the facade's lock.
//
// Errors: ("NOT_CONNECTED", "Media publication requires an authenticated
// session") and the core's errors, rethrown as velvane::Error.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"

namespace velvane {

// One local item to send: published alone by the publisher, or queued by
// the file exchange (files/file_exchange.hpp), which sends its batches
// through the publisher.
struct TransferSource {
    std::filesystem::path path;
    std::string mimeType;  // "text/plain" for text items
    bool text = false;
};

}  // namespace velvane

namespace velvane::desktop {

struct Options;

class MediaPublisher {
public:
    using Call = std::function<Json(const std::string& op, const Json& args)>;

    // Reads the options' data directory (the identity file is
    // directory/"identity"/"identity.pem") and media-server port.
    MediaPublisher(Call call, Options options);
    // The same with those two settings given directly.
    MediaPublisher(Call call, std::filesystem::path directory, std::uint16_t media_port);
    // Releases its state without calling the core.
    ~MediaPublisher();
    MediaPublisher(const MediaPublisher&) = delete;
    MediaPublisher& operator=(const MediaPublisher&) = delete;

    // {"mediaId", "size", "mimeType", "name", "url"}.
    Json publish(const TransferSource& item);
    void unpublish(const std::string& media_id);
    void unpublish_all();
    void set_session(Json session);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane::desktop
