#include "cast/encoder/video_encoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge/letterbox.hpp"
#include "cast/decoder/annex_b.hpp"
#include "cast/codec_table.hpp"
#include "media/ffmpeg_library.hpp"

namespace velvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kBlocks = 8;  // counter bits drawn as 16 x 16 blocks on the top row

// An I420 picture: a diagonal gradient moving with the frame number and the
// frame number in binary in the top row (white block: bit set).
struct Picture {
    Bytes y, u, v;
    Picture(int number, int width = kWidth, int height = kHeight)
        : y(static_cast<std::size_t>(width * height)),
          u(static_cast<std::size_t>(width * height / 4)),
          v(static_cast<std::size_t>(width * height / 4)) {
        for (int row = 0; row < height; ++row) {
            for (int x = 0; x < width; ++x) {
                y[static_cast<std::size_t>(row * width + x)] =
                    static_cast<std::uint8_t>(60 + ((x + row + 4 * number) % 120));
            }
        }
        for (int bit = 0; bit < kBlocks; ++bit) {
            const std::uint8_t level = ((number >> bit) & 1) != 0 ? 235 : 16;
            for (int row = 0; row < 16; ++row) {
                for (int x = 0; x < 16; ++x) {
                    y[static_cast<std::size_t>(row * width + bit * 24 + 4 + x)] = level;
                }
            }
        }
        for (std::size_t i = 0; i < u.size(); ++i) {
            u[i] = static_cast<std::uint8_t>(128 + (i % 16));
            v[i] = static_cast<std::uint8_t>(128 - (i % 16));
        }
    }
};

int read_counter(const std::uint8_t* y, int stride) {
    int number = 0;
    for (int bit = 0; bit < kBlocks; ++bit) {
        int sum = 0;
        for (int row = 4; row < 12; ++row) {
            for (int x = 4; x < 12; ++x) sum += y[row * stride + bit * 24 + 4 + x];
        }
        if (sum / 64 > 125) number |= 1 << bit;
    }
    return number;
}

struct Output {
    Bytes data;
    bool key = false;
    std::int64_t timestamp = 0;
};

struct Sink {
    std::vector<Output> units;
    int refuse_after = -1;
    static int callback(void* context, const std::uint8_t* data, std::size_t size, int key,
                        std::int64_t timestamp) {
        auto* sink = static_cast<Sink*>(context);
        if (sink->refuse_after >= 0 && static_cast<int>(sink->units.size()) >= sink->refuse_after) {
            return 1;
        }
        sink->units.push_back({Bytes(data, data + size), key != 0, timestamp});
        return 0;
    }
};

// Environment for one test; restores what it changed.
class Env {
public:
    ~Env() {
        for (const auto& name : names_) ::unsetenv(name.c_str());
    }
    void set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        names_.push_back(name);
    }

private:
    std::vector<std::string> names_;
};

int hevc_encode(void* encoder, int number, bool key, Sink& sink) {
    Picture p(number);
    return vl_hevc_encode(encoder, p.y.data(), kWidth, p.u.data(), kWidth / 2, p.v.data(),
                          kWidth / 2, number * 3000, key ? 1 : 0, Sink::callback, &sink);
}

int h264_encode(void* encoder, int number, Sink& sink) {
    Picture p(number);
    return vl_h264_hw_encode(encoder, p.y.data(), kWidth, p.u.data(), kWidth / 2, p.v.data(),
                             kWidth / 2, number * 3000, 0, Sink::callback, &sink);
}

std::vector<int> nal_types(int codec, const Bytes& unit) {
    std::vector<int> types;
    for (const auto& nal : annex_b::split_units(unit.data(), unit.size())) {
        types.push_back(annex_b::unit_type(codec, unit[nal.header]));
    }
    return types;
}

bool has_type(const std::vector<int>& types, int type) {
    for (int t : types) {
        if (t == type) return true;
    }
    return false;
}

// Decodes H.265 units with the program's own decoder; the counters read
// from the decoded pictures.
std::vector<int> decode_counters(const std::vector<Output>& units) {
    struct Counters {
        std::vector<int> values;
        static void callback(void* context, const std::uint8_t* y, int y_stride,
                             const std::uint8_t*, int, const std::uint8_t*, int, int width,
                             int height, std::int64_t) {
            if (width != kWidth || height != kHeight) return;
            static_cast<Counters*>(context)->values.push_back(read_counter(y, y_stride));
        }
    } counters;
    void* decoder = vl_hevc_create();
    EXPECT_NE(decoder, nullptr);
    if (decoder == nullptr) return {};
    for (const auto& unit : units) {
        EXPECT_EQ(vl_hevc_decode(decoder, unit.data.data(), unit.data.size(), unit.timestamp,
                                 Counters::callback, &counters),
                  0);
    }
    vl_hevc_destroy(decoder);
    return counters.values;
}

// A software FFmpeg encoder stands in for the Quick Sync family.
class SubstituteFamily {
public:
    explicit SubstituteFamily(std::vector<std::pair<std::string, std::string>> options = {
                                  {"preset", "ultrafast"}, {"tune", "zerolatency"}}) {
        env_.set("VL_VIDEO_ENCODER", "qsv");
        encoder_testing::substitute_family(1, "libx264", "libx265", std::move(options));
    }
    ~SubstituteFamily() { encoder_testing::substitute_family(1, "", "", {}); }

private:
    Env env_;
};

