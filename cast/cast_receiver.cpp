// The cast receiver: session start and stop, the hello and the negotiation of
// a session, the framed media stream and the framed audio-only stream.
//
// Shared state (one lock, mutex_; nothing else is ever locked while holding
// it, and nothing is called under it but copies and moves):
//   guarded by mutex_: status_, the rate window (window_*), slot_
//   atomic:            stop_ (sequentially consistent)
//   session thread:    audio_, audio_negotiated_ (and the destructor after
//                      stop() joined the thread)
//   immutable:         frame_ready_, options_, bridge_
#include "cast/cast_receiver.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "cast/audio/audio_playback.hpp"
#include "cast/cast_channel.hpp"
#include "core/clock.hpp"

namespace velvane {

namespace {

constexpr const char* no_compatible_profile = "No compatible video option for receiver settings";

// Codec 1 gives bit 1 and codec 2 gives bit 2. Any other codec gives 0, which matches no mask.
int codec_bit(std::uint32_t codec) { return codec == 1 ? 1 : codec == 2 ? 2 : 0; }

// A frame may carry its picture in pixels or in storage, so both must be absent for the slot to
// count as empty.
bool slot_empty(const CastFrame& frame) { return frame.pixels.empty() && !frame.storage; }

}  // namespace

// Returns the index of the best usable profile, or -1 when none fits. Profiles beyond the limits
// or outside the codec mask are skipped and the rest compared by rank. With setting 0 and no
// hardware data, codec 2 at 720/30 beats codec 1 at 1080/60, because the codec ranks before the
// height. If only the codec 1 profile is marked as hardware, it wins instead.
int cast_wire_select_profile(const std::vector<CastProfile>& profiles,
                             std::uint32_t largest_height_class, std::uint32_t largest_fps,
                             std::uint32_t codec_setting, int codec_mask,
                             const std::vector<bool>& hardware) {
    // The flags run parallel to the profiles, index by index. An empty vector means that nothing
    // is known about hardware.
    cast_wire_require(hardware.empty() || hardware.size() == profiles.size());
    if (profiles.empty()) {
        return -1;
    }
    const bool rank_hardware = codec_setting == 0 && !hardware.empty();
    const auto rank = [&](std::size_t i) {
        const CastProfile& p = profiles[i];
        // Arrays compare element by element from the front, so the order here is the order of
        // priority. With a fixed codec setting the first two entries are 0 for each profile,
        // leaving height and then frame rate to decide, with the codec as the last tie-break.
        return std::array<std::uint32_t, 5>{
            rank_hardware && hardware[i] ? 1U : 0U,
            codec_setting == 0 ? p.codec : 0U,
            p.heightClass,
            p.fps,
            p.codec,
        };
    };
    int chosen = -1;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        const CastProfile& p = profiles[i];
        // Checked before the filters, so one malformed profile fails the whole selection even if
        // it would have been skipped.
        cast_wire_require(cast_profile_valid(p));
        if (p.fps > largest_fps || p.heightClass > largest_height_class ||
            (codec_setting == 1 && p.codec != 1) || (codec_bit(p.codec) & codec_mask) == 0) {
            continue;
        }
        // The comparison is strict, so of two equal profiles the earlier one stays chosen.
        if (chosen < 0 || rank(i) > rank(static_cast<std::size_t>(chosen))) {
            chosen = static_cast<int>(i);
        }
    }
    return chosen;
}

namespace {

using cast_session::CastTimeouts;
using cast_session::RtcBridge;
using cast_transport::Channel;

// Serves two sides at once. The owner starts, stops and polls through CastReceiver, while the
// session thread reports frames and audio changes through Session. start() launches run(), which
// calls receive() to negotiate and then hands over to the loop for the chosen mode. Results reach
// the owner only through status_ and the one-frame slot.
class Receiver final : public CastReceiver, public cast_session::Session {
public:
    Receiver(std::function<void()> frame_ready, CastReceiverOptions options)
        : frame_ready_(std::move(frame_ready)),
          options_(std::move(options)),
          bridge_(options_.bridge != nullptr ? *options_.bridge : cast_session::real_rtc_bridge()) {
        status_.state = "idle";
        status_.audioState = "disabled";
    }

