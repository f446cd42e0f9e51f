/*
 * Checks which cast settings pass CastSettings::validate and which message a refusal carries, then
 * the defaults of Options and what its copies share. Table rows start from default settings, apply
 * a change and compare the outcome as text, so acceptance and refusal use the same path. Rows that
 * break two rules at once fix the order of the checks: backend name first, then backend against
 * target, then the mode.
 */
#include "core/cast_settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "core/options.hpp"
#include "tests/fakes/cast_receiver_double.hpp"

namespace velvane::desktop {
namespace {

// Turns the outcome into text: "ok" when nothing is thrown, otherwise the exception's message.
// Another exception type is not caught here and fails the test.
std::string validate(const CastSettings& settings, const std::string& mode) {
    try {
        settings.validate(mode);
        return "ok";
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
}

// The name appears only in the failure output. The mode sits beside the change because validate
// takes it as an argument and not from the settings.
struct Row {
    const char* name;
    std::function<void(CastSettings&)> change;
    const char* mode;
    const char* expected;
};

// These texts are compared in full, so rewording a message in validate breaks the rows that expect
// it.
constexpr const char* kBackend = "Invalid capture backend";
constexpr const char* kMonitor = "DXGI/GDI only support monitor capture";
constexpr const char* kInvalid = "Invalid or unsupported screen cast settings";

TEST(CastSettingsValidate, Table) {
    // Limits are tested on both sides: bitrates 100000 and 40000000 pass while 99999 and 40000001
    // fail, and a 256-character target passes while 257 fails. The NUL row passes the length 10
    // explicitly, since a plain literal would end at the NUL after "monitor:".
    const Row rows[] = {
        {"defaults media", [](CastSettings&) {}, "media", "ok"},
        {"defaults webrtc", [](CastSettings&) {}, "webrtc", "ok"},
        {"mode other case", [](CastSettings&) {}, "Media", kInvalid},
        {"empty mode", [](CastSettings&) {}, "", kInvalid},
        {"backend before mode", [](CastSettings& s) { s.capture_backend = "x"; }, "Media",
         kBackend},
        {"upper case DXGI", [](CastSettings& s) { s.capture_backend = "DXGI"; }, "media", kBackend},
        {"empty backend", [](CastSettings& s) { s.capture_backend = ""; }, "media", kBackend},
        {"window on dxgi",
         [](CastSettings& s) {
             s.capture_backend = "dxgi";
             s.target = "window:42";
         },
         "media", kMonitor},
        {"window on dxgi-first",
         [](CastSettings& s) {
             // The expected monitor message, not the backend one, shows that this name is
             // recognised and bound by the same target rule as plain dxgi.
             s.capture_backend = "dxgi-first";
             s.target = "window:42";
         },
         "media", kMonitor},
        {"window on gdi",
         [](CastSettings& s) {
             s.capture_backend = "gdi";
             s.target = "window:42";
         },
         "media", kMonitor},
        {"monitor before mode",
         [](CastSettings& s) {
             // Both the target and the mode "bad" are wrong here; the monitor message must win.
             s.capture_backend = "gdi";
             s.target = "window:1";
         },
         "bad", kMonitor},
        {"window on wgc",
         [](CastSettings& s) {
             s.capture_backend = "wgc";
             s.target = "window:42";
         },
         "media", "ok"},
        {"window on auto",
         [](CastSettings& s) {
             s.capture_backend = "auto";
             s.target = "window:42";
         },
         "webrtc", "ok"},
        {"monitor on dxgi",
         [](CastSettings& s) {
             s.capture_backend = "dxgi";
             s.target = "monitor:1";
         },
         "media", "ok"},
        {"bitrate 99999", [](CastSettings& s) { s.bitrate = 99999; }, "media", kInvalid},
        {"bitrate 100000", [](CastSettings& s) { s.bitrate = 100000; }, "media", "ok"},
        {"bitrate 40000000", [](CastSettings& s) { s.bitrate = 40000000; }, "media", "ok"},
        {"bitrate 40000001", [](CastSettings& s) { s.bitrate = 40000001; }, "media", kInvalid},
        {"height 720", [](CastSettings& s) { s.height = 720; }, "media", "ok"},
        {"height 1081", [](CastSettings& s) { s.height = 1081; }, "media", kInvalid},
        {"fps 60", [](CastSettings& s) { s.fps = 60; }, "media", "ok"},
        {"fps 59", [](CastSettings& s) { s.fps = 59; }, "media", kInvalid},
        {"codec 2", [](CastSettings& s) { s.codec = 2; }, "media", "ok"},
        {"codec 3", [](CastSettings& s) { s.codec = 3; }, "media", kInvalid},
        {"target 256", [](CastSettings& s) { s.target = std::string(256, 'm'); }, "media", "ok"},
        {"target 257", [](CastSettings& s) { s.target = std::string(257, 'm'); }, "media",
         kInvalid},
        {"target with NUL", [](CastSettings& s) { s.target = std::string("monitor:\0x", 10); },
         "media", kInvalid},
        {"flags unchecked",
         [](CastSettings& s) {
             // Both flags are set to the opposite of their defaults, and validate must still
             // accept them.
             s.sender_flag = false;
             s.audio_only = true;
         },
         "media", "ok"},
    };
    for (const auto& row : rows) {
        // Built anew for every row, so a change cannot leak into the next one.
        CastSettings settings;
        row.change(settings);
        EXPECT_EQ(validate(settings, row.mode), row.expected) << row.name;
    }
}

TEST(Options, DefaultsAndCopiesShareReceivers) {
    Options options;
    EXPECT_TRUE(options.directory.empty());
    EXPECT_FALSE(options.port.has_value());
    EXPECT_FALSE(options.files);
    EXPECT_FALSE(options.discovery);
    EXPECT_EQ(options.media_port, 0);
    EXPECT_EQ(options.cast.height, 1080u);
    EXPECT_EQ(options.cast.fps, 30u);
    EXPECT_EQ(options.cast.codec, 0u);
    EXPECT_EQ(options.cast.bitrate, 4000000u);
    EXPECT_TRUE(options.cast.sender_flag);
    EXPECT_EQ(options.cast.capture_backend, "auto");
    EXPECT_FALSE(options.cast.audio_only);

    auto receiver = std::make_shared<testing::CastReceiverDouble>();
    int opened = 0;
    options.cast_receiver = receiver;
    // The lambda holds a reference to the local counter, so a call through the copied function
    // still counts here.
    options.open_url = [&opened](const std::string&) { return ++opened > 0; };
    options.cast.height = 720;
    // Copying duplicates the shared pointer, not the receiver, while the cast settings are copied
    // by value with the height already at 720.
    const Options copy = options;
    EXPECT_EQ(copy.cast_receiver.get(), receiver.get());
    EXPECT_TRUE(copy.open_url("https://example.invalid/"));
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(copy.cast.height, 720u);
}

}  // namespace
}  // namespace velvane::desktop