TEST(EncoderLimits, CreateEntriesCheckEveryLimit) {
    struct Case {
        int width, height, fps, bps;
        bool ok;
    };
    const Case cases[] = {
        {1921, 1080, 30, 4000000, false}, {64, 64, 60, 40000000, true},
        {1920, 1081, 30, 4000000, false}, {14, 16, 30, 4000000, false},
        {4098, 2160, 30, 4000000, false}, {4096, 64, 30, 4000000, true},
        {320, 240, 0, 4000000, false},    {320, 240, 61, 4000000, false},
        {320, 240, 1, 1, true},           {320, 240, 30, 0, false},
        {320, 240, 30, 40000001, false},
    };
    Env env;
    env.set("VL_VIDEO_ENCODER", "other");  // x265 only: fast and without hardware probing
    for (const Case& c : cases) {
        EXPECT_EQ(encoder_limits::create_ok(2, c.width, c.height, c.fps, c.bps), c.ok)
            << c.width << "x" << c.height << "@" << c.fps << " " << c.bps;
        if (c.width * c.height <= 4096 * 16) {
            void* e = vl_hevc_encoder_create(c.width, c.height, c.fps, c.bps);
            EXPECT_EQ(e != nullptr, c.ok) << c.width << "x" << c.height << "@" << c.fps;
            vl_hevc_encoder_destroy(e);
        } else if (!c.ok) {
            EXPECT_EQ(vl_hevc_encoder_create(c.width, c.height, c.fps, c.bps), nullptr);
        }
    }
    // The smallest size passes the checks (x265 takes it with smaller
    // coding tree units, below); the hardware entry shows it too, on the
    // substitute family.
    EXPECT_TRUE(encoder_limits::create_ok(2, 16, 16, 60, 40000000));
    {
        SubstituteFamily substitute;
        void* h = vl_h264_hw_create(16, 16, 60, 40000000);
        EXPECT_NE(h, nullptr);
        vl_h264_hw_destroy(h);
        EXPECT_EQ(vl_h264_hw_create(18, 15, 60, 40000000), nullptr);
    }
    EXPECT_FALSE(encoder_limits::create_ok(3, 320, 240, 30, 4000000));
    EXPECT_FALSE(encoder_limits::create_ok(0, 320, 240, 30, 4000000));
    void* e = vl_hevc_encoder_create(kWidth, kHeight, 30, 4000000);
    ASSERT_NE(e, nullptr);
    for (const auto& [fps, bps] : {std::pair{0, 1000}, {61, 1000}, {30, 0}, {30, 40000001}}) {
        EXPECT_EQ(vl_hevc_encoder_rates(e, fps, bps), -1) << fps << " " << bps;
    }
    EXPECT_EQ(vl_hevc_encoder_rates(e, 60, 40000000), 0);
    vl_hevc_encoder_destroy(e);
}

TEST(EncoderLimits, EncodeRefusesShortStridesAndNulls) {
    Env env;
    env.set("VL_VIDEO_ENCODER", "other");
    void* e = vl_hevc_encoder_create(kWidth, kHeight, 30, 2000000);
    ASSERT_NE(e, nullptr);
    Picture p(0);
    Sink sink;
    EXPECT_EQ(vl_hevc_encode(e, p.y.data(), kWidth - 1, p.u.data(), kWidth / 2, p.v.data(),
                             kWidth / 2, 0, 0, Sink::callback, &sink),
              -1);
    EXPECT_EQ(vl_hevc_encode(e, p.y.data(), kWidth, p.u.data(), kWidth / 2 - 1, p.v.data(),
                             kWidth / 2, 0, 0, Sink::callback, &sink),
              -1);
    EXPECT_EQ(vl_hevc_encode(e, p.y.data(), kWidth, p.u.data(), kWidth / 2, nullptr, kWidth / 2,
                             0, 0, Sink::callback, &sink),
              -1);
    EXPECT_EQ(vl_hevc_encode(e, p.y.data(), kWidth, p.u.data(), kWidth / 2, p.v.data(),
                             kWidth / 2, 0, 0, nullptr, &sink),
              -1);
    vl_hevc_encoder_destroy(e);
}

// Which hardware families are tried for each VL_VIDEO_ENCODER value, as the
// profile lines show; none of them opens on a machine without the hardware,
// so H.265 always ends in x265.
TEST(HardwareEncoder, FamiliesByEnvironment) {
    struct Case {
        const char* value;  // null: unset
        std::vector<std::string> tried;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {nullptr, {"hevc_qsv unavailable: ", "hevc_nvenc unavailable: "}, {}},
        {"auto", {"hevc_qsv unavailable: ", "hevc_nvenc unavailable: "}, {}},
        {"qsv", {"hevc_qsv unavailable: "}, {"hevc_nvenc"}},
        {"nvenc", {"hevc_nvenc unavailable: "}, {"hevc_qsv"}},
        // Debian's FFmpeg has no AMF encoders: not found, nothing to report.
        {"amf", {}, {"hevc_qsv", "hevc_nvenc", "unavailable"}},
        {"other", {}, {"hevc_qsv", "hevc_nvenc", "unavailable"}},
    };
    for (const Case& c : cases) {
        Env env;
        env.set("VL_CAST_PROFILE", "1");
        if (c.value != nullptr) env.set("VL_VIDEO_ENCODER", c.value);
        ::testing::internal::CaptureStderr();
        void* e = vl_hevc_encoder_create(kWidth, kHeight, 30, 2000000);
        const std::string text = ::testing::internal::GetCapturedStderr();
        ASSERT_NE(e, nullptr) << (c.value ? c.value : "unset");
        EXPECT_EQ(vl_hevc_encoder_hardware(e), 0);
        vl_hevc_encoder_destroy(e);
        for (const auto& line : c.tried) {
            EXPECT_NE(text.find("[cast-encoder] " + line), std::string::npos)
                << (c.value ? c.value : "unset") << ": " << text;
        }
        for (const auto& word : c.absent) {
            EXPECT_EQ(text.find(word), std::string::npos) << (c.value ? c.value : "unset");
        }
        EXPECT_NE(text.find("[cast-encoder] x265 HEVC software fallback\n"), std::string::npos);
    }
    // The hardware H.264 entry has no software fallback of its own.
    for (const char* value : {"qsv", "nvenc", "amf", "other"}) {
        Env env;
        env.set("VL_VIDEO_ENCODER", value);
        EXPECT_EQ(vl_h264_hw_create(kWidth, kHeight, 30, 2000000), nullptr) << value;
    }
}