    ~Receiver() override {
        stop();
        // stop() has joined the session thread by now, so nothing else can be using the playback.
        audio_.reset();
        frame_ready_ = nullptr;
    }

    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // CastReceiver ---------------------------------------------------------

    bool supports(const std::string& mode) override { return mode == "media" || mode == "webrtc"; }

    void start(const CastSource& source) override {
        // Validation comes before stop(), so a source rejected here throws to the caller and
        // leaves a running session untouched.
        cast_wire_require(supports(source.mode) && source.port != 0);
        source.settings.validate(source.mode);
        // The encoded bytes are discarded. Encoding both identifiers here lets any exception it
        // raises reach the caller, before the previous session is stopped.
        std::vector<std::uint8_t> scratch;
        cast_wire_put_string(scratch, source.sessionId);
        cast_wire_put_string(scratch, source.streamId);

        // The old thread must be joined before the flag is cleared, or it could miss its stop.
        // Assigning to a std::thread that is still joinable would also terminate the program.
        stop();
        stop_.store(false);
        {
            std::lock_guard lock(mutex_);
            status_ = CastStatus{};
            status_.state = "connecting";
            status_.audioState = "disabled";
            status_.audioOnly = source.settings.audio_only;
            status_.mode = source.mode;
            status_.streamId = source.streamId;
            window_start_ns_ = 0;
            window_frames_ = 0;
            window_rate_ = 0.0;
        }
        // The thread receives its own copy of the source, so the caller's object need not outlive
        // this call.
        thread_ = std::thread(&Receiver::run, this, source);
    }

    // Joins the session thread, so it must not be called on that thread, for example from a
    // frame_ready_ callback that deliver() runs there. The final state is "stopped" even if the
    // session had ended in an error, though the error text remains.
    void stop() override {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
        // Declared outside the locked block so that the picture is released after the mutex is
        // unlocked.
        CastFrame dropped;
        {
            std::lock_guard lock(mutex_);
            status_.state = "stopped";
            dropped = take_from_slot(slot_);
        }
    }

    // The frame rate is measured between status() calls, so it depends on the owner polling. Calls
    // less than a second after the window began repeat the last measured rate.
    CastStatus status() override {
        std::lock_guard lock(mutex_);
        CastStatus copy = status_;
        copy.decodedFps = 0.0;
        if (status_.state != "receiving" || status_.frames == 0) {
            return copy;
        }
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(steady_now().time_since_epoch())
                .count();
        // Zero means that no window is open yet; it cannot be a real count because status_.frames
        // is at least 1 here. This first call reports a rate of 0.
        if (window_frames_ == 0) {
            window_start_ns_ = now;
            window_frames_ = status_.frames;
        } else if (now - window_start_ns_ >= 1000000000LL) {
            // If the window opened at 10 frames and the count is 70 two seconds later, the rate is
            // 60 / 2 = 30. A new window then starts from 70.
            const double seconds = static_cast<double>(now - window_start_ns_) / 1e9;
            window_rate_ = static_cast<double>(status_.frames - window_frames_) / seconds;
            window_start_ns_ = now;
            window_frames_ = status_.frames;
        }
        copy.decodedFps = window_rate_;
        return copy;
    }

    CastFrame take_frame() override {
        std::lock_guard lock(mutex_);
        return take_from_slot(slot_);
    }

    // cast_session::Session -----------------------------------------------

    const std::atomic<bool>& stop_flag() const override { return stop_; }

    // Keeps only the newest picture: a frame the owner has not taken is replaced. The frame
    // counter includes replaced pictures, so the rate in status() reflects decoding and not
    // display.
    void deliver(CastFrame frame) override {
        // Read before the frame is moved into the slot, after which its storage can no longer be
        // examined through this variable.
        const bool gpu = frame.storage && frame.storage->texture().texture != nullptr;
        bool was_empty = false;
        CastFrame dropped;
        {
            std::lock_guard lock(mutex_);
            was_empty = slot_empty(slot_);
            status_.decoderBackend = gpu ? "d3d11va" : "software";
            status_.width = frame.width;
            status_.height = frame.height;
            status_.frames += 1;
            status_.state = "receiving";
            dropped = std::exchange(slot_, std::move(frame));
        }
        // The older picture is released outside the lock.
        dropped = CastFrame{};
        // Notifies only when the slot goes from empty to full, since an earlier notice still
        // stands otherwise. Three frames delivered without a take cause one callback, and the
        // third picture is the one found. The mutex is free by now, so the callback may call
        // take_frame().
        if (was_empty && frame_ready_) {
            frame_ready_();
        }
    }

