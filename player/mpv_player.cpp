/*
 * Plays one media item at a time through libmpv, renders its video in software and hands
 * upright-size-independent pixel buffers to a sink together with the rotation still to apply. The
 * first call that needs libmpv creates the handle, the render context and the render thread, or
 * collects what prewarm() has already built. load() then starts an item; bytes that come from
 * neither a local path nor an external URL are served through open_stream() on libmpv's thread.
 * Events are applied in status() alone, so the caller has to poll it: it moves the state on and
 * opens the gate that lets frames through.
 */
#include "player/mpv_player.hpp"

#include "player/mpv_library.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <clocale>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

// Lock order: render_mutex_ and streams_mutex_ are never held together.
//
// Shared state:
// - immutable after construction: sink_, preview_, hooks_;
// - owned by the caller (interface) thread: everything not listed below; the
//   prewarm thread writes handle_, render_context_ and render_thread_ only
//   before the future is waited for, and nothing else touches them until then;
// - guarded by streams_mutex_: streams_;
// - guarded by render_mutex_: wake_, force_, quit_, target_*;
// - atomic: gate_open_ (first-frame gate);
// - owned by the render thread: the pixel buffer.

namespace velvane {

// Finds the largest size that keeps the aspect ratio, fits the view and stays within the side and
// area limits, without enlarging the source. A 1920 x 1080 video in a 1280 x 720 view gets scale
// 0.667 and becomes 1280 x 720; with rotation 90 the view counts as 720 x 1280, the scale drops to
// 0.375 and the result is 720 x 405.
RenderSize compute_render_size(std::int64_t width, std::int64_t height, int rotation,
                               int view_width, int view_height) {
    // An unknown video size gives an empty result, which update_render_size() takes as "keep the
    // present target".
    if (width <= 0 || height <= 0) {
        return {};
    }
    // The result describes the frame before it is turned, so for a quarter turn the view is
    // swapped instead of the video. Adding 180 handles negative angles: -90 % 180 is -90 and
    // becomes 90.
    if (((rotation % 180) + 180) % 180 == 90) {
        std::swap(view_width, view_height);
    }
    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    double scale = 1.0;
    scale = std::min(scale, static_cast<double>(view_width) / w);
    scale = std::min(scale, static_cast<double>(view_height) / h);
    scale = std::min(scale, 4096.0 / std::max(w, h));
    // Limits the area: a 4096 x 4096 source gets scale 0.703 and comes out as 2880 x 2880, exactly
    // 8294400 pixels. Dividing in two steps in floating point avoids an integer overflow of width
    // times height.
    scale = std::min(scale, std::sqrt(8294400.0 / w / h));
    // Rounds one side and keeps it between 1 and 4096. A very flat video, such as 10000 x 1 at
    // scale 0.41, would otherwise round to a height of 0; the negated test also catches NaN.
    const auto side = [scale](double length) {
        const double rounded = std::round(length * scale);
        if (!(rounded > 0.0)) {
            return 1;
        }
        return static_cast<int>(std::min(rounded, 4096.0));
    };
    return {side(w), side(h)};
}

// Bytes per row at four bytes per pixel, rounded up to a multiple of 64. Width 100 needs 400 bytes
// and gets 448; a width of 0 or less counts as one pixel and gets 64.
std::size_t render_stride(int width) {
    const std::size_t row = static_cast<std::size_t>(std::max(width, 1)) * 4;
    return (row + 63) / 64 * 64;
}

namespace {

constexpr std::int64_t kMpvOptionNotFound = MPV_ERROR_OPTION_NOT_FOUND;
// Upper bound on the events one status() call handles, so a steady flow of events cannot hold the
// caller; the rest waits for the next call.
constexpr int kMaxEventsPerStatus = 256;
// View size assumed until resize() is called. It equals the side limit of compute_render_size(),
// so until then the view itself does not shrink a video further.
constexpr int kDefaultView = 4096;

// Turns libmpv's negative error codes into an exception with libmpv's own text; zero and positive
// results count as success.
void check_mpv(int result) {
    if (result < 0) {
        throw std::runtime_error(std::string("Player operation failed: ") +
                                 lazy_mpv::mpv_error_string(result));
    }
}

// substr() stops at the end of the text, so a text shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Only "scheme://authority" with one of the four schemes; the authority
// must not be empty, so neither "http" nor "http://" nor "http:/x" passes.
bool is_supported_external_url(std::string_view url) {
    const auto separator = url.find("://");
    if (separator == std::string_view::npos) {
        return false;
    }
    // The comparison is exact, including case, so "HTTP" does not match.
    const auto scheme = url.substr(0, separator);
    if (scheme != "http" && scheme != "https" && scheme != "rtmp" && scheme != "rtsp") {
        return false;
    }
    const auto rest = url.substr(separator + 3);
    const auto authority = rest.substr(0, rest.find_first_of("/?#"));
    return !authority.empty();
}

// Property values in seconds, as whole milliseconds; unusable values are 0.
std::uint64_t seconds_to_ms(std::optional<double> seconds) {
    // The upper bound is about 2^63 / 1000, so the product below still fits into 64 bits;
    // converting a larger, negative or non-finite double to an integer would be undefined.
    // Fractions of a millisecond are cut: 1.2345 s gives 1234.
    if (!seconds || !std::isfinite(*seconds) || !(*seconds > 0.0) ||
        !(*seconds < 9223372036854776.0)) {
        return 0;
    }
    return static_cast<std::uint64_t>(*seconds * 1000.0);
}

// Memory from the aligned operator new[] has to be released with the same alignment; the 64 here
// must match the allocation in render_loop().
struct AlignedFree {
    void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t{64}); }
};