TEST(HardwareEncoder, NoLinesWithoutProfile) {
    Env env;
    env.set("VL_VIDEO_ENCODER", "qsv");
    ::unsetenv("VL_CAST_PROFILE");
    ::testing::internal::CaptureStderr();
    void* e = vl_hevc_encoder_create(kWidth, kHeight, 30, 2000000);
    const std::string text = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(e, nullptr);
    vl_hevc_encoder_destroy(e);
    EXPECT_EQ(text.find("[cast-encoder]"), std::string::npos) << text;
}

TEST(HardwareEncoder, DisableVariablesKeepHardwareClosed) {
    SubstituteFamily substitute;
    {
        Env env;
        env.set("VL_DISABLE_HEVC_HW", "1");
        void* e = vl_hevc_encoder_create(kWidth, kHeight, 30, 2000000);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(vl_hevc_encoder_hardware(e), 0);
        vl_hevc_encoder_destroy(e);
        void* h = vl_h264_hw_create(kWidth, kHeight, 30, 2000000);
        EXPECT_NE(h, nullptr);
        vl_h264_hw_destroy(h);
    }
    {
        Env env;
        env.set("VL_DISABLE_H264_HW", "1");
        EXPECT_EQ(vl_h264_hw_create(kWidth, kHeight, 30, 2000000), nullptr);
        void* e = vl_hevc_encoder_create(kWidth, kHeight, 30, 2000000);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(vl_hevc_encoder_hardware(e), 1);
        vl_hevc_encoder_destroy(e);
    }
}