    void check_audio() override {
        if (!audio_) {
            return;
        }
        // The playback takes its own lock in status(), so it is queried before mutex_ is locked.
        const AudioPlaybackStatus audio = audio_->status();
        {
            std::lock_guard lock(mutex_);
            status_.audioPackets = audio.packets;
            status_.audioFrames = audio.frames;
            status_.audioNonSilentFrames = audio.nonSilentFrames;
            if (!audio.error.empty()) {
                status_.audioState = "error";
                status_.audioError = audio.error;
            }
        }
        // Dropping the playback joins its audio thread, which must not happen under mutex_. The
        // error text stays in status_, and later calls return early because audio_ is null.
        if (!audio.error.empty()) {
            audio_.reset();
        }
    }

    bool audio_negotiated() const override { return audio_negotiated_; }

    bool has_audio() const override { return audio_ != nullptr; }

    void push_audio(std::vector<std::uint8_t> payload, std::int64_t timestamp) override {
        // Packets that arrive after the playback failed or was stopped are discarded without an
        // error.
        if (audio_) {
            audio_->push(std::move(payload), timestamp);
        }
    }

    void stop_audio() override {
        // Saves the final counters first. If the playback turns out to have failed, this also
        // drops it, so the state stays "error" and is not overwritten with "stopped".
        check_audio();
        if (audio_) {
            audio_.reset();
            std::lock_guard lock(mutex_);
            status_.audioState = "stopped";
        }
    }

    void audio_refused() override {
        check_audio();
        // Unlike stop_audio(), this also withdraws the negotiation, so code that checks
        // audio_negotiated() sees that audio is not part of the session.
        audio_negotiated_ = false;
        if (audio_) {
            audio_.reset();
            std::lock_guard lock(mutex_);
            status_.audioState = "not-negotiated";
        }
    }

private:
    void fail(const std::string& text) {
        // Declared before the lock, so it is destroyed after the mutex is released and the picture
        // is not freed under it.
        CastFrame dropped;
        std::lock_guard lock(mutex_);
        status_.state = "error";
        status_.error = text;
        dropped = take_from_slot(slot_);
    }

    // The session thread. Nothing escapes it: any failure becomes the
    // session's error, and an exception while stopping is the stop itself.
    void run(CastSource source) {
        try {
            receive(source);
        } catch (const std::exception& e) {
            // A stop makes the channel throw its cancellation error; with the flag set, that is
            // the normal end and is not recorded as a failure.
            if (!stop_.load()) {
                fail(e.what());
            }
        } catch (...) {
            if (!stop_.load()) {
                fail(cast_wire_error);
            }
        }
        // Runs on each way out of receive(), so the playback is gone when the thread ends. It
        // changes only the audio fields and leaves a recorded session error in place.
        try {
            stop_audio();
        } catch (...) {
            // The playback's status could not be read; drop it all the same.
            audio_.reset();
        }
    }

