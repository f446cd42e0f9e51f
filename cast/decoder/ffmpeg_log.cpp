#include "cast/decoder/ffmpeg_log.hpp"

#include "media/ffmpeg_library.hpp"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <spdlog/spdlog.h>

extern "C" {
#include <libavutil/log.h>
}

namespace velvane {

namespace {

// FFmpeg hands a message over in pieces (a line may come in several calls);
// av_log_format_line2 keeps its state in print_prefix, which belongs to the
// thread that logs, as does the line being built.
constexpr int kLineCapacity = 1024;
thread_local int print_prefix = 1;
thread_local char pending[kLineCapacity];
thread_local int pending_length = 0;

void flush_pending() {
    while (pending_length > 0 &&
           (pending[pending_length - 1] == '\n' || pending[pending_length - 1] == '\r')) {
        --pending_length;
    }
    if (pending_length > 0) {
        spdlog::info("[ffmpeg] {}",
                     std::string_view(pending, static_cast<std::size_t>(pending_length)));
    }
    pending_length = 0;
}

void on_ffmpeg_log(void* context, int level, const char* format, std::va_list arguments) {
    if (level > AV_LOG_WARNING || std::getenv("VL_CAST_PROFILE") == nullptr) {
        // Its prefix state still follows the text, so the next shown line
        // starts where FFmpeg meant it to.
        if (format != nullptr) {
            const std::size_t length = std::strlen(format);
            if (length > 0) print_prefix = format[length - 1] == '\n';
        }
        return;
    }
    char piece[kLineCapacity];
    std::va_list copy;
    va_copy(copy, arguments);
    const int written = lazy_av::av_log_format_line2(context, level, format, copy, piece,
                                                     static_cast<int>(sizeof piece), &print_prefix);
    va_end(copy);
    if (written < 0) return;
    const int length = static_cast<int>(std::strlen(piece));
    // A piece longer than what is left ends the line as it stands.
    const int room = kLineCapacity - 1 - pending_length;
    const int taken = length < room ? length : room;
    std::memcpy(pending + pending_length, piece, static_cast<std::size_t>(taken));
    pending_length += taken;
    if (print_prefix != 0 || taken < length) flush_pending();
}

}  // namespace

void route_ffmpeg_log() {
    if (!ffmpeg_library::available()) return;
    static std::once_flag once;
    std::call_once(once, [] { lazy_av::av_log_set_callback(on_ffmpeg_log); });
}

}  // namespace velvane
