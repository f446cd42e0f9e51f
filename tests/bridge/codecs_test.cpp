/*
 * Checks how the bridge finds its codec plug-in, how long the plug-in stays loaded, and how
 * decoding and the codec masks behave on top of it. Loading and GStreamer failures are observed in
 * a child process, which starts with its own environment and no bridge loaded. The decoder tests
 * run in this process, feeding one ffmpeg-made keyframe through a wrapper that holds either the
 * real plug-in or a copy of the test table. The test table's switches and live-frame count are
 * shared by the whole process, so a test that changes a switch puts it back.
 */
#include "bridge/codecs.hpp"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "bridge/decoder_wrapper.hpp"
#include "bridge/frames.hpp"
#include "tests/bridge/test_codecs.hpp"
#include "tests/support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velvane::bridge;
using velvane::testing::TempDir;

// Without VL_BUILD_DIR the tests must be started from the build directory, since the plug-in,
// bridge and probe paths all hang off this one.
fs::path build_dir() {
    const char* build = std::getenv("VL_BUILD_DIR");
    return build ? fs::path(build) : fs::current_path();
}

fs::path plugin_path() { return build_dir() / "tests/bridge/plugin/libvl_hevc.so"; }
fs::path bridge_path() { return build_dir() / "bridge/libvl_webrtc.so"; }

// Returns "mask " plus a single digit, or the whole output when no mask was printed, so that a
// failed comparison shows the probe's error.
std::string probe(const fs::path& library, const std::string& library_path) {
    velvane::testing::ProcessOptions options;
    options.argv = {(build_dir() / "tests/bridge/bridge_codecs_probe").string(), library.string()};
    // An empty path leaves the variable unset by this call instead of setting it to an empty
    // value.
    if (!library_path.empty()) options.env["LD_LIBRARY_PATH"] = library_path;
    // The probe never unloads the bridge; FFmpeg's one-time allocations in
    // the unloaded plug-in would read as leaks.
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";
    velvane::testing::Process process(options);
    EXPECT_EQ(process.wait_for_exit(std::chrono::seconds(30)), 0);
    const std::string out = process.output();
    const auto at = out.find("mask ");
    return at == std::string::npos ? out : out.substr(at, 6);
}

TEST(BridgeCodecs, PluginIsFoundOnlyBesideTheLibrary) {
    TempDir beside;
    fs::copy_file(bridge_path(), beside / "libvl_webrtc.so");
    fs::copy_file(plugin_path(), beside / "libvl_hevc.so");
    // The mask is a sum of bits: 1 for H.264 and 2 for H.265, so 3 means the plug-in was loaded
    // and 1 that it was not.
    EXPECT_EQ(probe(beside / "libvl_webrtc.so", ""), "mask 3");

    // The plug-in only on the library search path is not loaded.
    TempDir alone;
    fs::copy_file(bridge_path(), alone / "libvl_webrtc.so");
    EXPECT_EQ(probe(alone / "libvl_webrtc.so", plugin_path().parent_path().string()), "mask 1");
}

// A machine without the WebRTC plug-ins: GStreamer finds no elements at all.
TEST(BridgeCodecs, MissingElementsFailCreationCleanly) {
    TempDir empty;
    velvane::testing::ProcessOptions options;
    options.argv = {(build_dir() / "tests/bridge/bridge_codecs_probe").string(),
                    bridge_path().string(), "create"};
    options.env["GST_PLUGIN_SYSTEM_PATH_1_0"] = (empty / "none").string();
    options.env["GST_PLUGIN_PATH_1_0"] = (empty / "none").string();
    // A fresh registry file is needed as well as the empty paths: a cached registry could still
    // list the machine's elements.
    options.env["GST_REGISTRY_1_0"] = (empty / "registry.bin").string();
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";
    velvane::testing::Process process(options);
    EXPECT_EQ(process.wait_for_exit(std::chrono::seconds(30)), 0);
    // The probe exits with 0 even when creation fails, so the printed result and error text are
    // what prove the failure.
    EXPECT_NE(process.output().find("create -1 PeerConnectionFactory creation failed"),
              std::string::npos)
        << process.output();
}

TEST(BridgeCodecs, RelativeOrEmptyDirectoriesAreNotSearched) {
    for (const char* directory : {"", "plugin/", "tests/bridge/plugin"}) {
        // The holder itself is never null here; a plug-in that was not loaded shows as a null
        // module and no decoder.
        const CodecHolder codecs = load_codec_plugin(directory);
        EXPECT_EQ(codecs->module, nullptr) << directory;
        EXPECT_FALSE(codecs->has_decoder()) << directory;
    }
}

// One H.264 access unit (an IDR with its parameter sets) made by ffmpeg.
std::vector<std::uint8_t> red_keyframe(const TempDir& dir) {
    const auto file = dir / "red.h264";
    const auto result = velvane::testing::run_command(
        {"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:s=160x120:d=1",
         "-frames:v", "1", "-c:v", "libx264", "-profile:v", "baseline", "-tune", "zerolatency",
         "-pix_fmt", "yuv420p", "-f", "h264",
         file.string()});
    EXPECT_EQ(result.status, 0) << result.output;
    const std::string bytes = velvane::testing::read_file(file);
    return {bytes.begin(), bytes.end()};
}