class MpvPlayer final : public PreviewPlayer {
public:
    MpvPlayer(FrameSink sink, bool preview, MpvPlayerHooks hooks)
        : sink_(std::move(sink)), preview_(preview), hooks_(std::move(hooks)) {
        // open_stream() uses the factory without testing it, so an empty hook is replaced here.
        if (!hooks_.reader_factory) {
            hooks_.reader_factory = default_media_reader_factory();
        }
        status_.volume = default_volume();
    }

    ~MpvPlayer() override {
        // The prewarm thread works on this object, so it must finish before the members go away.
        // Once it has, handle_ and the render thread may exist although initialized_ is still
        // false, and the steps below clean them up.
        if (pending_init_.valid()) {
            try {
                pending_init_.get();
            } catch (...) {
                // A failed prewarm left nothing behind.
            }
        }
        // Cancels the current item's stream before mpv_terminate_destroy waits for libmpv's
        // threads, which may be in the middle of a read.
        if (current_cancel_) {
            current_cancel_->store(true);
        }
        // The render context must be freed before the handle it was created from, and the render
        // thread must have stopped using it before that.
        stop_render_thread();
        if (handle_ != nullptr) {
            lazy_mpv::mpv_terminate_destroy(handle_);
            handle_ = nullptr;
        }
    }

    // libmpv and the render thread hold the address of this object, so it must stay where it was
    // created.
    MpvPlayer(const MpvPlayer&) = delete;
    MpvPlayer& operator=(const MpvPlayer&) = delete;

    // Replaces the current item and starts the new one unpaused. It returns once libmpv has
    // accepted the command; whether the item really opens shows up later through status().
    void load(const MediaRequest& request) override {
        // Both checks come before anything is changed, so a refused request leaves the current
        // item playing.
        if (request.mediaId.empty() || request.playId.empty()) {
            throw std::runtime_error("Media identifiers are required");
        }
        if (request.external && !is_supported_external_url(request.url)) {
            throw std::runtime_error("Unsupported external media protocol");
        }
        ensure_initialized();
        if (current_cancel_) {
            current_cancel_->store(true);
        }
        // Events queued by the previous item are thrown away here, before ignore_events_ is
        // cleared, so they cannot be taken for events of the new one.
        drain_all_events();
        // A fresh flag instead of resetting the old one: streams of the previous item share the
        // old flag and must stay cancelled.
        current_cancel_ = std::make_shared<std::atomic<bool>>(false);

        // A local path wins over the URL, even for an external request.
        std::string target = !request.localPath.empty() ? request.localPath : request.url;
        {
            std::lock_guard lock(streams_mutex_);
            // Removing the earlier keys makes a late open of the previous item fail in
            // open_stream() instead of starting another read.
            streams_.clear();
            if (!request.external && request.localPath.empty()) {
                ++stream_counter_;
                target = "vlp://" + std::to_string(stream_counter_);
                streams_.emplace(target, StreamEntry{request, current_cancel_});
            }
        }

        // A value other than 0 marks the item as an image, whose position comes from this class's
        // own clock rather than from libmpv.
        image_duration_ms_ = starts_with(request.mimeType, "image/") ? request.imageDurationMs : 0;
        image_elapsed_ms_ = 0;
        status_.mediaId = request.mediaId;
        status_.playId = request.playId;
        status_.state = "loading";
        status_.positionMs = 0;
        status_.durationMs = image_duration_ms_;
        // libmpv may still send the end of the replaced item after the drain above. It is ignored
        // until a start-file event has supplied the new entry's id.
        entry_started_ = false;
        ignore_events_ = false;

        try {
            double image_seconds = static_cast<double>(request.imageDurationMs) / 1000.0;
            // libmpv takes seconds, so 5000 ms becomes 5.0. This and the next two properties
            // outlive an item; without setting them again, the new item would inherit the previous
            // duration, audio choice or pause.
            check_mpv(lazy_mpv::mpv_set_property(handle_, "image-display-duration", MPV_FORMAT_DOUBLE,
                                       &image_seconds));
            check_mpv(lazy_mpv::mpv_set_property_string(handle_, "aid", "auto"));
            int paused = 0;
            check_mpv(lazy_mpv::mpv_set_property(handle_, "pause", MPV_FORMAT_FLAG, &paused));
            // Closes the gate before the load, so frames drawn during the change do not reach the
            // sink.
            gate_open_.store(false);
            // Streams and lists (HLS, DASH, .m3u, .pls) open further URLs
            // from what they read. A peer's bytes (everything behind "vlp")
            // must not steer the player to another file or address, so only
            // those loads refuse nested opens. libmpv takes the option when
            // the entry's demuxer opens; the item being replaced has its
            // reads cancelled above, so it cannot act on the new value. (A
            // per-entry option of loadfile would do the same, but libmpv
            // 0.35 leaks every such entry's options.)
            const bool peer_bytes = !request.external && request.localPath.empty();
            check_mpv(lazy_mpv::mpv_set_property_string(handle_, "access-references",
                                              peer_bytes ? "no" : "yes"));
            check_mpv(command({"loadfile", target, "replace"}));
        } catch (...) {
            // No end-of-file event follows a load libmpv never started, so
            // "loading" would stay forever.
            status_.state = "error";
            throw;
        }
    }

