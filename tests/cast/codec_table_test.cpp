/*
 * Runs real encoded streams through the cast decoders and checks the results at the C interface:
 * return codes, callback counts, frame records and pixels. The usual path starts with an ffmpeg
 * fixture under the build directory, which is read as bytes, cut into access units and pushed one
 * at a time into a decoder whose callback copies what it receives. Pixels are checked afterwards
 * by asking a kept frame for BGRA rows. Some tests swap process-wide state (the scale function,
 * the hardware probe, environment variables) and must put it back before they end, because later
 * tests in the same process use it too.
 */
#include "cast/codec_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cast/decoder/annex_b.hpp"
#include "cast/cast_types.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/media_fixtures.hpp"

namespace velvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ffmpeg_fixture;

// Without VL_BUILD_DIR the fixtures land below the working directory, in ./fixtures/cast_decode.
// With it set to /tmp/b they go to /tmp/b/fixtures/cast_decode.
std::filesystem::path fixture_dir() {
    const char* build = std::getenv("VL_BUILD_DIR");
    return std::filesystem::path(build != nullptr ? build : ".") / "fixtures" / "cast_decode";
}

// Four 160x120 quadrants: red, green, blue, white.
const std::string quadrants =
    "color=c=red:s=160x120:r=25[a];color=c=lime:s=160x120:r=25[b];"
    "color=c=blue:s=160x120:r=25[c];color=c=white:s=160x120:r=25[d];"
    "[a][b]hstack[top];[c][d]hstack[bottom];[top][bottom]vstack";

// One second at 25 pictures a second gives the 25 units the tests count on, and -g 10 puts
// keyframes at units 0, 10 and 20. The zerolatency tuning avoids reordering and lookahead, so each
// unit can yield its picture at once. The inserted access unit delimiters mark where one picture's
// data ends and the next begins.
std::filesystem::path h264_fixture() {
    return ffmpeg_fixture(fixture_dir(), "moving.h264",
                          {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "1",
                           "-pix_fmt", "yuv420p", "-c:v", "libx264", "-tune", "zerolatency", "-g",
                           "10", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264"});
}

// The H.265 twin of the clip above: keyint=10 goes through -x265-params because x265 takes its own
// option string, and log-level=error keeps the encoder's banner out of the test output.
std::filesystem::path hevc_fixture() {
    return ffmpeg_fixture(
        fixture_dir(), "moving.hevc",
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "1", "-pix_fmt", "yuv420p",
         "-c:v", "libx265", "-tune", "zerolatency", "-x265-params", "keyint=10:log-level=error",
         "-bsf:v", "hevc_metadata=aud=insert", "-f", "hevc"});
}

// Puts the four quadrants together into a 320x240 picture, applies the given filter and encodes
// three frames. The codec string also serves as the output format name, so it has to be one ffmpeg
// knows as a raw stream format, here "h264" or "hevc".
std::filesystem::path colour_fixture(const std::string& name, const std::string& codec,
                                     const std::string& format_filter,
                                     const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-filter_complex", quadrants + "," + format_filter,
                                     "-frames:v", "3"};
    if (codec == "hevc") {
        args.insert(args.end(), {"-c:v", "libx265", "-tune", "zerolatency", "-x265-params",
                                 "log-level=error", "-bsf:v", "hevc_metadata=aud=insert"});
    } else {
        args.insert(args.end(), {"-c:v", "libx264", "-tune", "zerolatency", "-bsf:v",
                                 "h264_metadata=aud=insert"});
    }
    // The extra options have to come before the output file to apply to it; they carry the colour
    // tags that the encoder writes into the stream.
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-f", codec});
    return ffmpeg_fixture(fixture_dir(), name, args);
}

// The file is read as text and then copied element by element, which turns each char into an
// unsigned byte: a char of -1 becomes 0xFF.
Bytes read_bytes(const std::filesystem::path& path) {
    const std::string text = testing::read_file(path);
    return Bytes(text.begin(), text.end());
}

