#pragma once
// The program's reader of "vlp" streams: the media service's pinned reader
// (RemoteMediaReader) behind the player's MediaStreamReader seam. Peer media
// is read by HTTPS byte ranges from the connected peer's address, accepted
// only when the server certificate's SHA-256 equals the request's
// fingerprint; a remote-storage item is read through the storage route.
//
// default_media_reader_factory() (player/media_stream.hpp) returns this
// reader, so every player built without an explicit factory reads peer media
// this way.
//
// Ownership: the returned reader owns its RemoteMediaReader; the cancel flag
// is shared with the player and every other reader of the same load.
//
// Threads: as MediaStreamReader: one thread at a time, the cancel flag from
// any thread.
//
// Errors: open_peer_media_reader throws what RemoteMediaReader's constructor
// throws (std::runtime_error "Invalid pinned peer identity", "Pinned HTTPS
// read failed", ...); read throws its read failures with the position kept.

#include <memory>

#include "player/media_stream.hpp"
#include "player/player.hpp"

namespace velvane {

// Opens `request` (its size is known when this returns: a HEAD request on
// the peer route).
std::unique_ptr<MediaStreamReader> open_peer_media_reader(const MediaRequest& request,
                                                          CancelFlag cancel);

}  // namespace velvane