    void play() override {
        ensure_initialized();
        // The clock has to be brought up to date before the state changes. While paused this adds
        // nothing and just moves last_tick_ to now, so the pause is not counted as playing time.
        advance_image_clock();
        int paused = 0;
        check_mpv(lazy_mpv::mpv_set_property(handle_, "pause", MPV_FORMAT_FLAG, &paused));
        // Other states stay as they are: an item still loading becomes "playing" through its
        // file-loaded event, and an ended one is not revived.
        if (status_.state == "paused") {
            status_.state = "playing";
        }
    }

    void pause() override {
        ensure_initialized();
        // Credits the time played up to now while the state is still "playing"; after the change
        // it would be lost.
        advance_image_clock();
        int paused = 1;
        check_mpv(lazy_mpv::mpv_set_property(handle_, "pause", MPV_FORMAT_FLAG, &paused));
        if (status_.state == "playing") {
            status_.state = "paused";
        }
    }

    void stop() override {
        // Without a player there is nothing to stop, and libmpv is not started just for that.
        if (!initialized_) {
            return;
        }
        gate_open_.store(false);
        advance_image_clock();
        if (current_cancel_) {
            current_cancel_->store(true);
        }
        check_mpv(command({"stop"}));
        // status() still takes events off the queue but no longer applies them, so the end-of-file
        // event caused by this command cannot alter "stopped". The next load() lifts this.
        ignore_events_ = true;
        status_.state = "stopped";
    }

    void seek(std::uint64_t position_ms) override {
        ensure_initialized();
        // printf would follow LC_NUMERIC; libmpv only takes a '.' here.
        char text[64];
        // Gives 1500 ms as "1.500000". The largest 64-bit position has 17 digits before the point,
        // so the buffer is big enough. This text goes to the command filter; libmpv gets the
        // number further down.
        const auto result =
            std::to_chars(text, text + sizeof text, static_cast<double>(position_ms) / 1000.0,
                          std::chars_format::fixed, 6);
        const std::vector<std::string> args = {"seek", std::string(text, result.ptr),
                                               "absolute+exact"};
        if (hooks_.command_filter) {
            // A negative verdict from the filter is thrown as an error; a positive one is lowered
            // to 0 and lets the seek go on.
            check_mpv(std::min(hooks_.command_filter(args), 0));
        }
        // libmpv parses command text with strtod, which follows LC_NUMERIC;
        // the position goes as a number so a comma locale cannot break it.
        mpv_node items[3];
        items[0].format = MPV_FORMAT_STRING;
        // The node field is not const, hence the cast; libmpv reads the arguments of a command
        // without changing them.
        items[0].u.string = const_cast<char*>("seek");
        items[1].format = MPV_FORMAT_DOUBLE;
        items[1].u.double_ = static_cast<double>(position_ms) / 1000.0;
        items[2].format = MPV_FORMAT_STRING;
        items[2].u.string = const_cast<char*>("absolute+exact");
        // The node, the list and the items live on the stack, which is enough because
        // mpv_command_node returns after the command has been carried out.
        mpv_node_list list{3, items, nullptr};
        mpv_node node;
        node.format = MPV_FORMAT_NODE_ARRAY;
        node.u.list = &list;
        check_mpv(lazy_mpv::mpv_command_node(handle_, &node, nullptr));
        // The image clock does not follow libmpv, so it is moved by hand. A seek past the end
        // stops at the full duration, and last_tick_ restarts so that time before the seek is not
        // added.
        if (image_duration_ms_ != 0) {
            image_elapsed_ms_ = std::min(position_ms, image_duration_ms_);
            last_tick_ = std::chrono::steady_clock::now();
        }
    }

    void set_volume(double volume) override {
        // The finite test is needed because NaN would pass both range comparisons.
        if (!std::isfinite(volume) || volume < 0.0 || volume > 1.0) {
            throw std::runtime_error("Invalid volume");
        }
        // libmpv's scale is 0 to 100, so 0.5 becomes 50. Before initialization the value is just
        // stored, and ensure_initialized() hands it over later.
        if (initialized_) {
            double value = volume * 100.0;
            check_mpv(lazy_mpv::mpv_set_property(handle_, "volume", MPV_FORMAT_DOUBLE, &value));
        }
        status_.volume = volume;
    }

