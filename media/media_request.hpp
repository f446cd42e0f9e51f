#pragma once
// MediaRequest: what the player's load plays. Declared below the player so
// that the media folder's pinned reader, which opens a request's remote
// item, needs nothing of the player. RemoteMedia (the remote-storage file
// record) is declared by that reader (media/remote_media_reader.hpp).
//
// A plain value record: no threads, no errors.

#include <cstdint>
#include <memory>
#include <string>

namespace velvane {

struct RemoteMedia;

// What load plays. A default request has every string empty, a 5000 ms image
// duration, external false and no remote media.
struct MediaRequest {
    std::string mediaId;
    std::string playId;
    std::string url;
    std::string mimeType;
    std::string remoteHost;
    std::string fingerprint;
    std::uint64_t imageDurationMs = 5000;
    bool external = false;
    std::string localPath;
    std::shared_ptr<RemoteMedia> remoteMedia;
};

}  // namespace velvane
