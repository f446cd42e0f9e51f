#include "cast/codec_table.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "cast/cast_types.hpp"

extern "C" {
#include <libavcodec/version.h>
}
#include <x265.h>

// The program's start-up path (the cast receiver made, the codec table
// registered with the bridge) before the window shows must not load FFmpeg
// or x265; the first decoder does. This binary links neither.
namespace {

#define VL_STRING_(x) #x
#define VL_STRING(x) VL_STRING_(x)
const std::string avcodec = "libavcodec.so." VL_STRING(LIBAVCODEC_VERSION_MAJOR);
const std::string x265 = "libx265.so." VL_STRING(X265_BUILD);

bool loaded(const std::string& soname) {
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

TEST(CodecsOnFirstUse, TheReceiverAndItsTableLoadNoCodecUntilTheFirstDecoder) {
    ASSERT_FALSE(loaded(avcodec));
    ASSERT_FALSE(loaded(x265));
    auto receiver = velvane::make_cast_receiver([] {});
    ASSERT_NE(receiver, nullptr);
    (void)velvane::codec_table();
    EXPECT_FALSE(loaded(avcodec)) << "the codec registration loaded FFmpeg";
    EXPECT_FALSE(loaded(x265)) << "the codec registration loaded x265";

    void* decoder = velvane::vl_video_decoder_create(1);
    ASSERT_NE(decoder, nullptr);
    EXPECT_TRUE(loaded(avcodec));
    velvane::vl_video_decoder_destroy(decoder);
    EXPECT_EQ(velvane::vl_hevc_encoder_available(), 1);
    EXPECT_TRUE(loaded(x265));
    receiver.reset();
}

}  // namespace