// Pictures below the preset's 32 x 32 coding tree unit: x265 opens with
// 16 x 16 units and encodes them, keyframe first.
TEST(X265Encoder, SmallPicturesOpenAndEncode) {
    Env env;
    env.set("VL_VIDEO_ENCODER", "other");
    struct Case {
        int width, height;
    };
    for (const Case c : {Case{16, 16}, Case{24, 24}, Case{30, 18}, Case{16, 720}, Case{1280, 16},
                         Case{32, 32}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        void* e = vl_hevc_encoder_create(c.width, c.height, 30, 500000);
        ASSERT_NE(e, nullptr);
        const std::size_t luma = static_cast<std::size_t>(c.width) * c.height;
        std::vector<std::uint8_t> y(luma, 90), u(luma / 4, 128), v(luma / 4, 128);
        Sink sink;
        for (int n = 0; n < 6; ++n) {
            y[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(200 - n);
            ASSERT_EQ(vl_hevc_encode(e, y.data(), c.width, u.data(), c.width / 2, v.data(),
                                     c.width / 2, n * 3000, n == 0 ? 1 : 0, Sink::callback, &sink),
                      0)
                << n;
        }
        vl_hevc_encoder_destroy(e);
        // x265's frame threads may hold back two pictures.
        ASSERT_GE(sink.units.size(), 4u);
        EXPECT_TRUE(sink.units.front().key);
        EXPECT_EQ(sink.units.front().timestamp, 0);
    }
}

TEST(X265Encoder, RoundTripKeepsEveryCounter) {
    Env env;
    env.set("VL_VIDEO_ENCODER", "other");
    ASSERT_EQ(vl_hevc_encoder_available(), 1);
    void* e = vl_hevc_encoder_create(kWidth, kHeight, 30, 2000000);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(vl_hevc_encoder_hardware(e), 0);
    Sink sink;
    for (int n = 0; n < 60; ++n) {
        ASSERT_EQ(hevc_encode(e, n, n == 30, sink), 0) << n;
    }
    vl_hevc_encoder_destroy(e);
    // x265's frame threads may hold back one picture.
    ASSERT_GE(sink.units.size(), 58u);
    const Output& first = sink.units.front();
    EXPECT_TRUE(first.key);
    EXPECT_EQ(first.timestamp, 0);
    const auto types = nal_types(2, first.data);
    EXPECT_TRUE(has_type(types, 32) && has_type(types, 33) && has_type(types, 34))
        << "parameter sets in the first unit";
    EXPECT_TRUE(has_type(types, 19) || has_type(types, 20));
    for (std::size_t i = 0; i < sink.units.size(); ++i) {
        EXPECT_EQ(sink.units[i].timestamp, static_cast<std::int64_t>(i) * 3000) << i;
    }
    // The keyframe asked for at frame 30 is an IDR picture with its headers.
    ASSERT_GT(sink.units.size(), 30u);
    EXPECT_TRUE(sink.units[30].key);
    bool random_access = false;
    for (int type : nal_types(2, sink.units[30].data)) {
        random_access = random_access || annex_b::is_keyframe_type(2, type);
    }
    EXPECT_TRUE(random_access);
    const auto forced = nal_types(2, sink.units[30].data);
    EXPECT_TRUE(has_type(forced, 33));
    for (std::size_t i = 1; i < 30; ++i) EXPECT_FALSE(sink.units[i].key) << i;
    const std::vector<int> counters = decode_counters(sink.units);
    ASSERT_GE(counters.size(), sink.units.size() - 1);
    for (std::size_t i = 0; i < counters.size(); ++i) {
        EXPECT_EQ(counters[i], static_cast<int>(i)) << i;
    }
}

TEST(X265Encoder, AccessUnitLimitAndRefusingCallback) {
    Env env;
    env.set("VL_VIDEO_ENCODER", "other");
    void* e = vl_hevc_encoder_create(kWidth, kHeight, 30, 2000000);
    ASSERT_NE(e, nullptr);
    Sink sink;
    encoder_testing::set_access_unit_limit(64);
    int rc = 0;
    for (int n = 0; n < 3 && rc == 0; ++n) rc = hevc_encode(e, n, false, sink);
    encoder_testing::set_access_unit_limit(0);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(sink.units.empty());
    vl_hevc_encoder_destroy(e);

    e = vl_hevc_encoder_create(kWidth, kHeight, 30, 2000000);
    ASSERT_NE(e, nullptr);
    sink.refuse_after = 0;
    rc = 0;
    for (int n = 0; n < 3 && rc == 0; ++n) rc = hevc_encode(e, n, false, sink);
    EXPECT_EQ(rc, -1);
    vl_hevc_encoder_destroy(e);
}

// Fresh noise in every picture: nothing to predict, so the encoder spends
// whatever rate it is given and the delivered rate shows the target.
struct Noise {
    std::uint32_t state = 12345;
    std::uint8_t next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<std::uint8_t>(state >> 24);
    }
    void fill(Picture& p) {
        for (auto* plane : {&p.y, &p.u, &p.v}) {
            for (auto& sample : *plane) sample = next();
        }
    }
};

// A rate change reaches the delivered rate within two seconds of pictures:
// the second second after the change is within 30 % of the new target, as
// is the second second before it of the old one.
TEST(X265Encoder, RateChangesReachTheDeliveredRate) {
    struct Case {
        int fps, bps;          // at create
        int new_fps, new_bps;  // after two seconds
        bool reopens;          // x265 opened again (a keyframe): frame rate only
    };
    const Case cases[] = {
        {30, 4000000, 30, 1000000, false}, {30, 1000000, 30, 3000000, false},
        {30, 2000000, 15, 2000000, true},  {30, 3000000, 30, 2000000, false},
        {30, 2000000, 30, 1800000, false}, {30, 2000000, 27, 1800000, false},
    };
    Env env;
    env.set("VL_VIDEO_ENCODER", "other");
    env.set("VL_CAST_PROFILE", "1");
    Noise noise;
    Picture picture(0);
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.bps) + "@" + std::to_string(c.fps) + " -> " +
                                 std::to_string(c.new_bps) + "@" + std::to_string(c.new_fps);
        SCOPED_TRACE(name);
        void* e = vl_hevc_encoder_create(kWidth, kHeight, c.fps, c.bps);
        ASSERT_NE(e, nullptr);
        Sink sink;
        std::int64_t timestamp = 0;
        // Bytes of the pictures that went in during each second.
        auto run = [&](int fps, int seconds, std::vector<std::size_t>& bytes) {
            for (int second = 0; second < seconds; ++second) {
                const std::size_t before = sink.units.size();
                for (int k = 0; k < fps; ++k) {
                    noise.fill(picture);
                    ASSERT_EQ(vl_hevc_encode(e, picture.y.data(), kWidth, picture.u.data(),
                                             kWidth / 2, picture.v.data(), kWidth / 2, timestamp,
                                             0, Sink::callback, &sink),
                              0);
                    timestamp += 90000 / fps;
                }
                std::size_t sum = 0;
                for (std::size_t i = before; i < sink.units.size(); ++i) {
                    sum += sink.units[i].data.size();
                }
                bytes.push_back(sum);
            }
        };
        std::vector<std::size_t> old_rate, new_rate;
        ASSERT_NO_FATAL_FAILURE(run(c.fps, 2, old_rate));
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(vl_hevc_encoder_rates(e, c.new_fps, c.new_bps), 0);
        run(c.new_fps, 2, new_rate);
        const std::string log = ::testing::internal::GetCapturedStderr();
        vl_hevc_encoder_destroy(e);
        EXPECT_EQ(log.find("[cast-encoder] x265 HEVC software fallback") != std::string::npos,
                  c.reopens);
        // Nothing is lost at a reopen: every picture but those x265 still
        // holds came out, in order.
        const std::size_t pictures = static_cast<std::size_t>(2 * c.fps + 2 * c.new_fps);
        EXPECT_GE(sink.units.size() + 2, pictures);
        for (std::size_t i = 1; i < sink.units.size(); ++i) {
            ASSERT_LT(sink.units[i - 1].timestamp, sink.units[i].timestamp) << i;
        }
        ASSERT_EQ(old_rate.size(), 2u);
        ASSERT_EQ(new_rate.size(), 2u);
        EXPECT_NEAR(static_cast<double>(old_rate[1]) * 8, c.bps, c.bps * 0.3) << "before";
        EXPECT_NEAR(static_cast<double>(new_rate[1]) * 8, c.new_bps, c.new_bps * 0.3) << "after";
    }
}

