// VL_RTC_LOG: GStreamer's INFO-level log of the WebRTC stack, written to
// standard error with every ICE password and TURN credential replaced by its
// length. Process-wide; once on it stays on.

#include <gst/gst.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "bridge/peer.hpp"
#include "bridge/checks/sdp_checks.hpp"

namespace velvane::bridge {

namespace {

void redacting_log(GstDebugCategory* category, GstDebugLevel level, const gchar* file,
                   const gchar* function, gint line, GObject*, GstDebugMessage* message,
                   gpointer) {
    if (level > gst_debug_category_get_threshold(category)) return;
    const gchar* text = gst_debug_message_get(message);
    const std::string clean = redact_secrets(text ? text : "");
    std::fprintf(stderr, "[vl_webrtc] %s %s %s:%d:%s: %s\n", gst_debug_level_get_name(level),
                 gst_debug_category_get_name(category), file ? file : "", line,
                 function ? function : "", clean.c_str());
}

}  // namespace

void enable_rtc_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!ensure_gstreamer()) return;
        // The default handler would print the passwords. GStreamer's macros
        // compare the function against a void pointer, which pedantic clang
        // rejects; the comparison is theirs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
        gst_debug_remove_log_function(gst_debug_log_default);
        gst_debug_add_log_function(redacting_log, nullptr, nullptr);
#pragma GCC diagnostic pop
        gst_debug_set_active(TRUE);
        gst_debug_set_threshold_from_string(
            "webrtc*:4,webrtcbin:4,nice*:4,dtls*:4,sctp*:4,webrtcsctp*:4", FALSE);
    });
}

}  // namespace velvane::bridge
