/* Codec table: the 20 video codec entry points a host lends to the WebRTC
 * bridge (or that the optional plug-in libvl_hevc.so exports by the same
 * names). One definition, included by the bridge and by the program.
 *
 * Handles are opaque; null means failure. Codec numbers: 1 H.264, 2 H.265.
 * Entries are called on the bridge's media threads; a decoder or encoder
 * handle is used by one thread at a time. Plain C, LP64 layout. */
#ifndef VL_BRIDGE_CODEC_TABLE_H
#define VL_BRIDGE_CODEC_TABLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RtcVideoFrame RtcVideoFrame;

#define VL_CODEC_TABLE_VERSION 1u
#define VL_CODEC_TABLE_SIZE 168u
#define VL_CODEC_TABLE_ENTRIES 20
/* The encoder create entries take even sides of 16 to this many pixels. */
#define VL_CODEC_ENCODER_MAX_SIDE 4096

/* Frame callback: the record is valid during the call only; a receiver that
 * keeps the frame calls its addref first. 0 continues, non-zero stops. */
typedef int (*vl_frame_callback)(void* context, const RtcVideoFrame* frame);
/* Planes callback for 8-bit 4:2:0 pictures. */
typedef void (*vl_planes_callback)(void* context, const uint8_t* y, int y_stride,
                                   const uint8_t* u, int u_stride, const uint8_t* v,
                                   int v_stride, int width, int height, int64_t timestamp);
/* Encoded callback: one complete Annex B access unit; non-zero: consumer failed. */
typedef int (*vl_encoded_callback)(void* context, const uint8_t* data, size_t size,
                                   int keyframe, int64_t timestamp);

typedef void* (*vl_video_gpu_create_fn)(int codec, void* d3d11_device, int width, int height,
                                        int fps, int bits_per_second);
typedef void (*vl_video_gpu_destroy_fn)(void* handle);
typedef int (*vl_video_gpu_rates_fn)(void* handle, int fps, int bits_per_second);
typedef int (*vl_video_gpu_encode_fn)(void* handle, const RtcVideoFrame* frame,
                                      int64_t timestamp, int keyframe,
                                      vl_encoded_callback callback, void* context);
typedef void* (*vl_video_decoder_create_fn)(int codec);
typedef void (*vl_video_decoder_destroy_fn)(void* handle);
typedef int (*vl_video_decoder_push_fn)(void* handle, const uint8_t* data, size_t size,
                                        int64_t timestamp, vl_frame_callback callback,
                                        void* context);
typedef void* (*vl_hevc_create_fn)(void);
typedef int (*vl_hevc_decode_fn)(void* handle, const uint8_t* data, size_t size,
                                 int64_t timestamp, vl_planes_callback callback,
                                 void* context);
typedef void (*vl_hevc_destroy_fn)(void* handle);
typedef int (*vl_hevc_encoder_available_fn)(void);
typedef int (*vl_hevc_encoder_hardware_fn)(void* handle);
typedef void* (*vl_hevc_encoder_create_fn)(int width, int height, int fps,
                                           int bits_per_second);
typedef int (*vl_hevc_encoder_rates_fn)(void* handle, int fps, int bits_per_second);
typedef int (*vl_hevc_encode_fn)(void* handle, const uint8_t* y, int y_stride,
                                 const uint8_t* u, int u_stride, const uint8_t* v,
                                 int v_stride, int64_t timestamp, int keyframe,
                                 vl_encoded_callback callback, void* context);
typedef void (*vl_hevc_encoder_destroy_fn)(void* handle);
typedef void* (*vl_h264_hw_create_fn)(int width, int height, int fps, int bits_per_second);
typedef int (*vl_h264_hw_rates_fn)(void* handle, int fps, int bits_per_second);
typedef vl_hevc_encode_fn vl_h264_hw_encode_fn;
typedef void (*vl_h264_hw_destroy_fn)(void* handle);

typedef struct CodecTable {
    uint32_t version; /* 1 */
    uint32_t size;    /* 168 */
    vl_video_gpu_create_fn vl_video_gpu_create;
    vl_video_gpu_destroy_fn vl_video_gpu_destroy;
    vl_video_gpu_rates_fn vl_video_gpu_rates;
    vl_video_gpu_encode_fn vl_video_gpu_encode;
    vl_video_decoder_create_fn vl_video_decoder_create;
    vl_video_decoder_destroy_fn vl_video_decoder_destroy;
    vl_video_decoder_push_fn vl_video_decoder_push;
    vl_hevc_create_fn vl_hevc_create;
    vl_hevc_decode_fn vl_hevc_decode;
    vl_hevc_destroy_fn vl_hevc_destroy;
    vl_hevc_encoder_available_fn vl_hevc_encoder_available;
    vl_hevc_encoder_hardware_fn vl_hevc_encoder_hardware;
    vl_hevc_encoder_create_fn vl_hevc_encoder_create;
    vl_hevc_encoder_rates_fn vl_hevc_encoder_rates;
    vl_hevc_encode_fn vl_hevc_encode;
    vl_hevc_encoder_destroy_fn vl_hevc_encoder_destroy;
    vl_h264_hw_create_fn vl_h264_hw_create;
    vl_h264_hw_rates_fn vl_h264_hw_rates;
    vl_h264_hw_encode_fn vl_h264_hw_encode;
    vl_h264_hw_destroy_fn vl_h264_hw_destroy;
} CodecTable;

/* Export names of the plug-in, in table order (offsets 8 to 160). */
#define VL_CODEC_TABLE_NAMES                                                       \
    {"vl_video_gpu_create",       "vl_video_gpu_destroy",    "vl_video_gpu_rates", \
     "vl_video_gpu_encode",       "vl_video_decoder_create", "vl_video_decoder_destroy", \
     "vl_video_decoder_push",     "vl_hevc_create",          "vl_hevc_decode",     \
     "vl_hevc_destroy",           "vl_hevc_encoder_available", "vl_hevc_encoder_hardware", \
     "vl_hevc_encoder_create",    "vl_hevc_encoder_rates",   "vl_hevc_encode",     \
     "vl_hevc_encoder_destroy",   "vl_h264_hw_create",       "vl_h264_hw_rates",   \
     "vl_h264_hw_encode",         "vl_h264_hw_destroy"}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VL_BRIDGE_CODEC_TABLE_H */