// The same units with the parameter sets left only in the first one.
std::vector<Bytes> parameter_sets_only_first(const std::vector<Bytes>& units, int codec) {
    std::vector<Bytes> out;
    for (std::size_t k = 0; k < units.size(); ++k) {
        if (k == 0) {
            // The first unit is copied whole, since a decoder needs its parameter sets before the
            // first slice.
            out.push_back(units[k]);
            continue;
        }
        Bytes kept;
        for (const auto& nal : annex_b::split_units(units[k].data(), units[k].size())) {
            const int type = annex_b::unit_type(codec, units[k][nal.header]);
            // A slot of zero or more means the unit is a parameter set of this codec; a negative
            // slot means anything else, such as a slice or a delimiter, which is kept.
            if (annex_b::parameter_set_slot(codec, type) >= 0) continue;
            kept.insert(kept.end(), units[k].begin() + static_cast<std::ptrdiff_t>(nal.start),
                        units[k].begin() + static_cast<std::ptrdiff_t>(nal.end));
        }
        // One entry is added for each input unit even if nothing of it was kept, so index 10 here
        // is still picture 10 of the source stream.
        out.push_back(kept);
    }
    return out;
}

bool has_keyframe(const Bytes& unit, int codec) {
    return annex_b::contains_keyframe(codec, unit.data(), unit.size());
}

// Collects the frames a push delivers, keeping each as a CastFrame.
struct Collector {
    // A frame that cannot be wrapped is missing here but still has its entry in records, so the
    // two lists can differ in length.
    std::vector<CastFrame> frames;
    // Plain copies of the structs; no reference is taken for them here. What keeps a picture for
    // later reading is the wrapped frame in the list above.
    std::vector<RtcVideoFrame> records;
    int calls = 0;
    // Returned to the decoder from each callback. Zero lets the push go on; a test sets it to 1 to
    // ask for a stop.
    int answer = 0;

    // Static because the C interface takes a plain function pointer; the collector itself travels
    // through the context argument.
    static int callback(void* context, const RtcVideoFrame* frame) {
        auto* self = static_cast<Collector*>(context);
        ++self->calls;
        self->records.push_back(*frame);
        auto wrapped = wrap_decoded_frame(*frame);
        if (wrapped) self->frames.push_back(std::move(*wrapped));
        return self->answer;
    }
};