    void receive(const CastSource& source) {
        const CastTimeouts& timeouts = options_.timeouts;
        Channel channel(source, stop_, false, "", timeouts.channel);
        // The channel's constructor puts the limit back to its default once connected, so the
        // configured value has to be set again.
        channel.timeout = timeouts.channel;

        const bool webrtc = source.mode == "webrtc";
        const bool audio_only = source.settings.audio_only;
        // Audio-only takes precedence over the mode. The flag byte at the end of the hello then
        // tells the sender whether the transport is webrtc.
        const std::uint32_t magic = audio_only ? cast_magic_audio
                                    : webrtc   ? cast_magic_webrtc
                                               : cast_magic_media;
        std::vector<std::uint8_t> hello;
        cast_wire_put_u32(hello, magic);
        cast_wire_put_u32(hello, webrtc || audio_only ? 1U : 3U);
        cast_wire_put_string(hello, source.sessionId);
        cast_wire_put_string(hello, source.streamId);
        if (audio_only) {
            cast_wire_put_u8(hello, webrtc ? 1 : 0);
        }
        channel.write_all(hello);
        cast_wire_require(channel.read_u32() == magic);

        if (audio_only) {
            cast_wire_require(channel.read_u32() == 1);
            // The output is opened before the receiver answers, so that 1 is sent only when
            // playback can run. A failure is answered with 0 and then ends the session, because
            // there is nothing else to play.
            try {
                audio_ = make_audio_playback(kAudioFormatAacLc, false, options_.audio_output);
            } catch (...) {
                const std::exception_ptr failure = std::current_exception();
                try {
                    channel.write_u32(0);
                } catch (...) {
                    // The output's failure is the session's error, not the refusal's.
                }
                std::rethrow_exception(failure);
            }
            channel.write_u32(1);
            cast_wire_require(channel.read_u32() == 1);
            audio_negotiated_ = true;
            {
                std::lock_guard lock(mutex_);
                status_.state = "receiving";
                status_.audioState = "aac";
            }
            if (webrtc) {
                cast_session::receive_rtc(*this, channel, true, timeouts, bridge_);
            } else {
                receive_audio_only(channel);
            }
            return;
        }

        const std::uint32_t count = channel.read_u32();
        // The count comes from the sender, so it is bounded before it sizes the buffer below.
        cast_wire_require(count >= 1 && count <= cast_wire_max_profiles);
        std::vector<std::uint8_t> records(count * cast_profile_size);
        channel.read_exact(records);
        std::vector<CastProfile> profiles;
        for (std::uint32_t i = 0; i < count; ++i) {
            profiles.push_back(cast_wire_get_profile(records.data() + i * cast_profile_size));
        }

        const desktop::CastSettings& settings = source.settings;
        // Framed media accepts both codecs (bits 1 and 2 give 3), while for webrtc the bridge
        // decides which it can receive.
        const int mask = webrtc ? bridge_.receiver_codecs() : 3;
        std::vector<bool> hardware;
        // Hardware matters only when the codec is left open. With a fixed codec the vector stays
        // empty, which the selection accepts. Profiles that the limits or the mask exclude are not
        // probed.
        if (settings.codec == 0) {
            for (const CastProfile& p : profiles) {
                const bool candidate = p.heightClass <= settings.height && p.fps <= settings.fps &&
                                       (codec_bit(p.codec) & mask) != 0;
                hardware.push_back(candidate && options_.hardware_probe &&
                                   options_.hardware_probe(static_cast<int>(p.codec),
                                                           static_cast<int>(p.width),
                                                           static_cast<int>(p.height)));
            }
        }
        const int choice = cast_wire_select_profile(profiles, settings.height, settings.fps,
                                                    settings.codec, mask, hardware);

        const std::uint32_t audio_request = channel.read_u32();
        cast_wire_require(audio_request <= 1);
        audio_negotiated_ = false;
        // Here a playback that cannot start does not end the session: the reason is recorded, the
        // answer below declines audio and video goes on.
        if (audio_request == 1 && choice >= 0) {
            try {
                audio_ = make_audio_playback(kAudioFormatAacLc, false, options_.audio_output);
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex_);
                status_.audioState = "unavailable";
                status_.audioError = e.what();
            }
        }

        std::vector<std::uint8_t> answer;
        cast_wire_put_i32(answer, choice);
        cast_wire_put_u32(answer, audio_ ? 1U : 0U);
        // The answer is sent even when no profile fits, so the sender reads -1 before this side
        // gives up.
        channel.write_all(answer);
        if (choice < 0) {
            throw std::runtime_error(no_compatible_profile);
        }
        if (!webrtc) {
            cast_wire_require(channel.read_u32() == cast_magic_media);
        }

        const std::uint32_t confirm = channel.read_u32();
        if (confirm == 1) {
            // The sender may confirm audio only if this side offered it, which is the case exactly
            // when a playback exists.
            cast_wire_require(audio_ != nullptr);
            audio_negotiated_ = true;
            std::lock_guard lock(mutex_);
            status_.audioState = "aac";
        } else {
            cast_wire_require(confirm == 0);
            audio_negotiated_ = false;
            // Picks up a failure that has already happened, so that it stays visible as "error"
            // and is not replaced by "not-negotiated".
            check_audio();
            if (audio_) {
                audio_.reset();
                std::lock_guard lock(mutex_);
                status_.audioState = "not-negotiated";
            }
        }

