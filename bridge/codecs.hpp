#pragma once
// Codec table of the bridge: the copy a host installed with
// vl_rtc_set_codecs, or the entries of the plug-in libvl_hevc.so found beside
// this library (by absolute path only, never through the library search
// path).
//
// A LoadedCodecTable is one user's copy of the 168 bytes plus the plug-in's
// module handle; it is shared (std::shared_ptr) by everything that may call
// an entry or hold a frame the entries produced, and its destruction
// unloads the plug-in. Lock: the process-wide codec-table mutex, held only
// while the 168 bytes are copied.

#include <memory>
#include <string>

#include "bridge/vl_webrtc.h"

namespace velvane::bridge {

struct LoadedCodecTable {
    CodecTable table{};
    void* module = nullptr;  // dlopen handle, or null for a host table

    LoadedCodecTable() = default;
    ~LoadedCodecTable();
    LoadedCodecTable(const LoadedCodecTable&) = delete;
    LoadedCodecTable& operator=(const LoadedCodecTable&) = delete;

    bool has_decoder() const {
        return table.vl_video_decoder_create && table.vl_video_decoder_push &&
               table.vl_video_decoder_destroy;
    }
};

using CodecHolder = std::shared_ptr<const LoadedCodecTable>;

// Checks and installs a host table; false (previous table kept) when the
// version is not 1, the size below 168 or an entry null.
bool install_codec_table(const CodecTable* table);

CodecHolder load_codec_table();

// The plug-in lookup of load_codec_table for one absolute directory (ending
// in '/'): dlopen of directory + "libvl_hevc.so", then the 20 names.
CodecHolder load_codec_plugin(const std::string& directory);

// Masks: 1, or 3 when H.265 decoding (encoding) works with the current table.
int receiver_codec_mask();
int sender_codec_mask();

// Whether the holder's table can decode H.265 (three decoder entries plus a
// working software HEVC decoder). Creates and destroys one decoder.
bool can_decode_h265(const LoadedCodecTable& codecs);

}  // namespace velvane::bridge