    // Call it regularly: besides reporting, it feeds the waiting events to handle_event(), which
    // is what opens the frame gate. It does not start libmpv by itself.
    PlayerStatus status() override {
        if (!initialized_) {
            return status_;
        }
        advance_image_clock();
        for (int i = 0; i < kMaxEventsPerStatus; ++i) {
            // Timeout 0 makes this a poll. The event belongs to libmpv and is valid until the next
            // mpv_wait_event on this handle, so it is handled before the loop goes on.
            const mpv_event* event = lazy_mpv::mpv_wait_event(handle_, 0);
            if (event == nullptr || event->event_id == MPV_EVENT_NONE) {
                break;
            }
            if (!ignore_events_) {
                handle_event(*event);
            }
        }
        if (status_.state == "playing" || status_.state == "paused") {
            // libmpv's own flag decides, since it can pause without a call to pause(), for example
            // at the end of a preview with "keep-open".
            if (const auto paused = get_flag("pause")) {
                status_.state = *paused ? "paused" : "playing";
            }
            // Once libmpv has finished the file these properties are gone
            // while its end-of-file event is still on the way: keep the
            // last values then, so an ended item still reports its length.
            if (const auto position = get_double("time-pos")) {
                status_.positionMs = seconds_to_ms(position);
            }
            if (const auto duration = get_double("duration")) {
                status_.durationMs = seconds_to_ms(duration);
            }
            // The two values are read one after the other and may not agree; the position is held
            // at the duration when that is known.
            if (status_.durationMs != 0 && status_.durationMs < status_.positionMs) {
                status_.positionMs = status_.durationMs;
            }
        }
        // For images the requested duration and the own clock replace what was read from libmpv
        // above.
        if (image_duration_ms_ != 0) {
            status_.durationMs = image_duration_ms_;
            status_.positionMs = status_.state == "ended" ? image_duration_ms_ : image_elapsed_ms_;
        } else if (status_.state == "ended" && status_.durationMs != 0) {
            status_.positionMs = status_.durationMs;
        }
        return status_;
    }

    MediaInfo media_info() override {
        MediaInfo info;
        if (!initialized_) {
            return info;
        }
        // A property that is not available, such as the size of an audio-only item, ends up as 0
        // or an empty string instead of an error.
        std::int64_t width = get_int64("dwidth").value_or(0);
        std::int64_t height = get_int64("dheight").value_or(0);
        // libmpv reports the stored size; the frames are turned upright later.
        if (quarter_turned(demux_rotation())) {
            std::swap(width, height);
        }
        info.width = static_cast<std::int32_t>(std::clamp<std::int64_t>(width, 0, INT32_MAX));
        info.height = static_cast<std::int32_t>(std::clamp<std::int64_t>(height, 0, INT32_MAX));
        info.fps = get_double("container-fps").value_or(0.0);
        info.videoFormat = get_string("video-format");
        info.creationDate = get_string("metadata/by-key/creation_time");
        // Files differ in which tag they carry, so the plain date is the fallback for the creation
        // time.
        if (info.creationDate.empty()) {
            info.creationDate = get_string("metadata/by-key/date");
        }
        return info;
    }

    std::vector<AudioTrack> audio_tracks() override {
        std::vector<AudioTrack> tracks;
        // A track list is reported for an item that is playing or paused; otherwise the result is
        // empty, which also makes select_audio_track() return false.
        if (!initialized_ || ignore_events_ ||
            (status_.state != "playing" && status_.state != "paused")) {
            return tracks;
        }
        const auto count = get_int64("track-list/count");
        // A missing or implausible count gives an empty list rather than a long run of property
        // reads.
        if (!count || *count < 0 || *count > 256) {
            return tracks;
        }
        for (std::int64_t index = 0; index < *count; ++index) {
            const std::string prefix = "track-list/" + std::to_string(index) + "/";
            if (get_string(prefix + "type") != "audio") {
                continue;
            }
            const auto id = get_int64(prefix + "id");
            if (!id || *id < 0) {
                continue;
            }
            AudioTrack track;
            // The id is libmpv's track number behind a fixed two-character prefix: track 2 becomes
            // "0:2". select_audio_track() cuts those two characters off again, so the two must
            // change together.
            track.id = "0:" + std::to_string(*id);
            track.selected = get_flag(prefix + "selected").value_or(false);
            track.channels = get_int64(prefix + "demux-channel-count").value_or(0);
            track.title = get_string(prefix + "title");
            track.language = get_string(prefix + "lang");
            track.codec = get_string(prefix + "codec");
            tracks.push_back(std::move(track));
        }
        return tracks;
    }

    // The given id is looked up in the present track list first, so text that names no existing
    // track does not reach libmpv. No id means automatic choice. Failures are reported as false,
    // not thrown.
    bool select_audio_track(std::optional<std::string> track_id) override {
        const auto tracks = audio_tracks();
        if (tracks.empty()) {
            return false;
        }
        if (!track_id) {
            return lazy_mpv::mpv_set_property_string(handle_, "aid", "auto") >= 0;
        }
        const auto found = std::find_if(tracks.begin(), tracks.end(),
                                        [&](const AudioTrack& t) { return t.id == *track_id; });
        if (found == tracks.end()) {
            return false;
        }
        return lazy_mpv::mpv_set_property_string(handle_, "aid", found->id.substr(2).c_str()) >= 0;
    }

    void prewarm() override {
        if (initialized_ || pending_init_.valid()) {
            return;
        }
        // Exceptions of initialize() are kept in the future and come out in ensure_initialized().
        // The explicit launch policy makes it run at once on another thread instead of waiting for
        // get().
        pending_init_ = std::async(std::launch::async, [this] { initialize(); });
    }

    void resize(int width, int height) override {
        // Sizes that are not positive, as a hidden view may report, keep the last usable view.
        if (width <= 0 || height <= 0 || (width == view_width_ && height == view_height_)) {
            return;
        }
        view_width_ = width;
        view_height_ = height;
        update_render_size();
    }

private:
    // What open_stream() needs for one key. The flag is shared with current_cancel_, so load(),
    // stop() and the destructor can cancel a stream that is already open.
    struct StreamEntry {
        MediaRequest request;
        CancelFlag cancel;
    };

    double default_volume() const { return preview_ ? 0.0 : 1.0; }