// The first picture of a detailed screen (noise) is bounded by half a
// second of the target rate, so it does not leave as a burst of most of a
// second's budget; the pictures after it keep the rate.
TEST(X265Encoder, KeyframeOfANoisyScreenIsBounded) {
    constexpr int width = 1280;
    constexpr int height = 720;
    struct Case {
        int fps, bps;
    };
    // Below about 2 Mbit/s even the coarsest quantiser cannot make 1280x720
    // of noise smaller than half a second.
    const Case cases[] = {{30, 4000000}, {30, 3000000}, {60, 8000000}};
    Env env;
    env.set("VL_VIDEO_ENCODER", "other");
    Noise noise;
    Picture picture(0, width, height);
    noise.fill(picture);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bps) + "@" + std::to_string(c.fps));
        void* e = vl_hevc_encoder_create(width, height, c.fps, c.bps);
        ASSERT_NE(e, nullptr);
        Sink sink;
        for (int n = 0; n < c.fps; ++n) {
            ASSERT_EQ(vl_hevc_encode(e, picture.y.data(), width, picture.u.data(), width / 2,
                                     picture.v.data(), width / 2, n * (90000 / c.fps), 0,
                                     Sink::callback, &sink),
                      0);
        }
        vl_hevc_encoder_destroy(e);
        ASSERT_FALSE(sink.units.empty());
        EXPECT_TRUE(sink.units[0].key);
        const double half_second = c.bps / 8.0 / 2.0;
        EXPECT_LE(static_cast<double>(sink.units[0].data.size()), half_second * 1.1);
        std::size_t total = 0;
        for (const auto& unit : sink.units) total += unit.data.size();
        EXPECT_LE(static_cast<double>(total) * 8, c.bps * 1.3) << "one second of pictures";
    }
}

// Pictures of noise through one x265 encoder; bytes per second of pictures
// and the access units kept.
struct NoiseRun {
    void* encoder = nullptr;
    int width = kWidth;
    int height = kHeight;
    int fps = 30;
    Noise noise;
    Picture picture;
    Sink sink;
    int number = 0;  // pictures sent
    NoiseRun(int w, int h, int rate) : width(w), height(h), fps(rate), picture(0, w, h) {}
    // Sends `count` pictures; their bytes (so far as they came out) added up.
    std::size_t send(int count) {
        const std::size_t before = sink.units.size();
        for (int k = 0; k < count; ++k, ++number) {
            noise.fill(picture);
            if (vl_hevc_encode(encoder, picture.y.data(), width, picture.u.data(), width / 2,
                               picture.v.data(), width / 2, std::int64_t{number} * (90000 / fps),
                               0, Sink::callback, &sink) != 0) {
                ADD_FAILURE() << "picture " << number;
                return 0;
            }
        }
        std::size_t sum = 0;
        for (std::size_t i = before; i < sink.units.size(); ++i) sum += sink.units[i].data.size();
        return sum;
    }
};

std::size_t count_of(const std::string& text, const std::string& line) {
    std::size_t count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++count;
    }
    return count;
}

// A bit-rate change down and back up is followed by the delivered rate
// within a few seconds, with x265 kept open (one open in the log) and no
// keyframe but those of the regular interval (every 2 x fps pictures). Each
// change lands in the middle of a second, away from the interval's
// keyframes. The moved rate is judged over seconds 2 and 3 after each change
// against seconds 2 and 3 before it: below 60 % of the higher one.
TEST(X265Encoder, RateChangesFollowWithoutReopenOrKeyframe) {
    struct Case {
        int fps, bps, moved_bps;
    };
    const Case cases[] = {
        {30, 4000000, 1000000},
        {30, 1000000, 4000000},
        {15, 3000000, 750000},
    };
    Env env;
    env.set("VL_VIDEO_ENCODER", "other");
    env.set("VL_CAST_PROFILE", "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bps) + " <-> " + std::to_string(c.moved_bps) + " @" +
                     std::to_string(c.fps));
        NoiseRun run(kWidth, kHeight, c.fps);
        ::testing::internal::CaptureStderr();
        run.encoder = vl_hevc_encoder_create(kWidth, kHeight, c.fps, c.bps);
        if (run.encoder == nullptr) {
            (void)::testing::internal::GetCapturedStderr();
            FAIL() << "create";
        }
        // Seconds 0..3 at the first rate, the change half a second later,
        // four seconds at the moved rate, the change back, four seconds.
        std::vector<std::size_t> first, moved, back;
        for (int second = 0; second < 4; ++second) first.push_back(run.send(c.fps));
        run.send(c.fps / 2);
        EXPECT_EQ(vl_hevc_encoder_rates(run.encoder, c.fps, c.moved_bps), 0);
        for (int second = 0; second < 4; ++second) moved.push_back(run.send(c.fps));
        EXPECT_EQ(vl_hevc_encoder_rates(run.encoder, c.fps, c.bps), 0);
        for (int second = 0; second < 4; ++second) back.push_back(run.send(c.fps));
        vl_hevc_encoder_destroy(run.encoder);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_of(log, "[cast-encoder] x265 HEVC software fallback\n"), 1u) << log;

        const double before = static_cast<double>(first[2] + first[3]);
        const double during = static_cast<double>(moved[2] + moved[3]);
        const double after = static_cast<double>(back[2] + back[3]);
        ASSERT_GT(before, 0);
        ASSERT_GT(during, 0);
        ASSERT_GT(after, 0);
        if (c.moved_bps < c.bps) {
            EXPECT_LT(during, before * 0.6) << "down";
            EXPECT_LT(during, after * 0.6) << "back up";
        } else {
            EXPECT_LT(before, during * 0.6) << "up";
            EXPECT_LT(after, during * 0.6) << "back down";
        }
        // Keyframes at the regular interval only: none at either change.
        const std::int64_t interval = std::int64_t{2} * c.fps * (90000 / c.fps);
        int keys = 0;
        for (const Output& unit : run.sink.units) {
            if (!unit.key) continue;
            ++keys;
            EXPECT_EQ(unit.timestamp % interval, 0) << "keyframe at " << unit.timestamp;
        }
        EXPECT_GE(keys, 2);
        EXPECT_GE(run.sink.units.size() + 2, static_cast<std::size_t>(run.number));
    }
}