        // A negative choice has already thrown, so the index is valid. The size stored below is
        // the profile's and stands until deliver() replaces it with that of a real frame.
        const CastProfile& profile = profiles[static_cast<std::size_t>(choice)];
        {
            std::lock_guard lock(mutex_);
            status_.state = "negotiating";
            status_.codec = profile.codec;
            status_.fps = profile.fps;
            status_.bitrate = profile.bitrate;
            status_.width = profile.width;
            status_.height = profile.height;
        }
        if (webrtc) {
            cast_session::receive_rtc(*this, channel, false, timeouts, bridge_);
        } else {
            receive_media(channel, profile);
        }
    }

    // The decoder's frame callback context: where frames go and what went
    // wrong on the way (exceptions never cross the decoder's C frames).
    struct DecodeContext {
        Receiver* receiver = nullptr;
        std::exception_ptr failure;
    };

    // Being noexcept, it must catch everything, or an exception would terminate the program. The
    // failure is kept in the context and rethrown by receive_media() once the decoder has
    // returned.
    static int on_decoded(void* context, const RtcVideoFrame* record) noexcept {
        auto* decode = static_cast<DecodeContext*>(context);
        try {
            cast_wire_require(record != nullptr && record->width <= max_cast_frame_side &&
                              record->height <= max_cast_frame_side);
            std::optional<CastFrame> frame = wrap_decoded_frame(*record);
            cast_wire_require(frame.has_value());
            decode->receiver->deliver(std::move(*frame));
            return 0;
        } catch (...) {
            decode->failure = std::current_exception();
            return -1;
        }
    }

    // Owns one decoder handle, created for a fixed codec and destroyed with the object. It refers
    // to the entry table without copying it, so the table must outlive it; here the table belongs
    // to the receiver's options.
    class Decoder {
    public:
        Decoder(const CastVideoDecoderEntries& entries, std::uint32_t codec)
            : entries_(entries), codec_(static_cast<int>(codec)) {
            open();
        }
        ~Decoder() { entries_.destroy(handle_); }
        Decoder(const Decoder&) = delete;
        Decoder& operator=(const Decoder&) = delete;

        void restart() {
            // The handle is nulled before open(), because a creation that fails would otherwise
            // leave the old handle to be destroyed a second time by the destructor.
            entries_.destroy(std::exchange(handle_, nullptr));
            open();
        }
        void* handle() const { return handle_; }

    private:
        void open() {
            handle_ = entries_.create(codec_);
            cast_wire_require(handle_ != nullptr);
        }
        const CastVideoDecoderEntries& entries_;
        int codec_;
        void* handle_ = nullptr;
    };

    CastPacketHeader read_header(Channel& channel) {
        std::vector<std::uint8_t> head(cast_packet_header_size);
        channel.read_exact(head);
        return cast_wire_get_header(head.data());
    }

    std::vector<std::uint8_t> read_payload(Channel& channel, std::uint32_t length) {
        std::vector<std::uint8_t> payload(length);
        if (length > 0) {
            channel.read_exact(payload);
        }
        return payload;
    }

