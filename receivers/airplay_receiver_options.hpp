#pragma once
// The AirPlay receiver over another glue: the three glue entry points the
// receiver calls (the real ones of receivers/airplay_glue.hpp by default), so
// tests can drive the receiver's C callbacks exactly as the server's threads
// call them, without a running server.
//
// Threads: the entries are called on the receiver's owner thread (start,
// stop, destruction).

#include <memory>

#include "receivers/airplay_glue.hpp"
#include "receivers/airplay_receiver.hpp"

namespace velvane {

struct AirPlayGlueEntries {
    AirPlayGlue* (*create)(const char* name, const std::uint8_t* hw_addr, const char* key_file,
                           std::uint32_t width, std::uint32_t height, std::uint32_t max_fps,
                           int hevc, const AirPlayCallbacks* callbacks) = airplay_server_create;
    void (*destroy)(AirPlayGlue* glue) = airplay_server_destroy;
    std::uint16_t (*port)(AirPlayGlue* glue) = airplay_server_port;
};

// As make_airplay_receiver(), over these entries.
std::shared_ptr<AirPlayReceiver> make_airplay_receiver(AirPlayGlueEntries glue);

}  // namespace velvane