    // Runs on the prewarm thread or on the caller's thread; on failure
    // nothing of libmpv is left behind.
    void initialize() {
        // The new handle and context stay in local variables until every step that can fail on
        // them is done; the members are set just before the thread starts.
        mpv_handle* handle = lazy_mpv::mpv_create();
        if (handle == nullptr) {
            throw std::runtime_error("Cannot create libmpv player");
        }
        mpv_render_context* context = nullptr;
        try {
            // Options marked as possibly unknown depend on how libmpv was built; for them "not
            // found" is accepted, while other errors still abort the start.
            const auto option = [handle](const char* name, const char* value, bool may_be_unknown) {
                const int result = lazy_mpv::mpv_set_option_string(handle, name, value);
                if (may_be_unknown && result == kMpvOptionNotFound) {
                    return;
                }
                check_mpv(result);
            };
            option("config", "no", false);
            option("load-scripts", "no", true);
            option("ytdl", "no", true);
            option("tls-verify", "yes", false);
            option("terminal", "no", false);
            option("idle", "yes", false);
            // A preview stays on its last frame at the end; a normal player lets the file end,
            // which produces the event that sets "ended".
            option("keep-open", preview_ ? "yes" : "no", false);
            option("audio-display", "no", false);
            option("demuxer-lavf-o", "interleaved_read=0", false);
            // Needed for the render API: with another video output libmpv would open a window of
            // its own instead of feeding the render context.
            option("vo", "libmpv", false);
            option("sid", "no", false);
            option("secondary-sid", "no", false);
            option("sub-auto", "no", false);
            // The "copy" variants bring hardware-decoded frames back into main memory, where the
            // software renderer can read them.
            option("hwdec", "auto-copy", false);
            if (preview_) {
                option("volume", "0", false);
            }
            // Without a sound device libmpv would end every video with an
            // error; a null output lets it play to its end.
            option("audio-fallback-to-null", "yes", true);
            // libmpv 0.35's software renderer aborts the process (an
            // assertion on its crop rectangle) when it renders a video with
            // rotation metadata, so libmpv does not apply it; the player
            // reads it from the demuxer and hands it to the frame sink.
            option("video-rotate", "no", false);
            // These come last so that they can override the settings above, and before
            // mpv_initialize because some options have no effect later.
            for (const auto& [name, value] : hooks_.extra_options) {
                option(name.c_str(), value.c_str(), false);
            }
            check_mpv(lazy_mpv::mpv_initialize(handle));
            // Registered before a file can be loaded, so the first "vlp" key already finds its
            // handler.
            check_mpv(lazy_mpv::mpv_stream_cb_add_ro(handle, "vlp", this, &MpvPlayer::open_stream));

            char api_type[] = MPV_RENDER_API_TYPE_SW;
            mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, api_type},
                                         {MPV_RENDER_PARAM_INVALID, nullptr}};
            check_mpv(lazy_mpv::mpv_render_context_create(&context, handle, params));
            if (hooks_.on_initialized) {
                hooks_.on_initialized(handle);
            }
            {
                std::lock_guard lock(render_mutex_);
                quit_ = false;
            }
            lazy_mpv::mpv_render_context_set_update_callback(context, &MpvPlayer::on_render_update, this);
            // Both members must be set before the thread exists, because render_loop() reads
            // render_context_ without a lock; starting the thread makes the earlier writes visible
            // to it.
            render_context_ = context;
            handle_ = handle;
            render_thread_ = std::thread([this] { render_loop(); });
        } catch (...) {
            // Undoes the steps in reverse: the callback is removed first so that libmpv no longer
            // calls into this object, then the context goes, and the handle last.
            if (context != nullptr) {
                lazy_mpv::mpv_render_context_set_update_callback(context, nullptr, nullptr);
                lazy_mpv::mpv_render_context_free(context);
            }
            render_context_ = nullptr;
            handle_ = nullptr;
            lazy_mpv::mpv_terminate_destroy(handle);
            throw;
        }
    }

    // Makes the player usable and throws if it cannot. Calls that need libmpv go through here or
    // test initialized_ themselves.
    void ensure_initialized() {
        if (initialized_) {
            return;
        }
        if (pending_init_.valid()) {
            // Moving the future out leaves pending_init_ without a state, so after a failed
            // prewarm the next call takes the other branch and runs initialize() itself.
            auto pending = std::move(pending_init_);
            pending.get();  // rethrows a failed prewarm; the next call retries
        } else {
            initialize();
        }
        // Set before the volume is applied: the handle exists from here on, and a second
        // initialize() would overwrite it and the running thread.
        initialized_ = true;
        // The default already matches libmpv's start value: 0 is set as an option for previews,
        // and 100 is libmpv's own. A volume chosen before the start is applied here.
        if (status_.volume != default_volume()) {
            if (!std::isfinite(status_.volume) || status_.volume < 0.0 || status_.volume > 1.0) {
                throw std::runtime_error("Invalid volume");
            }
            double value = status_.volume * 100.0;
            check_mpv(lazy_mpv::mpv_set_property(handle_, "volume", MPV_FORMAT_DOUBLE, &value));
        }
    }

    void stop_render_thread() {
        if (render_context_ != nullptr) {
            // Stops further wake-ups from libmpv first, then ends the thread, then frees the
            // context that the thread was using.
            lazy_mpv::mpv_render_context_set_update_callback(render_context_, nullptr, nullptr);
        }
        if (render_thread_.joinable()) {
            {
                // The flags are set under the lock; otherwise the change could fall between the
                // thread's test and its sleep, the notification would be missed and join() would
                // wait forever.
                std::lock_guard lock(render_mutex_);
                quit_ = true;
                wake_ = true;
            }
            render_wakeup_.notify_all();
            render_thread_.join();
        }
        if (render_context_ != nullptr) {
            lazy_mpv::mpv_render_context_free(render_context_);
            render_context_ = nullptr;
        }
    }

    int command(const std::vector<std::string>& args) {
        if (hooks_.command_filter) {
            // A negative verdict takes the place of libmpv's result and the command is not sent;
            // callers see it as a failed command.
            const int verdict = hooks_.command_filter(args);
            if (verdict < 0) {
                return verdict;
            }
        }
        std::vector<const char*> argv;
        argv.reserve(args.size() + 1);
        for (const auto& arg : args) {
            argv.push_back(arg.c_str());
        }
        // mpv_command finds the end of the arguments by this null pointer. The others point into
        // args, which outlives the call.
        argv.push_back(nullptr);
        return lazy_mpv::mpv_command(handle_, argv.data());
    }

    // Empties the queue without looking at the events. Unlike status() it has no limit, since
    // load() needs the queue empty.
    void drain_all_events() {
        for (;;) {
            const mpv_event* event = lazy_mpv::mpv_wait_event(handle_, 0);
            if (event == nullptr || event->event_id == MPV_EVENT_NONE) {
                return;
            }
        }
    }

    void handle_event(const mpv_event& event) {
        switch (event.event_id) {
            case MPV_EVENT_START_FILE: {
                const auto* data = static_cast<const mpv_event_start_file*>(event.data);
                // The id ties later end-of-file events to this entry; -1 stands for a start event
                // without data.
                entry_id_ = data != nullptr ? data->playlist_entry_id : -1;
                entry_started_ = true;
                break;
            }
            case MPV_EVENT_FILE_LOADED:
                refresh_video_size();
                if (entry_started_) {
                    status_.state = "playing";
                    // An image's time starts when it is loaded, not when it was requested.
                    last_tick_ = std::chrono::steady_clock::now();
                }
                break;
            case MPV_EVENT_VIDEO_RECONFIG:
                refresh_video_size();
                break;
            case MPV_EVENT_PLAYBACK_RESTART:
                // This event also follows each seek; with the gate already open there is nothing
                // to do then.
                if (entry_started_ && !gate_open_.load()) {
                    std::lock_guard lock(render_mutex_);
                    gate_open_.store(true);
                    // The first frame may have been drawn and dropped while the gate was closed. A
                    // still image or paused video brings no further frame, so one more pass is
                    // forced to deliver it.
                    force_ = true;
                    wake_ = true;
                    render_wakeup_.notify_all();
                }
                break;
            case MPV_EVENT_END_FILE: {
                const auto* data = static_cast<const mpv_event_end_file*>(event.data);
                // Drops the end of an entry that was replaced, whose id differs from the one
                // started last.
                if (!entry_started_ || data == nullptr || data->playlist_entry_id != entry_id_) {
                    break;
                }
                if (data->reason == MPV_END_FILE_REASON_REDIRECT) {
                    // A list (.m3u, .pls) was replaced by its entries; the
                    // first of them starts next and the item is still loading.
                    break;
                }
                // From here on nothing more is passed on, so a redraw after the end cannot reach
                // the sink.
                gate_open_.store(false);
                if (data->reason == MPV_END_FILE_REASON_EOF) {
                    status_.state = "ended";
                } else if (data->error < 0) {
                    status_.state = "error";
                } else {
                    status_.state = "stopped";
                }
                break;
            }
            case MPV_EVENT_SHUTDOWN:
            case MPV_EVENT_QUEUE_OVERFLOW:
                status_.state = "error";
                break;
            default:
                break;
        }
    }

    void refresh_video_size() {
        const auto width = get_int64("dwidth");
        const auto height = get_int64("dheight");
        // Between files the size can be missing; the last known one is then kept.
        if (!width || !height || *width <= 0 || *height <= 0) {
            return;
        }
        video_width_ = *width;
        video_height_ = *height;
        rotation_ = demux_rotation();
        update_render_size();
    }

    void update_render_size() {
        const RenderSize size =
            compute_render_size(video_width_, video_height_, rotation_, view_width_, view_height_);
        // No video size is known yet. resize() may be called this early: the view is already
        // stored and is used when the first size arrives.
        if (size.width == 0 || size.height == 0) {
            return;
        }
        std::lock_guard lock(render_mutex_);
        // The render thread is woken on a real change, so a paused picture is drawn again at its
        // new size while repeated events with equal values cost no pass.
        if (size.width != target_width_ || size.height != target_height_ ||
            rotation_ != target_rotation_) {
            target_width_ = size.width;
            target_height_ = size.height;
            target_rotation_ = rotation_;
            wake_ = true;
            render_wakeup_.notify_all();
        }
    }

    // Adds the time since the previous call to an image's position, up to its duration. It counts
    // while the state is "playing" and moves last_tick_ in each case, so it must run before a
    // state change.
    void advance_image_clock() {
        const auto now = std::chrono::steady_clock::now();
        if (image_duration_ms_ != 0 && status_.state == "playing") {
            const auto passed =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - last_tick_).count();
            if (passed >= 1) {
                image_elapsed_ms_ = std::min(image_elapsed_ms_ + static_cast<std::uint64_t>(passed),
                                             image_duration_ms_);
            }
        }
        last_tick_ = now;
    }

    // The clockwise rotation the selected video track's metadata asks for
    // (0, 90, 180 or 270). libmpv itself is told to ignore it (its software
    // renderer aborts on rotated video), so the frame sink turns the frames.
    int demux_rotation() {
        const auto count = get_int64("track-list/count");
        if (!count || *count < 0 || *count > 256) {
            return 0;
        }
        for (std::int64_t index = 0; index < *count; ++index) {
            const std::string prefix = "track-list/" + std::to_string(index) + "/";
            // Cover pictures and unused video tracks may be listed as well, so the type alone is
            // not enough.
            if (get_string(prefix + "type") != "video" ||
                !get_flag(prefix + "selected").value_or(false)) {
                continue;
            }
            const std::int64_t rotation = get_int64(prefix + "demux-rotation").value_or(0);
            // Brings the angle into 0 to 359: -90 becomes 270 and 450 becomes 90. An angle that is
            // not a multiple of 90, such as 45, counts as no rotation.
            const std::int64_t turned = ((rotation % 360) + 360) % 360;
            return turned % 90 == 0 ? static_cast<int>(turned) : 0;
        }
        return 0;
    }

    static bool quarter_turned(int rotation) { return rotation % 180 == 90; }

    // A missing property gives no value rather than 0, so callers can keep an earlier value;
    // status() depends on this near the end of a file. The two readers below work the same way.
    std::optional<double> get_double(const std::string& name) {
        double value = 0;
        if (lazy_mpv::mpv_get_property(handle_, name.c_str(), MPV_FORMAT_DOUBLE, &value) < 0) {
            return std::nullopt;
        }
        return value;
    }

    std::optional<std::int64_t> get_int64(const std::string& name) {
        std::int64_t value = 0;
        if (lazy_mpv::mpv_get_property(handle_, name.c_str(), MPV_FORMAT_INT64, &value) < 0) {
            return std::nullopt;
        }
        return value;
    }

    std::optional<bool> get_flag(const std::string& name) {
        int value = 0;
        if (lazy_mpv::mpv_get_property(handle_, name.c_str(), MPV_FORMAT_FLAG, &value) < 0) {
            return std::nullopt;
        }
        return value != 0;
    }

    std::string get_string(const std::string& name) {
        char* value = lazy_mpv::mpv_get_property_string(handle_, name.c_str());
        if (value == nullptr) {
            return {};
        }
        std::string text(value);
        // The text was allocated by libmpv and has to be returned to it, after the copy is made.
        lazy_mpv::mpv_free(value);
        return text;
    }

    // libmpv's thread: opens one "vlp" key of the current item.
    static int open_stream(void* user_data, char* uri, mpv_stream_cb_info* info) {
        auto* self = static_cast<MpvPlayer*>(user_data);
        std::optional<StreamEntry> entry;
        {
            std::lock_guard lock(self->streams_mutex_);
            const auto found = self->streams_.find(uri != nullptr ? uri : "");
            if (found == self->streams_.end()) {
                return MPV_ERROR_LOADING_FAILED;
            }
            // The entry is copied so that opening the stream happens without the lock; otherwise a
            // slow open would block load() on the caller's thread.
            entry = found->second;
        }
        try {
            MediaStreamCookie* cookie = open_media_stream(std::move(entry->request), entry->cancel,
                                                          self->hooks_.reader_factory);
            // The callbacks are filled in once the open has succeeded. From then on libmpv owns
            // the cookie and gives it back through the close callback.
            info->cookie = cookie;
            info->read_fn = &media_stream_read;
            info->seek_fn = &media_stream_seek;
            info->size_fn = &media_stream_size;
            info->close_fn = &media_stream_close;
            info->cancel_fn = &media_stream_cancel;
            return 0;
        } catch (...) {
            return MPV_ERROR_LOADING_FAILED;
        }
    }

    // libmpv's thread.
    static void on_render_update(void* context) {
        auto* self = static_cast<MpvPlayer*>(context);
        {
            // libmpv forbids calls to its API from this callback, so it just sets a flag and
            // leaves the work to render_loop().
            std::lock_guard lock(self->render_mutex_);
            self->wake_ = true;
        }
        self->render_wakeup_.notify_all();
    }

    // Sleeps until woken, copies the target under the lock, then renders and delivers without it,
    // so a slow sink does not block libmpv's callback or the caller's thread.
    void render_loop() {
        std::unique_ptr<unsigned char, AlignedFree> buffer;
        std::size_t capacity = 0;
        int last_width = 0;
        int last_height = 0;
        int last_rotation = 0;
        for (;;) {
            bool force = false;
            int target_width = 0;
            int width = 1;
            int height = 1;
            int rotation = 0;
            {
                std::unique_lock lock(render_mutex_);
                // Testing flags instead of relying on the notification covers spurious wake-ups
                // and requests that arrive while a frame is being drawn. Several requests merge
                // into one pass.
                render_wakeup_.wait(lock, [this] { return wake_ || quit_; });
                if (quit_) {
                    return;
                }
                force = force_;
                force_ = false;
                wake_ = false;
                target_width = target_width_;
                width = std::max(target_width_, 1);
                height = std::max(target_height_, 1);
                rotation = target_rotation_;
                // libmpv reports no new frame when just the output size or rotation changes, so
                // the present frame has to be requested again.
                if (!force && (target_width_ != last_width || target_height_ != last_height ||
                               rotation != last_rotation)) {
                    force = true;
                }
                last_width = target_width_;
                last_height = target_height_;
                last_rotation = rotation;
            }
            // Has to be called after each update callback to learn what is due. The lock is
            // already released, since on_render_update() takes the same mutex.
            const std::uint64_t flags = lazy_mpv::mpv_render_context_update(render_context_);
            if ((flags & MPV_RENDER_UPDATE_FRAME) == 0 && !force) {
                continue;
            }
            if (target_width <= 0) {
                // No output size yet. libmpv 0.35 can trip an assertion when
                // a video frame is rendered into a 1 x 1 surface, and nothing
                // would reach the sink anyway.
                continue;
            }
            std::size_t stride = render_stride(width);
            const std::size_t bytes = stride * static_cast<std::size_t>(height);
            // The buffer grows and is reused, so a smaller size needs no new allocation.
            if (bytes > capacity) {
                buffer.reset(new (std::align_val_t{64}) unsigned char[bytes]());
                capacity = bytes;
            }
            const auto started = std::chrono::steady_clock::now();
            // This is the size before rotation. The format has four bytes per pixel, as
            // render_stride() assumes; a change to one needs the other.
            int size[2] = {width, height};
            char format[] = "bgr0";
            // 0 keeps libmpv from waiting for the frame's display time inside the render call, so
            // this thread returns to its queue sooner.
            int block = 0;
            mpv_render_param params[] = {{MPV_RENDER_PARAM_SW_SIZE, size},
                                         {MPV_RENDER_PARAM_SW_FORMAT, format},
                                         {MPV_RENDER_PARAM_SW_STRIDE, &stride},
                                         {MPV_RENDER_PARAM_SW_POINTER, buffer.get()},
                                         {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
                                         {MPV_RENDER_PARAM_INVALID, nullptr}};
            const int result = lazy_mpv::mpv_render_context_render(render_context_, params);
            // The gate is tested after rendering: libmpv still gets its frame taken while the gate
            // is closed, and the picture is just not passed on.
            if (result < 0 || target_width <= 0 || !gate_open_.load() || !sink_) {
                continue;
            }
            try {
                // The buffer belongs to this thread and is overwritten by a later pass, so the
                // sink has to finish with the pixels, or copy them, before it returns.
                sink_(buffer.get(), width, height, static_cast<int>(stride), rotation);
            } catch (...) {
                // The frame is lost; the next one comes with the next pass.
            }
            // The measured time covers rendering and the sink together, and is reported even if
            // the sink threw.
            if (hooks_.render_timing) {
                hooks_.render_timing(std::chrono::steady_clock::now() - started);
            }
        }
    }

    // Immutable after construction.
    const FrameSink sink_;
    const bool preview_;
    MpvPlayerHooks hooks_;

    // Interface thread (and the prewarm thread before it is waited for).
    bool initialized_ = false;
    // Valid from prewarm() until ensure_initialized() or the destructor collects the result.
    std::future<void> pending_init_;
    mpv_handle* handle_ = nullptr;
    mpv_render_context* render_context_ = nullptr;
    std::thread render_thread_;

    // Interface thread.
    std::int64_t video_width_ = 0;
    std::int64_t video_height_ = 0;
    int rotation_ = 0;
    int view_width_ = kDefaultView;
    int view_height_ = kDefaultView;
    std::uint64_t stream_counter_ = 0;
    // Flag of the item loaded last; empty before the first load. Streams opened for that item hold
    // the same flag.
    CancelFlag current_cancel_;
    PlayerStatus status_;
    // 0 for anything but an image with a duration; the image clock is off then.
    std::uint64_t image_duration_ms_ = 0;
    std::uint64_t image_elapsed_ms_ = 0;
    std::chrono::steady_clock::time_point last_tick_ = std::chrono::steady_clock::now();
    std::int64_t entry_id_ = -1;
    bool entry_started_ = false;
    // True before the first load and after stop(): events are taken off the queue without effect.
    bool ignore_events_ = true;

    std::atomic<bool> gate_open_{false};

    // Guarded by streams_mutex_.
    std::mutex streams_mutex_;
    std::map<std::string, StreamEntry> streams_;

    // Guarded by render_mutex_.
    std::mutex render_mutex_;
    std::condition_variable render_wakeup_;
    bool wake_ = false;
    // Asks for a pass even if libmpv reports no new frame; cleared when render_loop() picks it up.
    bool force_ = false;
    bool quit_ = false;
    // 0 until the first video size is known; render_loop() delivers nothing before that.
    int target_width_ = 0;
    int target_height_ = 0;
    int target_rotation_ = 0;
};

}  // namespace

std::shared_ptr<Player> make_mpv_player(FrameSink sink, bool preview, MpvPlayerHooks hooks) {
    // mpv_create fails when LC_NUMERIC is not "C". The setting holds for the whole process, so it
    // is made here, before a player exists, and not on the prewarm thread.
    std::setlocale(LC_NUMERIC, "C");
    return std::make_shared<MpvPlayer>(std::move(sink), preview, std::move(hooks));
}

}  // namespace velvane
