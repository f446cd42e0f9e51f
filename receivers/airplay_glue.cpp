// The glue between the AirPlay library and the AirPlay receiver (see the
// header for the contract).
//
// Shared state (all in AirPlayGlue):
// - immutable after creation: callbacks, raop, advert, hevc;
// - atomic: suspended (exchanged by the owner-switch handler, read by the
//   others without a lock);
// - guarded by mutex: alac (created and destroyed by the format and
//   owner-switch handlers, used by each decode); the receiver's callbacks
//   are never called with it held;
// - audio thread only: audio_trace.

#include "receivers/airplay_glue.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "airplay/discovery/dnssd.h"
#include "airplay/session/raop.h"
#include "airplay/streams/alac.h"

namespace velvane {

// The object behind the handlers: its address is the library's context pointer. The callbacks are
// a copy, so the caller's table may go after creation, but its context must stay valid until
// airplay_server_destroy returns.
struct AirPlayGlue {
    AirPlayCallbacks callbacks;
    raop_t* raop = nullptr;
    dnssd_t* advert = nullptr;
    // True while the library hands the session to another owner; handlers that check forwarding()
    // then pass nothing on.
    std::atomic<bool> suspended{false};
    int hevc = 0;
    std::mutex mutex;
    alac_decoder* alac = nullptr;
    int audio_trace = 0;
};

namespace {

constexpr int kMaxForwarded = 2097152;
constexpr int kAlacBuffer = 16384;

AirPlayGlue* glue_of(void* context) { return static_cast<AirPlayGlue*>(context); }

bool forwarding(const AirPlayGlue* glue) { return !glue->suspended.load(); }

void post(AirPlayGlue* glue, int code, int p1 = 0, int p2 = 0, int p3 = 0) {
    if (glue->callbacks.on_event != nullptr) {
        glue->callbacks.on_event(glue->callbacks.context, code, p1, p2, p3);
    }
}

void post_if_forwarding(void* context, int code) {
    AirPlayGlue* glue = glue_of(context);
    if (forwarding(glue)) post(glue, code);
}

// The video argument is 1 for video and 0 for audio, and the meaning of codec depends on it: for
// video 2 is H.265 and 1 the other format; for audio it is the packet's ct, with 1 for samples
// decoded here.
void media(AirPlayGlue* glue, int video, const std::uint8_t* data, int size, std::int64_t pts_us,
           int codec) {
    if (glue->callbacks.on_media != nullptr) {
        glue->callbacks.on_media(glue->callbacks.context, video, data, size, pts_us, codec);
    }
}

// The operation numbers are those AirPlayAdapter's media() acts on: 0 plays a URL, 1 seeks, 2 sets
// the rate, 3 stops and 4 shows a photo. Text is null for 1, 2 and 3, so the callback must test it
// before use.
void url(AirPlayGlue* glue, int operation, const char* text, double value, bool flag) {
    if (glue->callbacks.on_video != nullptr) {
        glue->callbacks.on_video(glue->callbacks.context, operation, text, value, flag ? 1 : 0);
    }
}

// Slot handlers, in table order. ------------------------------------------

void airplay_audio_process(void* context, raop_ntp_t*, raop_audio_packet* packet) {
    AirPlayGlue* glue = glue_of(context);
    if (packet == nullptr) return;
    if (glue->audio_trace < 3) {
        ++glue->audio_trace;
        std::fprintf(stderr,
                     "[airplay-audio] codec=%u bytes=%d localUs=%llu remoteUs=%llu rtp=%u "
                     "seq=%u\n",
                     static_cast<unsigned>(packet->ct), static_cast<int>(packet->data_len),
                     static_cast<unsigned long long>(packet->ntp_time_local / 1000),
                     static_cast<unsigned long long>(packet->ntp_time_remote / 1000),
                     static_cast<unsigned>(packet->rtp_time),
                     static_cast<unsigned>(packet->seqnum));
        std::fflush(stderr);
    }
    // The divisor turns nanoseconds into microseconds: 2500000 becomes 2500. The remote time is
    // used, as for video, so both streams share one clock.
    const auto pts_us = static_cast<std::int64_t>(packet->ntp_time_remote / 1000);
    const auto length = static_cast<std::int64_t>(packet->data_len);
    // Type 2 is ALAC and is decoded here; every other type goes on undecoded under its own number,
    // and empty or oversized packets of those types are dropped.
    if (packet->ct != 2) {
        if (length >= 1 && length <= kMaxForwarded && forwarding(glue)) {
            media(glue, 0, packet->data, static_cast<int>(length), pts_us, packet->ct);
        }
        return;
    }
    // The buffer lives with the audio thread's call; 16 KiB is well within
    // the stack of the library's threads.
    std::uint8_t pcm[kAlacBuffer];
    int decoded = -1;
    {
        // The lock keeps the format and owner-switch handlers from destroying the decoder during a
        // decode. The result is in the local buffer, so it can be forwarded after the lock is
        // released.
        std::lock_guard lock(glue->mutex);
        // With no decoder, or a packet above 65536 bytes, decoded stays -1 and takes the failure
        // path below.
        if (glue->alac != nullptr && length <= 65536) {
            decoded = alac_decode_packet(glue->alac, packet->data, static_cast<int>(length), pcm,
                                         kAlacBuffer);
        }
    }
    if (decoded <= 0) {
        if (forwarding(glue)) post(glue, 9, 2, 0, 0);
        return;
    }
    // Forwarding is tested only now, since an owner switch may have begun during the decode. The
    // samples go out as codec 1, not 2, because they are no longer ALAC.
    if (decoded <= kMaxForwarded && forwarding(glue)) {
        media(glue, 0, pcm, decoded, pts_us, 1);
    }
}

void airplay_video_process(void* context, raop_ntp_t*, raop_video_unit* unit) {
    AirPlayGlue* glue = glue_of(context);
    if (unit == nullptr || unit->data_len < 1 || unit->data_len > kMaxForwarded) return;
    if (!forwarding(glue)) return;
    media(glue, 1, unit->data, unit->data_len,
          static_cast<std::int64_t>(unit->ntp_time_remote / 1000), unit->is_h265 ? 2 : 1);
}

void airplay_video_pause(void* context) { post_if_forwarding(context, 6); }

void airplay_video_resume(void* context) { post_if_forwarding(context, 7); }

int airplay_conn_feedback(void*) { return 0; }

// A closed mirror, a torn-down stream, a destroyed owner and a stopped video stream all become
// code 3. Repeats are not merged here, so the callback must accept the code more than once for one
// session.
void airplay_conn_reset(void* context, int) { post_if_forwarding(context, 3); }

void airplay_conn_teardown(void* context, int) { post_if_forwarding(context, 3); }

int airplay_video_set_codec(void* context, int codec, std::uint16_t width, std::uint16_t height,
                            std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t) {
    AirPlayGlue* glue = glue_of(context);
    // H.265 is accepted only if the glue was created with hevc. Each side may be 1 to 1920, which
    // lets a portrait 1080 x 1920 through and refuses 3840 x 2160.
    const bool codec_ok = codec == 1 || (codec == 2 && glue->hevc != 0);
    const bool size_ok = width >= 1 && width <= 1920 && height >= 1 && height <= 1920;
    if (codec_ok && size_ok) {
        if (forwarding(glue)) post(glue, 1, codec, width, height);
        return 0;
    }
    if (forwarding(glue)) post(glue, 9);
    return -1;
}

// A non-zero argument marks the start of a switch and only closes the forwarding gate. Zero marks
// the end: the gate opens, the previous owner's decoder is dropped, so type 2 audio needs a new
// airplay_audio_set_format call, and code 10 announces the change.
void airplay_owner_switch(void* context, int switching) {
    AirPlayGlue* glue = glue_of(context);
    glue->suspended.exchange(switching != 0);
    if (switching != 0) return;
    {
        std::lock_guard lock(glue->mutex);
        alac_decoder_destroy(glue->alac);
        glue->alac = nullptr;
    }
    if (forwarding(glue)) post(glue, 10);
}

void airplay_conn_destroyed(void* context) { post_if_forwarding(context, 3); }

void airplay_audio_flush(void* context) { post_if_forwarding(context, 5); }

void airplay_notify_code4(void* context) { post_if_forwarding(context, 4); }

double airplay_get_volume(void*) { return 0.0; }

void airplay_set_volume(void* context, float volume_db) {
    AirPlayGlue* glue = glue_of(context);
    if (!forwarding(glue)) return;
    const float hundredths = volume_db * 100.0f;
    // A value out of int's range (or NaN) cannot be a volume; it is dropped
    // rather than converted with undefined behaviour.
    if (!(hundredths > -2147483648.0f && hundredths < 2147483648.0f)) return;
    // Hundredths of a decibel, cut towards zero: -15.5 is posted as -1550. -144 becomes -14400,
    // which gain_for in the adapter turns into silence.
    post(glue, 8, static_cast<int>(hundredths));
}

void airplay_audio_set_format(void* context, std::uint8_t* ct, std::uint16_t* spf,
                              bool* using_screen, bool*, std::uint64_t*) {
    AirPlayGlue* glue = glue_of(context);
    if (ct == nullptr || spf == nullptr) return;
    const int type = *ct;
    const int frames = *spf;
    bool accepted = false;
    {
        std::lock_guard lock(glue->mutex);
        alac_decoder_destroy(glue->alac);
        glue->alac = nullptr;
        // A frame count of 0 falls back to 352 frames per packet.
        if (type == 2) glue->alac = alac_decoder_create(frames == 0 ? 352 : frames);
        // Types 1, 4 and 8 need no decoder here; type 2 counts as accepted only if its decoder was
        // created.
        accepted = type == 1 || type == 4 || type == 8 || (type == 2 && glue->alac != nullptr);
    }
    if (forwarding(glue)) {
        // Both outcomes carry the same parameters: type 8 with the screen flag set and 480 frames
        // posts 2, 8, 1, 480, and an unknown type posts 9 with its own number.
        post(glue, accepted ? 2 : 9, type, using_screen != nullptr && *using_screen ? 1 : 0,
             frames);
    }
}

void airplay_video_stream_state(void* context, bool running) {
    if (!running) post_if_forwarding(context, 3);
}

void airplay_client_allowed(void*, const char*, const char*, const char*, bool* admit) {
    if (admit != nullptr) *admit = true;
}

// The program shows no PIN (the library is not put into PIN mode). A PIN
// request says nothing about the session playing, so it must not reach the
// adapter as an error: that would end the session of whoever is casting.
void airplay_display_pin(void*, const char*) {}

void airplay_register_client(void*, const char*, const char*, const char*) {}

bool airplay_verify_client(void*, const char*) { return false; }

const char* airplay_get_password(void*, int* length) {
    if (length != nullptr) *length = 0;
    return nullptr;
}

void airplay_video_play(void* context, const char* location, double start, bool fraction) {
    AirPlayGlue* glue = glue_of(context);
    if (forwarding(glue)) url(glue, 0, location, start, fraction);
}

char* airplay_photo_store(void* context, const char* action, const char* asset_key,
                          const char* session_id, const char* data, int length) {
    AirPlayGlue* glue = glue_of(context);
    // Unlike the display handler below, storing is not held back during an owner switch. The
    // callback's result is returned as it is, and null when there is no callback.
    if (glue->callbacks.on_photo == nullptr) return nullptr;
    return glue->callbacks.on_photo(glue->callbacks.context, action, asset_key, session_id, data,
                                    length);
}

void airplay_photo_display(void* context, const char* path) {
    AirPlayGlue* glue = glue_of(context);
    if (forwarding(glue)) url(glue, 4, path, 0.0, false);
}

void airplay_video_scrub(void* context, float position) {
    AirPlayGlue* glue = glue_of(context);
    if (forwarding(glue)) url(glue, 1, nullptr, static_cast<double>(position), false);
}

void airplay_video_rate(void* context, float rate) {
    AirPlayGlue* glue = glue_of(context);
    if (forwarding(glue)) url(glue, 2, nullptr, static_cast<double>(rate), false);
}

void airplay_video_stop(void* context) {
    AirPlayGlue* glue = glue_of(context);
    if (forwarding(glue)) url(glue, 3, nullptr, 0.0, false);
}

void airplay_playback_info(void* context, raop_playback_info* info) {
    AirPlayGlue* glue = glue_of(context);
    if (info == nullptr) return;
    AirPlayPlaybackStatus status;
    if (glue->callbacks.playback_status != nullptr) {
        glue->callbacks.playback_status(glue->callbacks.context, &status);
    }
    *info = raop_playback_info{};
    info->duration = status.duration;
    info->position = status.position;
    const double state = status.state;
    // Casting a double outside int's range is undefined, and NaN fails both comparisons, so such
    // states become 0.
    info->state = state > -2147483648.0 && state < 2147483648.0 ? static_cast<int>(state) : 0;
    info->loaded_until = status.loadedUntil;
    info->seekable_start = 0.0;
    info->seekable_duration = status.seekableDuration;
    info->rate = static_cast<float>(status.rate);
    info->ready_to_play = status.ready != 0.0 ? 1 : 0;
    info->playback_buffer_empty = status.ready == 0.0 ? 1 : 0;
    info->playback_buffer_full = 0;
    info->playback_likely_to_keep_up = status.ready != 0.0 ? 1 : 0;
}

// Prints one library line with control bytes (other than line feed and tab)
// shown as "?": the lines quote peer text and standard error may be a
// terminal.
void airplay_log_callback(void*, int level, const char* message) {
    if (message == nullptr) return;
    // The library is set to level 6, so this test does the real filtering: lines above level 3
    // appear only when the variable exists, whatever its value.
    if (level > 3 && std::getenv("VL_AIRPLAY_TRACE") == nullptr) return;
    std::string line;
    for (const char* p = message; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        line.push_back((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F ? '?'
                                                                         : static_cast<char>(c));
    }
    std::fprintf(stderr, "AirPlay: %s\n", line.c_str());
}

raop_callbacks handler_table(AirPlayGlue* glue) {
    raop_callbacks table{};
    table.context = glue;
    table.on_audio_packet = airplay_audio_process;
    table.on_video_unit = airplay_video_process;
    table.on_video_paused = airplay_video_pause;
    table.on_video_resumed = airplay_video_resume;
    table.on_feedback = airplay_conn_feedback;
    table.on_mirror_closed = airplay_conn_reset;
    table.on_stream_torn_down = airplay_conn_teardown;
    table.on_video_format = airplay_video_set_codec;
    table.on_owner_change = airplay_owner_switch;
    table.on_owner_closed = airplay_conn_destroyed;
    table.on_audio_flushed = airplay_audio_flush;
    table.on_spare_notice = airplay_notify_code4;
    table.query_volume = airplay_get_volume;
    table.on_volume = airplay_set_volume;
    table.on_audio_ended = airplay_audio_flush;
    table.on_audio_format = airplay_audio_set_format;
    table.on_mirror_state = airplay_video_stream_state;
    table.admit_client = airplay_client_allowed;
    table.show_pin = airplay_display_pin;
    table.on_client_known = airplay_register_client;
    table.verify_client = airplay_verify_client;
    table.query_password = airplay_get_password;
    table.on_url_play = airplay_video_play;
    table.photo_request = airplay_photo_store;
    table.show_photo = airplay_photo_display;
    table.on_url_seek = airplay_video_scrub;
    table.on_url_rate = airplay_video_rate;
    table.on_url_stop = airplay_video_stop;
    table.query_playback = airplay_playback_info;
    return table;
}

}  // namespace

// Builds the server in a fixed order: library, identity, advert, HTTP server, and last the service
// registrations, so that a client that finds the service can already connect. Each failure after
// the allocation is cleaned up by airplay_server_destroy and returns null. The callbacks may run
// before this function returns, because the server starts inside it.
AirPlayGlue* airplay_server_create(const char* name, const std::uint8_t* hw_addr,
                                   const char* key_file, std::uint32_t width,
                                   std::uint32_t height, std::uint32_t max_fps, int hevc,
                                   const AirPlayCallbacks* callbacks) {
    if (name == nullptr || hw_addr == nullptr || key_file == nullptr || callbacks == nullptr) {
        return nullptr;
    }
    const std::size_t name_length = std::strlen(name);
    // 63 bytes is the longest label DNS allows, and strlen counts bytes, not characters.
    if (name_length < 1 || name_length > 63) return nullptr;

    auto* glue = new (std::nothrow) AirPlayGlue;
    if (glue == nullptr) return nullptr;
    glue->callbacks = *callbacks;
    glue->hevc = hevc != 0 ? 1 : 0;

    const raop_callbacks table = handler_table(glue);
    glue->raop = raop_init(&table);
    if (glue->raop == nullptr) {
        airplay_server_destroy(glue);
        return nullptr;
    }
    raop_set_log_callback(glue->raop, airplay_log_callback, nullptr);
    raop_set_log_level(glue->raop, 6);

    // Six pairs of digits, five colons and the terminator make 18 bytes, as in
    // "0A:1B:2C:3D:4E:5F".
    char device_id[18];
    std::snprintf(device_id, sizeof device_id, "%02X:%02X:%02X:%02X:%02X:%02X", hw_addr[0],
                  hw_addr[1], hw_addr[2], hw_addr[3], hw_addr[4], hw_addr[5]);
    if (raop_load_identity(glue->raop, device_id, key_file) < 0) {
        airplay_server_destroy(glue);
        return nullptr;
    }

    int error = 0;
    glue->advert = advert_new(name, static_cast<int>(name_length),
                              reinterpret_cast<const char*>(hw_addr), 6, 0, &error);
    if (glue->advert == nullptr || error != 0) {
        airplay_server_destroy(glue);
        return nullptr;
    }
    // The loop runs first because bit 42 is cleared in it and then set again only when hevc is 1.
    // After these lines bits 0, 1, 4 and 7 are on; bits not named keep the value advert_new gave
    // them.
    for (int bit : {5, 13, 15, 16, 17, 27, 40, 41, 42}) advert_set_feature(glue->advert, bit, 0);
    advert_set_feature(glue->advert, 1, 1);
    advert_set_feature(glue->advert, 7, 1);
    advert_set_feature(glue->advert, 42, glue->hevc);
    advert_set_feature(glue->advert, 0, 1);
    advert_set_feature(glue->advert, 4, 1);
    // The glue keeps the advert and frees it itself, after raop_destroy has ended the threads that
    // may use it.
    raop_set_dnssd(glue->raop, glue->advert);

    raop_set_plist(glue->raop, "hls", 1);
    raop_set_plist(glue->raop, "width", width);
    raop_set_plist(glue->raop, "height", height);
    raop_set_plist(glue->raop, "maxFPS", max_fps);

    std::uint16_t port = 0;
    // The port starts at 0 and is filled in by the call; a 0 left there counts as failure, since
    // the registrations need a real port.
    if (raop_start_httpd(glue->raop, &port) < 0 || port == 0) {
        airplay_server_destroy(glue);
        return nullptr;
    }
    raop_set_port(glue->raop, port);
    if (advert_register_raop(glue->advert, port) != 0 ||
        advert_register_airplay(glue->advert, port) != 0) {
        airplay_server_destroy(glue);
        return nullptr;
    }
    return glue;
}

// The advert is withdrawn first so that no new client is sent to a server about to stop. The
// library's threads are then waited for, so calling this from a callback would make a thread wait
// for itself.
void airplay_server_destroy(AirPlayGlue* glue) {
    if (glue == nullptr) return;
    if (glue->advert != nullptr) {
        advert_withdraw_airplay(glue->advert);
        advert_withdraw_raop(glue->advert);
    }
    // Stops and joins the server thread and with it every session thread:
    // from here on no library thread calls a handler.
    raop_destroy(glue->raop);
    glue->raop = nullptr;
    advert_free(glue->advert);
    glue->advert = nullptr;
    alac_decoder_destroy(glue->alac);
    glue->alac = nullptr;
    delete glue;
}

std::uint16_t airplay_server_port(AirPlayGlue* glue) {
    return glue != nullptr && glue->raop != nullptr ? raop_get_port(glue->raop) : 0;
}

namespace airplay_glue_testing {

// Creates a glue with callbacks but no library server or advert, so the handlers can be called
// directly.
AirPlayGlue* create_detached(int hevc, const AirPlayCallbacks* callbacks) {
    if (callbacks == nullptr) return nullptr;
    auto* glue = new (std::nothrow) AirPlayGlue;
    if (glue == nullptr) return nullptr;
    glue->callbacks = *callbacks;
    glue->hevc = hevc != 0 ? 1 : 0;
    return glue;
}

raop_callbacks handlers(AirPlayGlue* glue) { return handler_table(glue); }

raop_log_callback log_sink() { return airplay_log_callback; }

}  // namespace airplay_glue_testing

}  // namespace velvane