    // Handles one packet at a time and acknowledges it with the magic word only after it has been
    // processed, so a slow decoder delays the acknowledgement. Configuration data is held back and
    // joined to the next access unit.
    void receive_media(Channel& channel, const CastProfile& profile) {
        const CastVideoDecoderEntries& entries = options_.decoder;
        Decoder decoder(entries, profile.codec);
        DecodeContext context{this, nullptr};
        std::vector<std::uint8_t> pending;  // configuration for the next access unit
        while (!stop_.load()) {
            const CastPacketHeader header = read_header(channel);
            const auto kind = static_cast<CastPacketKind>(header.kind);
            if (kind == CastPacketKind::aac || kind == CastPacketKind::audio_stop) {
                // stop_audio() leaves this flag set, so audio packets that follow a stop or a
                // playback failure still pass here and are then discarded by push_audio().
                cast_wire_require(audio_negotiated_);
            }
            if (kind == CastPacketKind::resize) {
                const std::vector<std::uint8_t> size = read_payload(channel, header.length);
                const std::uint32_t width = cast_wire_get_u32(size.data());
                const std::uint32_t height = cast_wire_get_u32(size.data() + 4);
                // Only the negotiated size or its rotation is allowed: a 1920x1080 profile accepts
                // 1920x1080 and 1080x1920, nothing else.
                cast_wire_require((width == profile.width && height == profile.height) ||
                                  (width == profile.height && height == profile.width));
                // Configuration that is still waiting belongs to the stream before the resize and
                // must not be fed to the new decoder.
                pending.clear();
                decoder.restart();
                channel.write_u32(cast_magic_media);
                continue;
            }
            std::vector<std::uint8_t> payload = read_payload(channel, header.length);
            {
                std::lock_guard lock(mutex_);
                status_.bytes += header.length;
            }
            switch (kind) {
                case CastPacketKind::aac:
                    push_audio(std::move(payload), header.timestamp);
                    break;
                case CastPacketKind::audio_stop:
                    stop_audio();
                    break;
                case CastPacketKind::configuration:
                    // A second configuration that arrives before an access unit replaces the first
                    // and is not appended to it.
                    pending = std::move(payload);
                    break;
                case CastPacketKind::access_unit: {
                    if (!pending.empty()) {
                        // The decoder gets configuration and access unit as one buffer,
                        // configuration first. The explicit clear is needed because a moved-from
                        // vector has no guaranteed contents.
                        pending.insert(pending.end(), payload.begin(), payload.end());
                        payload = std::move(pending);
                        pending.clear();
                    }
                    context.failure = nullptr;
                    const int result =
                        entries.push(decoder.handle(), payload.data(), payload.size(),
                                     header.timestamp, &Receiver::on_decoded, &context);
                    // Checked before the result code, because the exception stored by the callback
                    // names the real cause, while the code alone would give only the general wire
                    // error.
                    if (context.failure) {
                        std::rethrow_exception(context.failure);
                    }
                    cast_wire_require(result >= 0);
                    break;
                }
                default:
                    cast_wire_require(false);
            }
            // A playback failure found here is recorded and the loop goes on with video alone.
            check_audio();
            channel.write_u32(cast_magic_media);
        }
    }

    void receive_audio_only(Channel& channel) {
        while (!stop_.load()) {
            const CastPacketHeader header = read_header(channel);
            // All limits are checked on the header, before its length is used to allocate the
            // payload.
            cast_wire_require(static_cast<CastPacketKind>(header.kind) == CastPacketKind::aac &&
                              header.timestamp >= 0 && header.length >= 1 &&
                              header.length <= cast_wire_max_aac);
            std::vector<std::uint8_t> payload = read_payload(channel, header.length);
            cast_wire_require(audio_negotiated_);
            push_audio(std::move(payload), header.timestamp);
            check_audio();
            // check_audio() drops a playback that failed. Without video there is nothing left to
            // receive, so that ends the session.
            cast_wire_require(audio_ != nullptr);
            channel.write_u32(cast_magic_audio);
        }
    }

    // Starts as true because no session is running; start() clears it just before it launches the
    // thread.
    std::atomic<bool> stop_{true};
    std::thread thread_;
    std::mutex mutex_;
    CastStatus status_;
    std::int64_t window_start_ns_ = 0;
    std::uint64_t window_frames_ = 0;
    double window_rate_ = 0.0;
    CastFrame slot_;
    std::function<void()> frame_ready_;
    std::unique_ptr<AudioPlayback> audio_;
    bool audio_negotiated_ = false;

    // Must stay declared before bridge_, whose initialiser reads it. The bridge is held only by
    // reference, so one passed in the options has to outlive the receiver.
    const CastReceiverOptions options_;
    const RtcBridge& bridge_;
};

}  // namespace

std::shared_ptr<CastReceiver> make_cast_receiver(std::function<void()> frame_ready,
                                                 CastReceiverOptions options) {
    // The codecs are registered before the receiver exists, either by the default registration or
    // by handing the table to the bridge given. A bridge that refuses the table makes the factory
    // throw, and no receiver is created.
    if (options.bridge == nullptr) {
        register_codecs();
    } else if (options.bridge->set_codecs(&codec_table()) != 0) {
        throw std::runtime_error("WebRTC codec registration failed");
    }
    return std::make_shared<Receiver>(std::move(frame_ready), std::move(options));
}

std::shared_ptr<CastReceiver> make_cast_receiver(std::function<void()> frame_ready) {
    return make_cast_receiver(std::move(frame_ready), CastReceiverOptions{});
}

}  // namespace velvane
