#pragma once
// FFmpeg (libavcodec with libavutil, libswresample, libswscale) and libx265 loaded when a
// codec is first needed, not when the program or the WebRTC bridge is
// loaded: together they pull some sixty libraries into the process. Callers
// use the forwarders of namespace velvane::lazy_av, which carry the names and
// signatures of FFmpeg's headers (and x265_api_get for <x265.h>); the
// headers themselves are still included for their types and macros.
//
// Each binary (the program, libvl_webrtc) gets its own copy of the loader
// (the inline functions are hidden in the bridge), opening the same
// libraries once per process.
//
// Threads: any; each library is opened once (thread-safe static), each
// function looked up once per signature.
// Errors: a caller checks available() (or swresample_available(),
// swscale_available()) at its
// entry point and takes its own failure path when it is false. A forwarder
// called anyway throws std::runtime_error "FFmpeg unavailable"; once
// available() is true every later function is found (the libraries stay
// loaded until exit). x265_api_get returns null when libx265 is missing, as
// it does for an unsupported bit depth.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}
#include <x265.h>

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

namespace velvane {
namespace ffmpeg_library {

#define VL_AV_SONAME_(name, major) name ".so." #major
#define VL_AV_SONAME(name, major) VL_AV_SONAME_(name, major)

// libavcodec's handle also finds libavutil's functions (its dependency).
inline void* avcodec() {
    static void* const library =
        ::dlopen(VL_AV_SONAME("libavcodec", LIBAVCODEC_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
    return library;
}

inline void* swresample() {
    static void* const library =
        ::dlopen(VL_AV_SONAME("libswresample", LIBSWRESAMPLE_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
    return library;
}

inline void* swscale() {
    static void* const library =
        ::dlopen(VL_AV_SONAME("libswscale", LIBSWSCALE_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
    return library;
}

inline void* x265() {
    static void* const library =
        ::dlopen(VL_AV_SONAME("libx265", X265_BUILD), RTLD_NOW | RTLD_LOCAL);
    return library;
}

#undef VL_AV_SONAME
#undef VL_AV_SONAME_

inline bool available() { return avcodec() != nullptr; }
inline bool swresample_available() { return available() && swresample() != nullptr; }
inline bool swscale_available() { return available() && swscale() != nullptr; }

template <class Function>
Function symbol(void* library, const char* name, const char* what) {
    void* found = library ? ::dlsym(library, name) : nullptr;
    if (!found) throw std::runtime_error(what);
    Function function;
    static_assert(sizeof function == sizeof found);
    std::memcpy(&function, &found, sizeof function);
    return function;
}

}  // namespace ffmpeg_library

namespace lazy_av {

#define VL_AV_FORWARD(library, name)                                            \
    template <class... Arguments>                                               \
    auto name(Arguments... arguments) {                                         \
        static const auto function = ffmpeg_library::symbol<decltype(&::name)>( \
            ffmpeg_library::library(), #name, "FFmpeg unavailable");            \
        return function(arguments...);                                          \
    }

// libavcodec
VL_AV_FORWARD(avcodec, avcodec_alloc_context3)
VL_AV_FORWARD(avcodec, avcodec_find_decoder)
VL_AV_FORWARD(avcodec, avcodec_find_encoder_by_name)
VL_AV_FORWARD(avcodec, avcodec_free_context)
VL_AV_FORWARD(avcodec, avcodec_open2)
VL_AV_FORWARD(avcodec, avcodec_receive_frame)
VL_AV_FORWARD(avcodec, avcodec_receive_packet)
VL_AV_FORWARD(avcodec, avcodec_send_frame)
VL_AV_FORWARD(avcodec, avcodec_send_packet)
VL_AV_FORWARD(avcodec, av_new_packet)
VL_AV_FORWARD(avcodec, av_packet_alloc)
VL_AV_FORWARD(avcodec, av_packet_free)
VL_AV_FORWARD(avcodec, av_packet_unref)

// libavutil, found through libavcodec
VL_AV_FORWARD(avcodec, av_buffer_ref)
VL_AV_FORWARD(avcodec, av_buffer_unref)
VL_AV_FORWARD(avcodec, av_channel_layout_default)
VL_AV_FORWARD(avcodec, av_channel_layout_uninit)
VL_AV_FORWARD(avcodec, av_frame_alloc)
VL_AV_FORWARD(avcodec, av_frame_free)
VL_AV_FORWARD(avcodec, av_frame_get_buffer)
VL_AV_FORWARD(avcodec, av_frame_make_writable)
VL_AV_FORWARD(avcodec, av_frame_unref)
VL_AV_FORWARD(avcodec, av_get_pix_fmt_name)
VL_AV_FORWARD(avcodec, av_hwdevice_ctx_alloc)
VL_AV_FORWARD(avcodec, av_hwdevice_ctx_create)
VL_AV_FORWARD(avcodec, av_hwdevice_ctx_create_derived)
VL_AV_FORWARD(avcodec, av_hwdevice_ctx_init)
VL_AV_FORWARD(avcodec, av_hwframe_ctx_alloc)
VL_AV_FORWARD(avcodec, av_hwframe_ctx_create_derived)
VL_AV_FORWARD(avcodec, av_hwframe_ctx_init)
VL_AV_FORWARD(avcodec, av_hwframe_get_buffer)
VL_AV_FORWARD(avcodec, av_hwframe_map)
VL_AV_FORWARD(avcodec, av_hwframe_transfer_data)
VL_AV_FORWARD(avcodec, av_log_format_line2)
VL_AV_FORWARD(avcodec, av_log_set_callback)
VL_AV_FORWARD(avcodec, av_mallocz)
VL_AV_FORWARD(avcodec, av_opt_set)
VL_AV_FORWARD(avcodec, av_strerror)

// libswresample
VL_AV_FORWARD(swresample, swr_alloc_set_opts2)
VL_AV_FORWARD(swresample, swr_convert)
VL_AV_FORWARD(swresample, swr_free)
VL_AV_FORWARD(swresample, swr_get_out_samples)
VL_AV_FORWARD(swresample, swr_init)

// libswscale
VL_AV_FORWARD(swscale, sws_freeContext)
VL_AV_FORWARD(swscale, sws_getCachedContext)
VL_AV_FORWARD(swscale, sws_getCoefficients)
VL_AV_FORWARD(swscale, sws_setColorspaceDetails)
VL_AV_FORWARD(swscale, sws_scale)

#undef VL_AV_FORWARD

// x265's entry point is versioned by its build number (x265_api_get is a
// macro for x265_api_get_<build>); the rest of x265 is reached through the
// table it returns.
inline const x265_api* x265_api_get(int bit_depth) {
#define VL_X265_ENTRY_(build) "x265_api_get_" #build
#define VL_X265_ENTRY(build) VL_X265_ENTRY_(build)
    using Entry = const x265_api* (*)(int);
    static const Entry entry = [] {
        void* library = ffmpeg_library::x265();
        void* found = library ? ::dlsym(library, VL_X265_ENTRY(X265_BUILD)) : nullptr;
        Entry function = nullptr;
        static_assert(sizeof function == sizeof found);
        std::memcpy(&function, &found, sizeof function);
        return function;
    }();
#undef VL_X265_ENTRY
#undef VL_X265_ENTRY_
    return entry != nullptr ? entry(bit_depth) : nullptr;
}

}  // namespace lazy_av
}  // namespace velvane
