#pragma once
// A codec table for the bridge tests: H.264 and H.265 decoding with
// libavcodec in software, BGRA through libswscale, stub encoders. It counts
// frame references and has switches that make pushes drop access units,
// make read_bgra fail and turn its HEVC decoder on or off. The same source
// builds the test plug-in libvl_hevc.so, which exports the 20 entry names.

#include <cstdint>

#include "bridge/codec_table.h"

extern "C" {
// The table of the entries below (version 1, size 168).
const CodecTable* test_codec_table(void);
// Switches.
// The next pushes return 1 (dropped); afterwards pushes keep returning 1
// until an access unit with a keyframe arrives.
void test_codecs_drop_next(int access_units);
int test_codecs_awaiting_keyframe(void);
void test_codecs_fail_read_bgra(int fail);
void test_codecs_enable_hevc(int on);
// Counters.
int test_codecs_live_frames(void);      // frames not yet released for good
int test_codecs_keyframes(void);        // key frames decoded so far
int test_codecs_decoded(void);          // frames decoded so far
}
