#pragma once
// FFmpeg's messages (its codecs, scalers and the encoders it wraps) go
// through the program's log instead of straight to standard error.
//
// route_ffmpeg_log loads FFmpeg and installs the process-wide av_log callback
// once; later calls do nothing (as do all calls when FFmpeg is missing). The
// codecs call it when they are made, so nothing loads FFmpeg at start.
// Safe from any thread, also while FFmpeg logs on its own threads. Without VL_CAST_PROFILE in the
// environment the messages are dropped; with it, messages of FFmpeg's warning level or more severe
// are logged at spdlog's info level, one line each, prefixed "[ffmpeg] " and FFmpeg's own context
// ("[h264 @ 0x...] "). The variable is read per message, so a diagnostic run may set it before the
// first cast.

namespace velvane {

void route_ffmpeg_log();

}  // namespace velvane
