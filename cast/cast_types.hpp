#pragma once
// The values and interfaces that carry a cast session between the facade,
// the cast receiver, the AirPlay mirror playback and the interface's cast
// surface.
//
// Name choices: the field names below are the cast subsystem's own
// (CastStatus's 23 names equal the keys of the facade's cast status JSON, in
// the same order). CastTexture's device and texture are void*: on this
// platform there is no GPU texture path, both stay null and consumers use
// CastFrameStorage::read_bgra. The printable-ASCII rule for CastSource ids is
// the cast receiver's own check.
//
// Threads: CastFrame and CastStatus are plain values without locking;
// producers fill them under their own mutex. A CastFrameStorage may be
// released on any thread.
//
// DecodedFrameStorage, wrap_decoded_frame and take_from_slot are built into
// velvane_cast; the rest of this header is declarations and plain values.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/vl_webrtc.h"
#include "core/cast_settings.hpp"

namespace velvane {

// The parameters of one cast session. Copyable.
struct CastSource {
    std::string mode;                    // "webrtc" or "media"
    std::string streamId;                // the sender's stream id
    std::string sessionId;               // the control session that carried CAST_START
    std::string remoteHost;              // the sender's IP address as text
    std::string fingerprint;             // SHA-256 of the sender's certificate, 64 hex digits
    std::filesystem::path identityFile;  // this device's "identity.pem"
    std::uint16_t port = 0;              // the sender's cast port
    desktop::CastSettings settings;
};

struct CastTexture {
    void* device = nullptr;   // borrowed; null when the picture is in memory only
    void* texture = nullptr;  // borrowed; null likewise
    std::uint32_t arraySlice = 0;
    std::int32_t bt709 = 0;  // non-zero for BT.709, 0 for BT.601
    bool fullRange = false;
};

// How a CastFrame reaches its pixels.
class CastFrameStorage {
public:
    virtual ~CastFrameStorage() = default;
    virtual CastTexture texture() = 0;
    // Held around every use of the texture from another thread.
    virtual void lock() = 0;
    virtual void unlock() = 0;
    // Writes height rows of width x 4 bytes (blue, green, red, ignored),
    // stride bytes apart; true on success.
    virtual bool read_bgra(std::uint8_t* destination, std::uint32_t stride) = 0;
};

// One decoded frame; a default-constructed frame means "no frame".
struct CastFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::int64_t timestamp = 0;  // microseconds
    std::vector<std::uint8_t> pixels;
    std::shared_ptr<CastFrameStorage> storage;
};

// The one CastFrameStorage: a decoded frame record of the bridge's frame
// interface, held by value. Construction takes one reference through the
// record's addref, destruction gives it back through release, so each
// storage object holds exactly one reference however often the shared
// pointer to it is copied. Not copyable; create it with std::make_shared.
// The record's callbacks may be called from any thread, and so may every
// operation here.
class DecodedFrameStorage final : public CastFrameStorage {
public:
    // Callbacks left null in the record are skipped (read_bgra then fails;
    // without addref no reference is taken and release is not called).
    explicit DecodedFrameStorage(const RtcVideoFrame& record);
    ~DecodedFrameStorage() override;
    DecodedFrameStorage(const DecodedFrameStorage&) = delete;
    DecodedFrameStorage& operator=(const DecodedFrameStorage&) = delete;

    // The record's device, texture, array index and BT.709 flag;
    // fullRange = (full_range != 0).
    CastTexture texture() override;
    void lock() override;
    void unlock() override;
    // True exactly when the record's read_bgra returns 0.
    bool read_bgra(std::uint8_t* destination, std::uint32_t stride) override;

    const RtcVideoFrame& record() const { return record_; }

private:
    RtcVideoFrame record_;  // immutable after construction
};

// The largest picture side that is wrapped into a CastFrame.
inline constexpr std::int32_t max_cast_frame_side = 1920;

// Wraps a decoded frame record: width and height from the record, stride 0,
// the record's timestamp, no pixels, storage a new DecodedFrameStorage
// (taking its own reference; the caller keeps the one it holds). A record
// wider or taller than 1920 pixels, or with a side below 1, is never
// wrapped: the result is empty and no reference is taken. Throws
// std::bad_alloc only.
std::optional<CastFrame> wrap_decoded_frame(const RtcVideoFrame& record);

// Moves the frame out of a producer's slot and leaves an empty frame
// behind, so a frame taken twice is empty the second time. The caller holds
// the producer's mutex.
CastFrame take_from_slot(CastFrame& slot);

// Status snapshot of a cast or mirror session. Copyable.
struct CastStatus {
    std::string state;
    std::string mode;
    std::string streamId;
    std::string error;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t codec = 0;  // 1 H.264, 2 H.265, 0 unknown
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate = 0;
    std::string targetId;
    std::string decoderBackend;
    std::string captureBackend;
    std::string captureFallbackReason;
    std::uint32_t captureFpsLimit = 0;
    bool audioOnly = false;
    std::string audioState;
    std::string audioError;
    std::uint64_t audioPackets = 0;
    std::uint64_t audioFrames = 0;
    std::uint64_t audioNonSilentFrames = 0;
    double decodedFps = 0.0;
};

class CastReceiver {
public:
    virtual ~CastReceiver() = default;
    // True exactly for "media" and "webrtc".
    virtual bool supports(const std::string& mode) = 0;
    // Stops a running session, sets state "connecting" and starts the
    // receive thread with a copy of the source; returns at once.
    virtual void start(const CastSource& source) = 0;
    // Sets the stop flag, joins the receive thread, state "stopped".
    virtual void stop() = 0;
    virtual CastStatus status() = 0;
    // Moves the newest decoded frame out; an empty frame when none arrived.
    virtual CastFrame take_frame() = 0;
};

// Registers the program's codec table with the WebRTC bridge, then creates
// the receiver (state "idle", audio state "disabled"); the notification is
// called on the receiver's threads when a frame arrives in an empty slot.
// Throws std::runtime_error "WebRTC codec registration failed" when the
// bridge refuses the table.
std::shared_ptr<CastReceiver> make_cast_receiver(std::function<void()> frame_ready);

}  // namespace velvane
