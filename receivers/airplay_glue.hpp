#pragma once
// The C-callable layer between the AirPlay protocol library (airplay/) and
// the AirPlay receiver: it creates and destroys one running server with its
// service advertisement, fills the library's callback table and turns every
// library callback into one of the receiver's five callbacks below. On the
// way it decodes ALAC audio to 16-bit PCM, checks announced video and audio
// formats, silences forwarding while the library switches its playback owner,
// answers the library's questions (admission, password, volume, playback
// information) and prints the library's log lines on standard error.
//
// Ownership: airplay_server_create returns an object that only
// airplay_server_destroy releases (null accepted); the caller keeps the
// callback record's context alive until destroy returns.
//
// Threads: create, destroy and port run on the owner's thread. The callbacks
// run on the library's server, audio and mirror threads, concurrently, and
// never with the glue's mutex held (that mutex guards only the ALAC decoder).
// After airplay_server_destroy returns no library thread calls anything.
//
// Errors: nothing here throws; creation failures give null (the library logs
// its reasons, and level-3 lines always reach standard error).
//
// Diagnostics: the first three audio packets of each created server write one
// "[airplay-audio]" line each to standard error, always. Library lines of
// level 3 and below are printed as "AirPlay: <text>"; higher levels only when
// VL_AIRPLAY_TRACE exists. Control bytes other than line feed and tab are
// printed as "?", since the lines carry peer text and standard error may be a
// terminal.

#include <cstdint>

#include "airplay/session/raop.h"
#include "receivers/airplay_receiver.hpp"

namespace velvane {

// The receiver's side of the glue. Every function is C-callable, returns
// normally and never throws.
struct AirPlayCallbacks {
    void* context = nullptr;
    // A control record (AirPlayEvent kind 0) with three parameters.
    void (*on_event)(void* context, int code, int p1, int p2, int p3) = nullptr;
    // A media record: kind 1 when video is non-zero, else kind 2; a negative
    // size drops the call.
    void (*on_media)(void* context, int video, const std::uint8_t* data, int size,
                     std::int64_t pts_us, int codec) = nullptr;
    // A URL operation (kind 3); a null text reads as empty.
    void (*on_video)(void* context, int operation, const char* text, double value,
                     int flag) = nullptr;
    // The photo cache: a malloc'ed UTF-8 path (freed by the library with
    // free) or null.
    char* (*on_photo)(void* context, const char* action, const char* asset_key,
                      const char* session_id, const char* data, int length) = nullptr;
    // Copies the stored playback status into *out.
    void (*playback_status)(void* context, AirPlayPlaybackStatus* out) = nullptr;
};

struct AirPlayGlue;

// Null unless the name has 1 to 63 bytes, or when any creation step fails
// (identity, advertisement, server socket). hw_addr holds six bytes.
AirPlayGlue* airplay_server_create(const char* name, const std::uint8_t* hw_addr,
                                   const char* key_file, std::uint32_t width,
                                   std::uint32_t height, std::uint32_t max_fps, int hevc,
                                   const AirPlayCallbacks* callbacks);
void airplay_server_destroy(AirPlayGlue* glue);
// The server's TCP port; 0 for null.
std::uint16_t airplay_server_port(AirPlayGlue* glue);

// Test seams. Not for program code.
namespace airplay_glue_testing {

// A glue object without a library server or advertisement (released with
// airplay_server_destroy), and the handler table the library would get for
// it, so tests call the handlers as the library's threads do.
AirPlayGlue* create_detached(int hevc, const AirPlayCallbacks* callbacks);
raop_callbacks handlers(AirPlayGlue* glue);
// The log sink handed to the library.
raop_log_callback log_sink();

}  // namespace airplay_glue_testing

}  // namespace velvane
