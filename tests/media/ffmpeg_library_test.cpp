/*
 * Checks that FFmpeg is opened at run time on first use and that calls made through the loader's
 * forwarding functions reach the real libraries. The first case inspects the process before
 * anything has asked for FFmpeg, so it depends on running ahead of the others. Later cases use the
 * forwarders for codecs, a frame, a scaler and x265, and the last one asks for symbols that cannot
 * be resolved.
 */
#include "media/ffmpeg_library.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

// This binary does not link FFmpeg: what is loaded is what the loader opened.
namespace {

namespace ff = velvane::ffmpeg_library;
namespace av = velvane::lazy_av;

// RTLD_NOLOAD makes dlopen return a handle only for a library already in the process, so asking
// does not load it. A successful call still takes a reference, which dlclose gives back.
bool loaded(const char* soname) {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

// The major version comes from the headers this test is compiled with; a major of 60 gives
// "libavcodec.so.60".
const std::string avcodec_soname = "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR);

// Declared first so it runs before any other case has opened FFmpeg.
TEST(FfmpegLibrary, NothingIsLoadedUntilFirstUse) {
    ASSERT_FALSE(loaded(avcodec_soname.c_str())) << "FFmpeg was loaded with the program";
    ASSERT_TRUE(ff::available());
    EXPECT_TRUE(loaded(avcodec_soname.c_str()));
    EXPECT_TRUE(ff::swresample_available());
    EXPECT_TRUE(ff::swscale_available());
}

TEST(FfmpegLibrary, ForwardersReachTheDecodersAndEncodersTheProgramUses) {
    struct Case {
        AVCodecID id;
        const char* name;
    };
    const Case decoders[] = {{AV_CODEC_ID_H264, "h264"},
                             {AV_CODEC_ID_HEVC, "hevc"},
                             {AV_CODEC_ID_AAC, "aac"},
                             {AV_CODEC_ID_ALAC, "alac"},
                             {AV_CODEC_ID_PCM_S16LE, "pcm_s16le"}};
    for (const Case& c : decoders) {
        const AVCodec* codec = av::avcodec_find_decoder(c.id);
        ASSERT_NE(codec, nullptr) << c.name;
        EXPECT_STREQ(codec->name, c.name);
    }
    EXPECT_NE(av::avcodec_find_encoder_by_name("libx264"), nullptr);
    EXPECT_EQ(av::avcodec_find_encoder_by_name("no-such-encoder"), nullptr);
}

TEST(FfmpegLibrary, AFrameAndAScalerMadeThroughTheLoaderWork) {
    AVFrame* frame = av::av_frame_alloc();
    ASSERT_NE(frame, nullptr);
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 64;
    frame->height = 48;
    ASSERT_EQ(av::av_frame_get_buffer(frame, 0), 0);
    EXPECT_STREQ(av::av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format)), "yuv420p");
    SwsContext* scaler =
        av::sws_getCachedContext(nullptr, 64, 48, AV_PIX_FMT_YUV420P, 64, 48, AV_PIX_FMT_BGRA,
                                 SWS_BILINEAR, nullptr, nullptr, nullptr);
    EXPECT_NE(scaler, nullptr);
    av::sws_freeContext(scaler);
    av::av_frame_free(&frame);
    // av_frame_free takes the address of the pointer and nulls it after freeing the frame and its
    // buffers.
    EXPECT_EQ(frame, nullptr);
}

TEST(FfmpegLibrary, X265IsFoundForItsOwnDepthOnly) {
    EXPECT_NE(av::x265_api_get(8), nullptr);
    // A depth x265 has no build for: null, as from x265 itself.
    EXPECT_EQ(av::x265_api_get(7), nullptr);
}

TEST(FfmpegLibrary, AMissingLibraryOrFunctionThrowsItsMessage) {
    using Alloc = AVFrame* (*)();
    struct Case {
        void* library;
        const char* name;
    };
    // The first entry has no library handle, the second a real handle but a name it does not
    // export. Both must end in the message the caller passed in.
    const Case cases[] = {{nullptr, "av_frame_alloc"}, {ff::avcodec(), "av_no_such_function"}};
    for (const Case& c : cases) {
        try {
            (void)ff::symbol<Alloc>(c.library, c.name, "FFmpeg unavailable");
            ADD_FAILURE() << c.name << " was found";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "FFmpeg unavailable") << c.name;
        }
    }
}

}  // namespace
