#pragma once
// desktop::CastSettings: the cast settings record inside the start-up
// options. In the sending role it is what a cast is made with; in the
// receiving program it is the receive preference (largest resolution class,
// largest frame rate, codec preference) for casts and for the AirPlay
// display.
//
// Name choices: the fields are the snake-case names below. Other parts of the
// program call `capture_backend` the "capture back-end", `audio_only` the
// audio-only flag and `sender_flag` "a flag that defaults to true". Codec 0
// is both "prefers HEVC" and "automatic": the same value; the receiving side
// checks only codec <= 2 and derives "HEVC allowed" as codec != 1.
//
// A plain value record; no threads, no state beyond its fields.

#include <cstdint>
#include <string>

namespace velvane::desktop {

struct CastSettings {
    std::string target;                    // capture target; empty in this program
    std::uint32_t height = 1080;           // 720 or 1080
    std::uint32_t fps = 30;                // 30 or 60
    std::uint32_t codec = 0;               // 0 HEVC first, 1 H.264 only, 2 either
    std::uint32_t bitrate = 4000000;       // 100,000 to 40,000,000 bit/s
    bool sender_flag = true;               // carried unchanged into each cast session
    std::string capture_backend = "auto";  // "auto", "dxgi-first", "dxgi", "wgc" or "gdi"
    bool audio_only = false;

    // Returns when the settings are valid for the cast mode ("media" or
    // "webrtc"); else throws std::invalid_argument "Invalid capture backend",
    // "DXGI/GDI only support monitor capture" or "Invalid or unsupported
    // screen cast settings". Built with the application facade.
    void validate(const std::string& mode) const;
};

}  // namespace velvane::desktop