// A hundred rate changes at 1280x720 keep x265 open: one open in the log
// (each reopen keeps about 0.2 MB at this size and takes a keyframe; the
// resident size itself is a benchmark figure, as the sanitizer's allocator
// grows it either way). The changes come at every distance, two of them
// before one picture and others while earlier pictures are still in x265's
// frame threads; none stalls the encoder, and every picture comes out, in
// order.
TEST(X265Encoder, HundredRateChangesNeitherReopenNorStall) {
    constexpr int width = 1280;
    constexpr int height = 720;
    constexpr int fps = 10;  // a zone window of 10 pictures: the test stays short
    Env env;
    env.set("VL_VIDEO_ENCODER", "other");
    env.set("VL_CAST_PROFILE", "1");
    NoiseRun run(width, height, fps);
    ::testing::internal::CaptureStderr();
    run.encoder = vl_hevc_encoder_create(width, height, fps, 4000000);
    if (run.encoder == nullptr) {
        (void)::testing::internal::GetCapturedStderr();
        FAIL() << "create";
    }
    const int rates[] = {4000000, 1000000, 2500000, 600000, 3000000};
    const int pictures_between[] = {0, 1, 3, fps, 2 * fps - 3};
    for (int change = 0; change < 100; ++change) {
        ASSERT_EQ(vl_hevc_encoder_rates(run.encoder, fps, rates[change % 5]), 0) << change;
        run.send(pictures_between[change % 5]);
    }
    run.send(fps);
    vl_hevc_encoder_destroy(run.encoder);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "[cast-encoder] x265 HEVC software fallback\n"), 1u);
    EXPECT_GE(run.sink.units.size() + 2, static_cast<std::size_t>(run.number));
    for (std::size_t i = 1; i < run.sink.units.size(); ++i) {
        ASSERT_LT(run.sink.units[i - 1].timestamp, run.sink.units[i].timestamp) << i;
    }
}

// A detailed screen that scrolls, with a band of fresh noise across its top
// quarter: every picture costs, a keyframe most.
void fill_busy_screen(Picture& p, int width, int height, int number) {
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) {
            std::uint32_t v = static_cast<std::uint32_t>(x + 3 * number) * 7919u ^
                              static_cast<std::uint32_t>(row + number) * 104729u;
            p.y[static_cast<std::size_t>(row * width + x)] =
                static_cast<std::uint8_t>((v * 2654435761u) >> 24);
        }
    }
    std::uint32_t state = static_cast<std::uint32_t>(number) * 2654435761u;
    for (int row = 0; row < height / 4; ++row) {
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            p.y[static_cast<std::size_t>(row * width + x)] = static_cast<std::uint8_t>(state >> 24);
        }
    }
    for (std::size_t i = 0; i < p.u.size(); ++i) {
        p.u[i] = static_cast<std::uint8_t>(128 + ((i + static_cast<std::size_t>(number)) % 32));
        p.v[i] = static_cast<std::uint8_t>(128 - ((i / 3 + static_cast<std::size_t>(number)) % 32));
    }
}

// Bytes of each picture and whether it was a keyframe.
struct PictureSizes {
    std::vector<std::size_t> bytes;
    std::vector<bool> key;
    std::size_t near_empty() const {
        std::size_t count = 0;
        for (std::size_t b : bytes) count += b < 300 ? 1 : 0;
        return count;
    }
};

// x265 opened as the encoder opened it before its rates went through zones:
// plain average-rate control bounded by half a second of buffer.
PictureSizes plain_x265(int width, int height, int fps, int bps, int pictures, int forced) {
    PictureSizes sizes;
    const x265_api* api = lazy_av::x265_api_get(8);
    if (api == nullptr) {
        ADD_FAILURE() << "x265";
        return sizes;
    }
    x265_param* p = api->param_alloc();
    api->param_default_preset(p, "ultrafast", "zerolatency");
    p->frameNumThreads = 2;
    p->logLevel = X265_LOG_NONE;
    p->internalCsp = X265_CSP_I420;
    p->fpsNum = static_cast<std::uint32_t>(fps);
    p->fpsDenom = 1;
    p->sourceWidth = width;
    p->sourceHeight = height;
    p->bRepeatHeaders = 1;
    p->bAnnexB = 1;
    p->keyframeMax = 2 * fps;
    p->rc.rateControlMode = X265_RC_ABR;
    p->rc.bitrate = bps / 1000;
    p->rc.vbvMaxBitrate = p->rc.bitrate;
    p->rc.vbvBufferSize = p->rc.bitrate / 2;
    api->param_apply_profile(p, "main");
    x265_encoder* encoder = api->encoder_open(p);
    x265_picture* in = api->picture_alloc();
    if (encoder == nullptr || in == nullptr) {
        ADD_FAILURE() << "x265 open";
    } else {
        sizes.bytes.assign(static_cast<std::size_t>(pictures), 0);
        sizes.key.assign(static_cast<std::size_t>(pictures), false);
        Picture picture(0, width, height);
        auto step = [&](x265_picture* source) {
            x265_nal* nals = nullptr;
            std::uint32_t count = 0;
            x265_picture out;
            api->picture_init(p, &out);
            const int rc = api->encoder_encode(encoder, &nals, &count, source, &out);
            if (rc <= 0 || count == 0) return rc > 0;
            std::size_t sum = 0;
            for (std::uint32_t i = 0; i < count; ++i) sum += nals[i].sizeBytes;
            if (out.pts >= 0 && out.pts < pictures) {
                sizes.bytes[static_cast<std::size_t>(out.pts)] = sum;
                sizes.key[static_cast<std::size_t>(out.pts)] = IS_X265_TYPE_I(out.sliceType);
            }
            return true;
        };
        for (int n = 0; n < pictures; ++n) {
            fill_busy_screen(picture, width, height, n);
            api->picture_init(p, in);
            in->planes[0] = picture.y.data();
            in->planes[1] = picture.u.data();
            in->planes[2] = picture.v.data();
            in->stride[0] = width;
            in->stride[1] = width / 2;
            in->stride[2] = width / 2;
            in->bitDepth = 8;
            in->colorSpace = X265_CSP_I420;
            in->pts = n;
            in->sliceType = n == forced ? X265_TYPE_IDR : X265_TYPE_AUTO;
            step(in);
        }
        while (step(nullptr)) {
        }
    }
    if (in != nullptr) api->picture_free(in);
    if (encoder != nullptr) api->encoder_close(encoder);
    api->param_free(p);
    return sizes;
}