TEST(BridgeCodecs, FrameFromThePluginKeepsItLoadedUntilItsLastRelease) {
    TempDir dir;
    const auto unit = red_keyframe(dir);
    fs::copy_file(plugin_path(), dir / "libvl_hevc.so");
    const std::string plugin = (dir / "libvl_hevc.so").string();

    // Declared outside the block so that it outlives the wrapper, the holder and the decoded
    // frame.
    RtcVideoFrame record{};
    {
        CodecHolder codecs = load_codec_plugin(dir.path().string() + "/");
        ASSERT_NE(codecs->module, nullptr);
        ASSERT_TRUE(codecs->has_decoder());
        GpuDecoderWrapper wrapper(codecs, 1);
        std::shared_ptr<const TextureFrameBuffer> decoded;
        wrapper.register_decode_complete_callback(
            [&](std::shared_ptr<const TextureFrameBuffer> frame) { decoded = std::move(frame); });
        ASSERT_TRUE(wrapper.configure());
        EXPECT_EQ(wrapper.decode(unit.data(), unit.size(), 1000), GpuDecoderWrapper::kOk);
        // The callback has to run inside decode(): nothing waits between the call and this check.
        ASSERT_TRUE(decoded) << "the plug-in decoded nothing";
        EXPECT_STREQ(wrapper.implementation_name(), "FFmpeg software");
        fill_frame_record(record, decoded, 42);
    }
    // Only the handed-out record holds the plug-in now.
    void* still = ::dlopen(plugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD only finds a library that is already loaded, but success adds a reference.
    // Without the dlclose the plug-in would stay loaded and the last check of this test would
    // fail.
    ASSERT_NE(still, nullptr) << "the plug-in was unloaded under a live frame";
    ::dlclose(still);
    EXPECT_EQ(record.width, 160);
    EXPECT_EQ(record.device, nullptr);
    std::vector<std::uint8_t> pixels(160 * 120 * 4);
    ASSERT_EQ(record.read_bgra(record.handle, pixels.data(), 160 * 4), 0);
    // Pixels are in B, G, R, A order, so index 2 is the first pixel's red and index 1 its green.
    // The bounds leave room for the lossy encoding.
    EXPECT_GT(pixels[2], 200);  // red
    EXPECT_LT(pixels[1], 60);
    record.release(record.handle);
    // Null here means the release dropped the last reference and the plug-in was unloaded.
    EXPECT_EQ(::dlopen(plugin.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// Copies the test table into a holder without installing it for the process, so the built-in masks
// stay as they are.
CodecHolder test_table() {
    auto codecs = std::make_shared<LoadedCodecTable>();
    codecs->table = *test_codec_table();
    return codecs;
}

TEST(BridgeCodecs, DecoderWrapperResults) {
    TempDir dir;
    const auto unit = red_keyframe(dir);
    GpuDecoderWrapper wrapper(test_table(), 1);
    int frames = 0;
    // No decoder and no sink yet.
    EXPECT_EQ(wrapper.decode(unit.data(), unit.size(), 0), GpuDecoderWrapper::kUninitialized);
    ASSERT_TRUE(wrapper.configure());
    // A configured decoder still refuses input until a callback is registered.
    EXPECT_EQ(wrapper.decode(unit.data(), unit.size(), 0), GpuDecoderWrapper::kUninitialized);
    wrapper.register_decode_complete_callback(
        [&](std::shared_ptr<const TextureFrameBuffer>) { ++frames; });
    // A host result of 1 (waiting for a keyframe) is an error.
    test_codecs_drop_next(1);
    // The drop applies to one decode only, so the same keyframe succeeds on the next call.
    EXPECT_EQ(wrapper.decode(unit.data(), unit.size(), 0), GpuDecoderWrapper::kError);
    EXPECT_EQ(wrapper.decode(unit.data(), unit.size(), 0), GpuDecoderWrapper::kOk);
    EXPECT_EQ(frames, 1);
    wrapper.release();
    EXPECT_EQ(wrapper.decode(unit.data(), unit.size(), 0), GpuDecoderWrapper::kUninitialized);
    EXPECT_EQ(test_codecs_live_frames(), 0);
}

TEST(BridgeCodecs, TextureBufferConvertsThroughTheHostReadBack) {
    TempDir dir;
    const auto unit = red_keyframe(dir);
    GpuDecoderWrapper wrapper(test_table(), 1);
    std::shared_ptr<const TextureFrameBuffer> decoded;
    wrapper.register_decode_complete_callback(
        [&](std::shared_ptr<const TextureFrameBuffer> frame) { decoded = std::move(frame); });
    ASSERT_TRUE(wrapper.configure());
    ASSERT_EQ(wrapper.decode(unit.data(), unit.size(), 0), GpuDecoderWrapper::kOk);
    ASSERT_TRUE(decoded);
    const auto i420 = decoded->to_i420();
    // 19200 luma bytes plus two chroma planes of 4800 each: 28800.
    ASSERT_EQ(i420.size(), 160u * 120u * 3u / 2u);
    EXPECT_NEAR(i420[0], 81, 12);  // BT.601 luma of red
    test_codecs_fail_read_bgra(1);
    // A failed read-back gives an empty picture, not a partly filled one.
    EXPECT_TRUE(decoded->to_i420().empty());
    test_codecs_fail_read_bgra(0);
    decoded.reset();
    // The wrapper is still alive at this point, so the count also shows that it keeps no frame of
    // its own.
    EXPECT_EQ(test_codecs_live_frames(), 0);
}

TEST(BridgeCodecs, InstalledTableDecidesTheMasks) {
    // Must run before any table is installed in this process. The install below is not undone, so
    // a later test would see the test table's masks.
    EXPECT_EQ(receiver_codec_mask(), 1);
    ASSERT_TRUE(install_codec_table(test_codec_table()));
    EXPECT_EQ(receiver_codec_mask(), 3);
    EXPECT_EQ(sender_codec_mask(), 1);  // the table has no H.265 encoder
    // The switch is flipped after the install, which shows that the mask is worked out on each
    // call and not stored at install time.
    test_codecs_enable_hevc(0);
    EXPECT_EQ(receiver_codec_mask(), 1);
    test_codecs_enable_hevc(1);
}

}  // namespace