// Owns one decoder handle for the length of a scope. Copying is deleted because two owners would
// destroy the same handle twice. A codec that is refused leaves a null handle, which the
// destructor may still pass on.
struct Decoder {
    explicit Decoder(int codec) : handle(vl_video_decoder_create(codec)) {}
    ~Decoder() { vl_video_decoder_destroy(handle); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    int push(const Bytes& unit, Collector& collector, std::int64_t timestamp = 0) {
        return vl_video_decoder_push(handle, unit.data(), unit.size(), timestamp,
                                     Collector::callback, &collector);
    }
    // Open to the tests so that one can destroy the decoder early; it must then set this to null,
    // or the destructor would destroy the handle a second time.
    void* handle;
};

// The members follow the byte order in memory, so {0, 0, 255} is red. The fourth byte of a pixel
// is not looked at.
struct Bgra {
    std::uint8_t b, g, r;
};

// Does no range check: x and y must lie inside the picture. With a stride of 1280, pixel (80, 60)
// starts at 60 x 1280 + 80 x 4 = 77120.
Bgra pixel_at(const std::vector<std::uint8_t>& picture, std::uint32_t stride, int x, int y) {
    const std::size_t at = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
    return {picture[at], picture[at + 1], picture[at + 2]};
}

void expect_near(Bgra got, Bgra want, const std::string& where) {
    // Leaves room for lossy coding and rounding in the colour conversion, yet catches a wrong
    // range: limited range white has luma 235, and taken as full range it would stay near 235
    // instead of 255, a difference of 20.
    constexpr int tolerance = 10;
    EXPECT_NEAR(got.r, want.r, tolerance) << where << " red";
    EXPECT_NEAR(got.g, want.g, tolerance) << where << " green";
    EXPECT_NEAR(got.b, want.b, tolerance) << where << " blue";
}

// Pins the binary layout, because a reader of the table finds entries by offset. Past the first 8
// bytes come pointers of 8 bytes each, so offset 40 is slot 4, offset 56 is slot 6 and offset 160
// is slot 19. With 20 slots the size is 8 + 20 x 8 = 168. Moving or inserting an entry breaks
// these numbers.
TEST(CodecTable, LayoutAndEntries) {
    const CodecTable& t = codec_table();
    EXPECT_EQ(t.version, 1u);
    EXPECT_EQ(t.size, 168u);
    EXPECT_EQ(offsetof(CodecTable, vl_video_decoder_create), 40u);
    EXPECT_EQ(offsetof(CodecTable, vl_video_decoder_push), 56u);
    EXPECT_EQ(offsetof(CodecTable, vl_h264_hw_destroy), 160u);
    // Views the part after the first 8 bytes as an array of pointers, so a null entry is reported
    // by its slot number without naming each member.
    void* const* slots = reinterpret_cast<void* const*>(reinterpret_cast<const char*>(&t) + 8);
    for (int i = 0; i < VL_CODEC_TABLE_ENTRIES; ++i) EXPECT_NE(slots[i], nullptr) << i;
    EXPECT_EQ(t.vl_video_decoder_push, &vl_video_decoder_push);
    EXPECT_EQ(t.vl_hevc_decode, &vl_hevc_decode);
}

TEST(CodecTable, RegisteredWithTheBridge) {
    // A fatal check, since the two queries below would say nothing useful after a failed
    // registration.
    ASSERT_NO_THROW(register_codecs());
    EXPECT_EQ(vl_rtc_receiver_codecs(), 3);
    // x265 encodes H.265 here.
    EXPECT_EQ(vl_rtc_sender_codecs(), 3);
}

// The refusal value depends on the kind of call: null from a create, -1 from rates and encode, and
// 0 from the hardware question, which reads as "no". The destroy calls return nothing; getting
// past them without a crash is the check.
TEST(CodecTable, EncoderEntriesRefuseNullHandles) {
    EXPECT_EQ(vl_video_gpu_create(1, nullptr, 1280, 720, 30, 4000000), nullptr);
    EXPECT_EQ(vl_video_gpu_rates(nullptr, 30, 4000000), -1);
    EXPECT_EQ(vl_video_gpu_encode(nullptr, nullptr, 0, 0, nullptr, nullptr), -1);
    EXPECT_EQ(vl_hevc_encoder_hardware(nullptr), 0);
    EXPECT_EQ(vl_hevc_encoder_rates(nullptr, 30, 4000000), -1);
    EXPECT_EQ(vl_hevc_encode(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr),
              -1);
    EXPECT_EQ(vl_h264_hw_rates(nullptr, 30, 4000000), -1);
    EXPECT_EQ(
        vl_h264_hw_encode(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr), -1);
    vl_video_gpu_destroy(nullptr);
    vl_hevc_encoder_destroy(nullptr);
    vl_h264_hw_destroy(nullptr);
}

TEST(VideoDecoder, CreateAcceptsOnlyTheTwoCodecs) {
    // The neighbours of the valid range 1 to 2 are tried, along with a negative number and 264,
    // which someone might pass by mistaking the codec's name for its number.
    for (const int codec : {0, 3, -1, 264})
        EXPECT_EQ(vl_video_decoder_create(codec), nullptr) << codec;
    for (const int codec : {1, 2}) {
        void* decoder = vl_video_decoder_create(codec);
        EXPECT_NE(decoder, nullptr) << codec;
        EXPECT_FALSE(decoder_testing::is_hardware(decoder)) << "no GPU decoding here";
        vl_video_decoder_destroy(decoder);
    }
    vl_video_decoder_destroy(nullptr);
}

// Each call spoils one argument and leaves the others usable, so a -1 points to that argument. The
// count at the end shows that no refused push reached the callback.
TEST(VideoDecoder, RefusesBadArguments) {
    Decoder decoder(1);
    Collector collector;
    const Bytes unit = {0, 0, 0, 1, 0x09, 0x10};
    EXPECT_EQ(
        vl_video_decoder_push(decoder.handle, unit.data(), 0, 0, Collector::callback, &collector),
        -1);
    // One byte more than 4 MiB: 4 x 1024 x 1024 is 4194304.
    const Bytes huge(4194305, 0);
    EXPECT_EQ(decoder.push(huge, collector), -1);
    EXPECT_EQ(vl_video_decoder_push(nullptr, unit.data(), unit.size(), 0, Collector::callback,
                                    &collector),
              -1);
    EXPECT_EQ(vl_video_decoder_push(decoder.handle, nullptr, 6, 0, Collector::callback, &collector),
              -1);
    EXPECT_EQ(vl_video_decoder_push(decoder.handle, unit.data(), unit.size(), 0, nullptr, nullptr),
              -1);
    EXPECT_EQ(collector.calls, 0);
}

// Checks the count after every push and not just at the end, so a decoder that holds a picture
// back and delivers it one push later fails at the first unit. That would pass a check of the
// total alone if the rest were flushed.
TEST(VideoDecoder, OneFramePerAccessUnitFromTheFirstPush) {
    struct Case {
        int codec;
        std::filesystem::path path;
    };
    for (const Case& c : {Case{1, h264_fixture()}, Case{2, hevc_fixture()}}) {
        const auto units = testing::annex_b_access_units(read_bytes(c.path), c.codec);
        ASSERT_EQ(units.size(), 25u) << c.path;
        Decoder decoder(c.codec);
        ASSERT_NE(decoder.handle, nullptr);
        Collector collector;
        for (std::size_t k = 0; k < units.size(); ++k) {
            // Starts away from zero and grows by 40000 a unit, so the last of 25 units carries
            // 1960000. A timestamp that was dropped, or taken from a neighbouring unit, shows up
            // as a mismatch.
            const std::int64_t timestamp = 1000000 + static_cast<std::int64_t>(k) * 40000;
            ASSERT_EQ(decoder.push(units[k], collector, timestamp), 0) << c.codec << " unit " << k;
            ASSERT_EQ(collector.calls, static_cast<int>(k + 1)) << c.codec << " unit " << k;
            const RtcVideoFrame& record = collector.records.back();
            EXPECT_EQ(record.timestamp, timestamp);
            EXPECT_EQ(record.width, 320);
            EXPECT_EQ(record.height, 240);
            EXPECT_EQ(record.device, nullptr);
            EXPECT_EQ(record.texture, nullptr);
        }
        // Every kept frame still reads after the decoder is gone.
        vl_video_decoder_destroy(decoder.handle);
        // The scope's destructor destroys the handle again, and null makes that second call
        // harmless.
        decoder.handle = nullptr;
        std::vector<std::uint8_t> picture(320 * 240 * 4);
        EXPECT_TRUE(collector.frames.front().storage->read_bgra(picture.data(), 320 * 4));
        EXPECT_TRUE(collector.frames.back().storage->read_bgra(picture.data(), 320 * 4));
    }
}

// Each case encodes the same four colours with another matrix or range. Both the flags in the
// record and the converted pixels are checked: the flags show what was read from the stream, the
// pixels show that the conversion used it.
TEST(VideoDecoder, BgraProbesMatchKnownColours) {
    struct Case {
        std::string name;
        int codec;
        std::filesystem::path path;
        int bt709;
        int full_range;
    };
    const Case cases[] = {
        {"bt601 limited h264", 1,
         colour_fixture("quadrants_601.h264", "h264", "format=yuv420p", {}), 0, 0},
        {"bt709 limited h264", 1,
         colour_fixture(
             "quadrants_709.h264", "h264",
             "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
             {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"}),
         1, 0},
        {"bt601 full h264", 1,
         colour_fixture("quadrants_full.h264", "h264", "scale=out_range=pc,format=yuvj420p",
                        {"-color_range", "pc"}),
         0, 1},
        {"bt709 limited hevc", 2,
         colour_fixture(
             "quadrants_709.hevc", "hevc",
             "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
             {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"}),
         1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto units = testing::annex_b_access_units(read_bytes(c.path), c.codec);
        ASSERT_FALSE(units.empty());
        Decoder decoder(c.codec);
        Collector collector;
        ASSERT_EQ(decoder.push(units[0], collector), 0);
        ASSERT_EQ(collector.frames.size(), 1u);
        const RtcVideoFrame& record = collector.records[0];
        EXPECT_EQ(record.bt709, c.bt709);
        EXPECT_EQ(record.full_range, c.full_range);
        const std::uint32_t stride = 320 * 4;
        std::vector<std::uint8_t> picture(240 * stride, 0);
        ASSERT_TRUE(collector.frames[0].storage->read_bgra(picture.data(), stride));
        // The probes sit in the middle of the 160x120 quadrants, for example at 160 + 80 = 240
        // across and 60 down for green, far from the edges where subsampled chroma mixes two
        // colours.
        expect_near(pixel_at(picture, stride, 80, 60), {0, 0, 255}, "red");
        expect_near(pixel_at(picture, stride, 240, 60), {0, 255, 0}, "green");
        expect_near(pixel_at(picture, stride, 80, 180), {255, 0, 0}, "blue");
        expect_near(pixel_at(picture, stride, 240, 180), {255, 255, 255}, "white");
    }
}

TEST(VideoDecoder, ReadBgraChecksItsDestination) {
    const auto units = testing::annex_b_access_units(read_bytes(h264_fixture()), 1);
    Decoder decoder(1);
    Collector collector;
    ASSERT_EQ(decoder.push(units[0], collector), 0);
    ASSERT_EQ(collector.records.size(), 1u);
    const RtcVideoFrame& record = collector.records[0];
    // Each row has 1280 bytes of pixels and 16 bytes of padding. The buffer is filled with 0xEE so
    // that a write into the padding can be seen.
    const std::uint32_t stride = 320 * 4 + 16;
    std::vector<std::uint8_t> picture(240 * stride, 0xEE);
    // One byte short of a full row is enough for a refusal, because a row written with that stride
    // would run into the next one.
    EXPECT_EQ(record.read_bgra(record.handle, picture.data(), 320 * 4 - 1), -1);
    EXPECT_EQ(record.read_bgra(record.handle, nullptr, 320 * 4), -1);
    EXPECT_EQ(record.read_bgra(record.handle, picture.data(), stride), 0);
    EXPECT_EQ(picture[320 * 4], 0xEE) << "bytes between rows stay untouched";
    // The last byte of the whole buffer: 239 x 1296 + 1280 + 15 = 311039, in a buffer of 311040
    // bytes.
    EXPECT_EQ(picture[239 * stride + 320 * 4 + 15], 0xEE);
}

// A solid colour picture of the given size in one access unit.
std::filesystem::path solid_fixture(int codec, int width, int height) {
    // The size goes into the file name, together with an ending for the codec, so that each pair
    // of codec and size has its own fixture.
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::vector<std::string> args = {"-f", "lavfi", "-i", "color=c=0x2060C0:s=" + size + ":r=25",
                                     "-frames:v", "1", "-pix_fmt", "yuv420p"};
    if (codec == 2) {
        args.insert(args.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-x265-params",
                                 "log-level=error", "-bsf:v", "hevc_metadata=aud=insert", "-f",
                                 "hevc"});
    } else {
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bsf:v",
                                 "h264_metadata=aud=insert", "-f", "h264"});
    }
    return ffmpeg_fixture(fixture_dir(), "solid_zl_" + size + (codec == 2 ? ".hevc" : ".h264"), args);
}

// The picture size is the sender's choice: a read into a buffer of exactly
// height x width x 4 bytes must stay inside it for every width, including
// those the scaler's vector loops do not divide. The guard bytes behind the
// buffer show an overrun on their own, without a sanitizer.
TEST(VideoDecoder, ReadBgraStaysInsideAnExactlySizedBuffer) {
    struct Size {
        int width, height;
    };
    // The sides are even, as 4:2:0 chroma needs. Some widths leave a remainder for vector code:
    // 1366 pixels are 5464 bytes, which is 170 blocks of 32 bytes and 24 bytes more.
    const Size sizes[] = {{24, 24},   {16, 16},    {34, 18},     {320, 240},  {1918, 1080},
                          {1920, 1080}, {1280, 720}, {1366, 768}, {4096, 2160}};
    constexpr std::size_t guard = 4096;
    constexpr std::uint8_t mark = 0xA5;
    for (const int codec : {1, 2}) {
        for (const Size& s : sizes) {
            const std::string where = std::string(codec == 1 ? "h264 " : "hevc ") +
                                      std::to_string(s.width) + "x" + std::to_string(s.height);
            SCOPED_TRACE(where);
            const auto units = testing::annex_b_access_units(
                read_bytes(solid_fixture(codec, s.width, s.height)), codec);
            ASSERT_EQ(units.size(), 1u);
            // Kept with its own reference: sides above the cast frame's
            // limit are not wrapped by the collector.
            struct Kept {
                RtcVideoFrame record{};
                int calls = 0;
                ~Kept() {
                    // Gives back the reference taken in the callback. The test is null when no
                    // frame arrived, as after a failed push. The decoder is declared later and so
                    // is destroyed first, which means this release runs on a frame that has
                    // outlived its decoder.
                    if (record.release != nullptr) record.release(record.handle);
                }
                static int callback(void* context, const RtcVideoFrame* frame) {
                    auto* self = static_cast<Kept*>(context);
                    // A second frame is refused before anything is stored; overwriting the record
                    // would lose the handle whose reference still has to be released.
                    if (self->calls++ > 0) return 1;
                    self->record = *frame;
                    // The copied struct does not hold the picture by itself, so the reference has
                    // to be taken before the callback returns.
                    frame->addref(frame->handle);
                    return 0;
                }
            } kept;
            Decoder decoder(codec);
            ASSERT_EQ(vl_video_decoder_push(decoder.handle, units[0].data(), units[0].size(), 0,
                                            Kept::callback, &kept),
                      0);
            ASSERT_EQ(kept.calls, 1);
            const RtcVideoFrame& record = kept.record;
            ASSERT_EQ(record.width, s.width);
            ASSERT_EQ(record.height, s.height);
            const std::uint32_t stride = static_cast<std::uint32_t>(s.width) * 4;
            const std::size_t exact = static_cast<std::size_t>(stride) * s.height;
            std::vector<std::uint8_t> picture(exact + guard, mark);
            ASSERT_EQ(record.read_bgra(record.handle, picture.data(), stride), 0);
            std::size_t overrun = 0;
            for (std::size_t k = exact; k < picture.size(); ++k) {
                // Ends up as the distance to the last changed guard byte, not the number of
                // changed bytes: if the furthest one is at exact + 15, the result is 16.
                if (picture[k] != mark) overrun = k - exact + 1;
            }
            EXPECT_EQ(overrun, 0u) << "bytes written behind the picture";
            // Every row is there up to its last pixel: the colour of the
            // corners and of the last column.
            const Bgra colour{0xC0, 0x60, 0x20};
            expect_near(pixel_at(picture, stride, 0, 0), colour, where + " first pixel");
            // Samples about 16 rows instead of all of them: 1080 rows give a step of 67, and 2160
            // rows a step of 135. The lower bound of 1 keeps the loop moving for heights under 16.
            // The last row can fall between steps, so it is checked separately below.
            for (int row = 0; row < s.height; row += std::max(1, s.height / 16)) {
                expect_near(pixel_at(picture, stride, s.width - 1, row), colour,
                            where + " last column, row " + std::to_string(row));
            }
            expect_near(pixel_at(picture, stride, s.width - 1, s.height - 1), colour,
                        where + " last pixel");
        }
    }
}

// Replaces the scaler with one that writes nothing and reports one row fewer than asked, 239 for a
// height of 240. The caller has to compare the row count, since a check for negative results would
// let this pass.
int short_scale(SwsContext*, const std::uint8_t* const[], const int[], int, int slice_height,
                std::uint8_t* const[], const int[]) {
    return slice_height - 1;
}

TEST(VideoDecoder, APartlyConvertedPictureIsAFailure) {
    const auto units = testing::annex_b_access_units(read_bytes(h264_fixture()), 1);
    Decoder decoder(1);
    Collector collector;
    ASSERT_EQ(decoder.push(units[0], collector), 0);
    ASSERT_EQ(collector.frames.size(), 1u);
    std::vector<std::uint8_t> picture(320 * 240 * 4);
    // Swapped after the push so that just the read is affected. The result is kept in a variable
    // and the old function put back before any check, and the last read shows that one failure
    // does not spoil the frame.
    const auto previous = decoder_testing::replace_scale_function(short_scale);
    const bool short_read = collector.frames[0].storage->read_bgra(picture.data(), 320 * 4);
    decoder_testing::replace_scale_function(previous);
    EXPECT_FALSE(short_read);
    EXPECT_TRUE(collector.frames[0].storage->read_bgra(picture.data(), 320 * 4));
}

// 4098 is the next even width after 4096, and 4:2:0 pictures need even sides. The width of 4096
// itself is accepted in the exact buffer test, so the two together fix the limit.
TEST(VideoDecoder, RejectsPicturesWiderThan4096) {
    const auto path =
        ffmpeg_fixture(fixture_dir(), "wide_4098x2160.h264",
                       {"-f", "lavfi", "-i", "color=c=gray:s=4098x2160:r=25", "-frames:v", "1",
                        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                        "zerolatency", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264"});
    const auto units = testing::annex_b_access_units(read_bytes(path), 1);
    ASSERT_EQ(units.size(), 1u);
    Decoder decoder(1);
    Collector collector;
    EXPECT_EQ(decoder.push(units[0], collector), -1);
    EXPECT_EQ(collector.calls, 0);
}

TEST(VideoDecoder, ACallbackAskingToStopEndsThePush) {
    const auto units = testing::annex_b_access_units(read_bytes(h264_fixture()), 1);
    Decoder decoder(1);
    Collector collector;
    collector.answer = 1;
    EXPECT_EQ(decoder.push(units[0], collector), -1);
    EXPECT_EQ(collector.calls, 1);
    collector.answer = 0;
    // The second unit is a delta picture that builds on the first, so decoding it shows that the
    // reference picture survived the stopped push.
    EXPECT_EQ(decoder.push(units[1], collector), 0) << "the decoder itself is unharmed";
    EXPECT_EQ(collector.calls, 2);
}

// Follows a decoder through the loss of its hardware: two good pushes, a failing third, a wait in
// software through the delta pictures, and recovery at the next keyframe. A push returns 1 while
// it has no picture to give but the decoder can go on, unlike the -1 of a refusal.
TEST(VideoDecoder, HardwareFailureFallsBackAndWaitsForAKeyframe) {
    const auto units =
        parameter_sets_only_first(testing::annex_b_access_units(read_bytes(h264_fixture()), 1), 1);
    ASSERT_EQ(units.size(), 25u);
    ASSERT_TRUE(has_keyframe(units[10], 1));
    // Makes sure the premise holds: if unit 10 still had its own parameter sets, the recovery
    // below would succeed without the stored ones and prove nothing.
    for (const auto& nal : annex_b::split_units(units[10].data(), units[10].size())) {
        ASSERT_LT(annex_b::parameter_set_slot(1, annex_b::unit_type(1, units[10][nal.header])), 0);
    }

    // Has to come before the decoder is created, since it affects the next open. With 2, the
    // pushes of units 0 and 1 deliver frames and the third one fails.
    decoder_testing::simulate_next_hardware_open(2);
    Decoder decoder(1);
    ASSERT_NE(decoder.handle, nullptr);
    ASSERT_TRUE(decoder_testing::is_hardware(decoder.handle));
    Collector collector;
    EXPECT_EQ(decoder.push(units[0], collector), 0);
    EXPECT_EQ(decoder.push(units[1], collector), 0);
    EXPECT_EQ(collector.calls, 2);

    ::testing::internal::CaptureStderr();
    ::setenv("VL_CAST_PROFILE", "1", 1);
    EXPECT_EQ(decoder.push(units[2], collector), 1) << "the lost hardware decoder";
    EXPECT_FALSE(decoder_testing::is_hardware(decoder.handle));
    EXPECT_TRUE(decoder_testing::awaiting_keyframe(decoder.handle));
    // Units 3 to 9 depend on pictures the new software decoder has never seen, so they are passed
    // over without a callback and the count stays at 2.
    for (std::size_t k = 3; k < 10; ++k) {
        EXPECT_EQ(decoder.push(units[k], collector), 1) << "delta unit " << k;
    }
    // The header byte 0x65 has the type bits of an IDR slice (0x65 & 0x1F is 5), so the type alone
    // would end the wait too early.
    const Bytes tiny = {0, 0, 1, 0x65};
    EXPECT_EQ(decoder.push(tiny, collector), 1) << "four bytes never hold a keyframe";
    EXPECT_EQ(collector.calls, 2);

    // Unit 10 is an IDR without parameter sets: the stored ones go in front.
    EXPECT_EQ(decoder.push(units[10], collector), 0);
    EXPECT_EQ(collector.calls, 3);
    EXPECT_FALSE(decoder_testing::awaiting_keyframe(decoder.handle));
    // A delta picture right after the keyframe shows that normal decoding has resumed and that the
    // stored sets are not needed again.
    EXPECT_EQ(decoder.push(units[11], collector), 0);
    EXPECT_EQ(collector.calls, 4);
    ::unsetenv("VL_CAST_PROFILE");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[cast-decoder] hardware failure, software fallback awaiting keyframe\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[cast-decoder] h264 backend=yuv420p size=320x240\n"), std::string::npos)
        << "the first frame after the reopen is logged again: " << log;

    // Without the stored sets the same IDR does not decode.
    Decoder fresh(1);
    Collector none;
    // The return value is left aside; what counts is that no frame comes out. This is the control
    // for the recovery above.
    fresh.push(units[10], none);
    EXPECT_EQ(none.calls, 0);
}

TEST(VideoDecoder, ProfileLineOncePerOpen) {
    // The fixture is prepared before standard error is captured, so nothing printed while making
    // it can end up in the exact comparison at the end.
    const auto units = testing::annex_b_access_units(read_bytes(hevc_fixture()), 2);
    ::testing::internal::CaptureStderr();
    ::setenv("VL_CAST_PROFILE", "1", 1);
    {
        Decoder decoder(2);
        Collector collector;
        // Three pushes with one expected line: the line belongs to the first frame after an open,
        // not to each frame.
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(decoder.push(units[k], collector), 0);
    }
    ::unsetenv("VL_CAST_PROFILE");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[cast-decoder] hevc backend=yuv420p size=320x240\n");
}

// Receives the plane callback of the separate HEVC decoder and keeps the values of the latest
// call. This callback returns nothing, so it has no way to stop a decode as the frame callback
// does.
struct Planes {
    int calls = 0;
    int width = 0;
    int height = 0;
    int y_stride = 0;
    int u_stride = 0;
    int v_stride = 0;
    std::int64_t timestamp = 0;
    std::uint8_t y_sample = 0;

    static void callback(void* context, const std::uint8_t* y, int y_stride, const std::uint8_t* u,
                         int u_stride, const std::uint8_t* v, int v_stride, int width, int height,
                         std::int64_t timestamp) {
        auto* self = static_cast<Planes*>(context);
        ++self->calls;
        self->width = width;
        self->height = height;
        self->y_stride = y_stride;
        self->u_stride = u_stride;
        self->v_stride = v_stride;
        self->timestamp = timestamp;
        if (y != nullptr && u != nullptr && v != nullptr) {
            // Reads the bottom right luma sample, at 239 x y_stride + 319 for a 320x240 picture,
            // so the plane has to be readable to its far end during the callback.
            self->y_sample = y[static_cast<std::size_t>(height - 1) * y_stride + width - 1];
        }
    }
};

TEST(HevcDecoder, DeliversYuv420pPlanes) {
    const auto units = testing::annex_b_access_units(read_bytes(hevc_fixture()), 2);
    void* decoder = vl_hevc_create();
    ASSERT_NE(decoder, nullptr);
    Planes planes;
    for (std::size_t k = 0; k < units.size(); ++k) {
        const std::int64_t timestamp = static_cast<std::int64_t>(k) * 3600;
        ASSERT_EQ(vl_hevc_decode(decoder, units[k].data(), units[k].size(), timestamp,
                                 Planes::callback, &planes),
                  0)
            << k;
        EXPECT_EQ(planes.timestamp, timestamp);
    }
    EXPECT_EQ(planes.calls, static_cast<int>(units.size()));
    EXPECT_EQ(planes.width, 320);
    EXPECT_EQ(planes.height, 240);
    // Rows may be padded, so the strides have a lower bound and no exact value. The chroma planes
    // of 4:2:0 are half as wide, hence 160.
    EXPECT_GE(planes.y_stride, 320);
    EXPECT_GE(planes.u_stride, 160);
    EXPECT_GE(planes.v_stride, 160);

    // The refusals are tried on a decoder that has just worked, with one argument spoiled at a
    // time: empty data, one byte over 4 MiB, no callback and no handle.
    EXPECT_EQ(vl_hevc_decode(decoder, units[0].data(), 0, 0, Planes::callback, &planes), -1);
    const Bytes huge(4194305, 0);
    EXPECT_EQ(vl_hevc_decode(decoder, huge.data(), huge.size(), 0, Planes::callback, &planes), -1);
    EXPECT_EQ(vl_hevc_decode(decoder, units[0].data(), units[0].size(), 0, nullptr, nullptr), -1);
    EXPECT_EQ(
        vl_hevc_decode(nullptr, units[0].data(), units[0].size(), 0, Planes::callback, &planes),
        -1);
    vl_hevc_destroy(decoder);
    vl_hevc_destroy(nullptr);
}

// Says yes to everything, so any false answer while it is installed comes from the checks made
// around the probe and not from the probe.
bool every_gpu(int, int, int) { return true; }

TEST(HardwareDecodeProbe, FalseHereAndInjectable) {
    EXPECT_FALSE(d3d11va_can_decode(1, 1920, 1080));
    EXPECT_FALSE(d3d11va_can_decode(2, 1920, 1080));
    const auto previous = replace_hardware_decode_probe(every_gpu);
    EXPECT_TRUE(d3d11va_can_decode(1, 1920, 1080));
    // 4096 is still accepted on both sides, while 4097 and a height of 0 are refused below even
    // though the probe would agree.
    EXPECT_TRUE(d3d11va_can_decode(2, 4096, 4096));
    EXPECT_FALSE(d3d11va_can_decode(3, 1920, 1080));
    EXPECT_FALSE(d3d11va_can_decode(1, 4097, 1080));
    EXPECT_FALSE(d3d11va_can_decode(1, 1920, 0));
    ::setenv("VL_DISABLE_D3D11VA", "", 1);
    EXPECT_FALSE(d3d11va_can_decode(1, 1920, 1080)) << "the variable counts when set at all";
    ::unsetenv("VL_DISABLE_D3D11VA");
    // The old probe goes back in before the last check, which confirms that the answer is false
    // again and that later tests see the normal state.
    replace_hardware_decode_probe(previous);
    EXPECT_FALSE(d3d11va_can_decode(1, 1920, 1080));
}

}  // namespace
}  // namespace velvane