PictureSizes our_x265(int width, int height, int fps, int bps, int pictures, int forced) {
    PictureSizes sizes;
    void* e = vl_hevc_encoder_create(width, height, fps, bps);
    if (e == nullptr) {
        ADD_FAILURE() << "create";
        return sizes;
    }
    Sink sink;
    Picture picture(0, width, height);
    for (int n = 0; n < pictures; ++n) {
        fill_busy_screen(picture, width, height, n);
        if (vl_hevc_encode(e, picture.y.data(), width, picture.u.data(), width / 2,
                           picture.v.data(), width / 2, n, n == forced ? 1 : 0, Sink::callback,
                           &sink) != 0) {
            ADD_FAILURE() << "picture " << n;
            break;
        }
    }
    vl_hevc_encoder_destroy(e);
    sizes.bytes.assign(static_cast<std::size_t>(pictures), 0);
    sizes.key.assign(static_cast<std::size_t>(pictures), false);
    for (const Output& unit : sink.units) {
        if (unit.timestamp < 0 || unit.timestamp >= pictures) continue;
        sizes.bytes[static_cast<std::size_t>(unit.timestamp)] = unit.data.size();
        sizes.key[static_cast<std::size_t>(unit.timestamp)] = unit.key;
    }
    return sizes;
}

// x265 in zone mode fits every picture to its share of the second. Against
// x265 opened the plain way on the same busy 1280x720 screen: a keyframe of
// the regular interval keeps at least half of the plain open's size (a
// uniform share gave a fifth), also when the interval runs from a keyframe
// asked for in the middle of a second, as does a keyframe asked for at the
// start of a second; pictures left nearly empty (under 300 bytes) stay few
// (a uniform share left a sixth of them at 2 Mbit/s), and four seconds
// deliver the target within a fifth.
TEST(X265Encoder, ZoneModeKeepsKeyframesAndPicturesOfAPlainOpen) {
    constexpr int width = 1280;
    constexpr int height = 720;
    constexpr int fps = 30;
    struct Case {
        int bps;
        int forced;                   // picture asked to be a keyframe, or -1
        int keyframe;                 // picture whose keyframe is compared
        int seconds;                  // of pictures
        std::size_t near_empty_over;  // most near-empty pictures beyond 2 x plain
    };
    const Case cases[] = {
        {8000000, -1, 2 * fps, 4, 5},
        {2000000, -1, 2 * fps, 4, 10},
        {8000000, 2 * fps + fps / 2, 4 * fps + fps / 2, 5, 5},
        {8000000, 3 * fps, 3 * fps, 4, 5},
    };
    Env env;
    env.set("VL_VIDEO_ENCODER", "other");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bps) + " forced " + std::to_string(c.forced));
        const int pictures = c.seconds * fps;
        const PictureSizes plain = plain_x265(width, height, fps, c.bps, pictures, c.forced);
        const PictureSizes ours = our_x265(width, height, fps, c.bps, pictures, c.forced);
        ASSERT_EQ(plain.bytes.size(), static_cast<std::size_t>(pictures));
        ASSERT_EQ(ours.bytes.size(), static_cast<std::size_t>(pictures));
        const auto key = static_cast<std::size_t>(c.keyframe);
        ASSERT_TRUE(plain.key[key]);
        ASSERT_TRUE(ours.key[key]);
        EXPECT_GE(static_cast<double>(ours.bytes[key]), static_cast<double>(plain.bytes[key]) * 0.5)
            << "keyframe " << ours.bytes[key] << " against " << plain.bytes[key];
        EXPECT_LE(ours.near_empty(), 2 * plain.near_empty() + c.near_empty_over)
            << "near-empty pictures against " << plain.near_empty();
        std::size_t total = 0;
        for (std::size_t b : ours.bytes) total += b;
        EXPECT_NEAR(static_cast<double>(total) * 8 / c.seconds, c.bps, c.bps * 0.2) << "rate";
    }
}

// The reopen thresholds on the substitute family: a bit-rate move of a
// tenth or a frame-rate move above 4 reopens the encoder, with everything
// the old one held handed out first and a keyframe next.
TEST(HardwareEncoder, PendingRatesReopenAtTheThresholds) {
    SubstituteFamily substitute(std::vector<std::pair<std::string, std::string>>{{"preset", "veryfast"}});  // a look-ahead holds pictures back
    void* e = vl_h264_hw_create(kWidth, kHeight, 30, 4000000);
    ASSERT_NE(e, nullptr);
    struct Step {
        int fps, bps;
        bool reopens;
    };
    const Step steps[] = {
        {30, 4300000, false}, {30, 4400000, true}, {34, 4400000, false},
        {35, 4400000, true},  {35, 4439000, false}, {35, 3960000, true},
    };
    Sink sink;
    int number = 0;
    for (int k = 0; k < 12; ++k) ASSERT_EQ(h264_encode(e, number++, sink), 0);
    for (const Step& s : steps) {
        const int opens = encoder_testing::hardware_opens();
        ASSERT_EQ(vl_h264_hw_rates(e, s.fps, s.bps), 0);
        const std::size_t before = sink.units.size();
        ASSERT_EQ(h264_encode(e, number++, sink), 0);
        EXPECT_EQ(encoder_testing::hardware_opens() - opens, s.reopens ? 1 : 0)
            << s.fps << " " << s.bps;
        if (s.reopens) {
            // Flushed: every earlier picture came out before the new one.
            ASSERT_GE(sink.units.size(), static_cast<std::size_t>(number - 1));
            EXPECT_EQ(sink.units[static_cast<std::size_t>(number - 2)].timestamp,
                      (number - 2) * 3000);
            if (sink.units.size() >= static_cast<std::size_t>(number)) {
                EXPECT_TRUE(sink.units[static_cast<std::size_t>(number - 1)].key);
            }
        }
        (void)before;
        for (int k = 0; k < 3; ++k) ASSERT_EQ(h264_encode(e, number++, sink), 0);
    }
    EXPECT_EQ(vl_h264_hw_rates(e, 0, 4000000), -1);
    EXPECT_EQ(vl_h264_hw_rates(e, 30, 40000001), -1);
    vl_h264_hw_destroy(e);
    for (std::size_t i = 1; i < sink.units.size(); ++i) {
        EXPECT_LT(sink.units[i - 1].timestamp, sink.units[i].timestamp) << i;
    }
}

