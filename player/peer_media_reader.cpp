/*
 * Adapts the media service's remote reader to the player's stream interface: reads, size and
 * position pass straight to one owned reader, and the default factory hands out this adapter.
 */
#include "player/peer_media_reader.hpp"

#include <atomic>
#include <utility>

#include "media/remote_media_reader.hpp"

namespace velvane {
namespace {

class PeerMediaStreamReader final : public MediaStreamReader {
public:
    PeerMediaStreamReader(const MediaRequest& request, CancelFlag cancel)
        : reader_(request, std::move(cancel)) {}

    std::int64_t read(char* buffer, std::uint64_t count) override {
        return reader_.read(reinterpret_cast<std::uint8_t*>(buffer), count);
    }
    std::uint64_t size() const override { return reader_.size; }
    std::uint64_t position() const override { return reader_.position; }
    // Positions past the end are clamped: with a size of 1000, 1500 becomes 1000.
    void set_position(std::uint64_t position) override {
        // The stream callbacks only pass 0 to size(); the reader's invariant
        // is kept here as well.
        reader_.position = position < reader_.size ? position : reader_.size;
    }

private:
    RemoteMediaReader reader_;
};

}  // namespace

std::unique_ptr<MediaStreamReader> open_peer_media_reader(const MediaRequest& request,
                                                          CancelFlag cancel) {
    // An empty flag is replaced by a private one that stays false, so the reader gets a valid
    // pointer and no caller can cancel it.
    if (!cancel) {
        cancel = std::make_shared<std::atomic<bool>>(false);
    }
    return std::make_unique<PeerMediaStreamReader>(request, std::move(cancel));
}

MediaReaderFactory default_media_reader_factory() { return &open_peer_media_reader; }

}  // namespace velvane
