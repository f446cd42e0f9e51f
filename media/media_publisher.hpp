#pragma once
// desktop::MediaPublisher: the sending role's publication of local files to
// the paired device: registers each file with the core's media catalog,
// starts the HTTPS media server on the session's local address the first
// time, grants access for 86400 s and returns the item with its URL.
//
// Name choices: TransferSource is the file exchange's record; desktop::
// Options is the facade's start-up record, declared with the facade.
//
// A handle: its public operations and one private Impl (session, published
// ids, server port, in that order).
//
// Threads: the facade's thread only, under the facade's lock.
//
// Errors: ("NOT_CONNECTED", "Media publication requires an authenticated
// session") and the core's errors, rethrown as velvane::Error.

#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"

namespace velvane {
struct TransferSource;
}

namespace velvane::desktop {

struct Options;

class MediaPublisher {
public:
    using Call = std::function<Json(const std::string& op, const Json& args)>;

    MediaPublisher(Call call, Options options);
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