TEST(HardwareEncoder, FailingHardwareEncodeMovesToX265) {
    SubstituteFamily substitute;
    void* e = vl_hevc_encoder_create(kWidth, kHeight, 30, 2000000);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(vl_hevc_encoder_hardware(e), 1);
    Sink sink;
    for (int n = 0; n < 5; ++n) ASSERT_EQ(hevc_encode(e, n, false, sink), 0);
    const std::size_t hardware_units = sink.units.size();
    EXPECT_GE(hardware_units, 1u);
    EXPECT_FALSE(sink.units.back().key);
    encoder_testing::fail_hardware_sends(1);
    Env env;
    env.set("VL_CAST_PROFILE", "1");
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(hevc_encode(e, 5, false, sink), 0);
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("[cast-encoder] x265 HEVC software fallback\n"), std::string::npos);
    EXPECT_EQ(vl_hevc_encoder_hardware(e), 0);
    for (int n = 6; n < 10 && sink.units.size() == hardware_units; ++n) {
        ASSERT_EQ(hevc_encode(e, n, false, sink), 0);
    }
    ASSERT_GT(sink.units.size(), hardware_units);
    EXPECT_TRUE(sink.units[hardware_units].key);
    EXPECT_EQ(sink.units[hardware_units].timestamp, 5 * 3000);
    vl_hevc_encoder_destroy(e);
}

TEST(GpuEncoder, CreateGivesNullWithItsLine) {
    int fake_device = 0;
    struct Case {
        int codec, width;
        void* device;
        const char* variable;
        bool line;
    };
    const Case cases[] = {
        {1, 1280, &fake_device, nullptr, true},
        {2, 1280, &fake_device, nullptr, true},
        {1, 1281, &fake_device, nullptr, false},
        {3, 1280, &fake_device, nullptr, false},
        {1, 1280, nullptr, nullptr, false},
        {1, 1280, &fake_device, "VL_DISABLE_GPU_ENCODE", false},
        {1, 1280, &fake_device, "VL_DISABLE_H264_HW", false},
        {2, 1280, &fake_device, "VL_DISABLE_HEVC_HW", false},
        {1, 1280, &fake_device, "VL_DISABLE_HEVC_HW", true},
    };
    for (const Case& c : cases) {
        Env env;
        env.set("VL_CAST_PROFILE", "1");
        if (c.variable != nullptr) env.set(c.variable, "1");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(vl_video_gpu_create(c.codec, c.device, c.width, 720, 30, 4000000), nullptr);
        const std::string text = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(text.find("[cast-encoder] GPU input unavailable: ") != std::string::npos, c.line)
            << c.codec << " " << c.width << " " << (c.variable ? c.variable : "") << text;
        if (c.line) {
            EXPECT_NE(text.find("; CPU fallback\n"), std::string::npos);
        }
    }
    EXPECT_EQ(vl_video_gpu_rates(nullptr, 30, 4000000), -1);
    EXPECT_EQ(vl_video_gpu_encode(nullptr, nullptr, 0, 0, nullptr, nullptr), -1);
}

TEST(Letterbox, FitsWithEvenBarsOnBothSides) {
    struct Case {
        int sw, sh, ow, oh;
        bridge::LetterboxRect expected;
    };
    const Case cases[] = {
        {1280, 1024, 1920, 1080, {284, 0, 1350, 1080}},
        {1920, 1080, 1280, 1024, {0, 152, 1280, 720}},
        {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
        {320, 240, 1280, 720, {160, 0, 960, 720}},     // enlarged
        {4096, 16, 640, 480, {0, 238, 640, 2}},        // thin side kept at 2
        {320, 240, 100, 100, {0, 12, 100, 74}},        // odd side rounded down
    };
    for (const Case& c : cases) {
        const auto r = bridge::letterbox_rect(c.sw, c.sh, c.ow, c.oh);
        EXPECT_EQ(r.x, c.expected.x) << c.sw << "x" << c.sh << "->" << c.ow << "x" << c.oh;
        EXPECT_EQ(r.y, c.expected.y) << c.sw << "x" << c.sh;
        EXPECT_EQ(r.width, c.expected.width) << c.sw << "x" << c.sh;
        EXPECT_EQ(r.height, c.expected.height) << c.sw << "x" << c.sh;
        EXPECT_EQ(r.x % 2, 0);
        EXPECT_EQ(r.y % 2, 0);
        EXPECT_LE(r.x + r.width, c.ow);
        EXPECT_LE(r.y + r.height, c.oh);
    }
}

}  // namespace
}  // namespace velvane
