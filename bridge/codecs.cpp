/*
 * Supplies the codec entries behind the bridge, from the table a host installed or, when there is
 * none, from the plug-in beside this library. Installing checks a local copy and publishes it
 * under the mutex; loading gives the caller a copy of its own, so a later install does not alter
 * tables already handed out. The mask functions load a table and probe it for working H.265.
 */
#include "bridge/codecs.hpp"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>

namespace velvane::bridge {

namespace {

std::mutex table_mutex;  // guards installed_table
CodecTable installed_table{};

static_assert(sizeof(CodecTable) == VL_CODEC_TABLE_SIZE);

// Slot i sits at byte 8 + 8 * i, so slot 0 is at 8 and slot 19 at 160. The name list must keep the
// same order.
void** entry_slots(CodecTable& table) {
    // The 20 entries are consecutive pointer-sized slots from offset 8.
    return reinterpret_cast<void**>(reinterpret_cast<char*>(&table) + 8);
}

// dladdr maps the address of a function in this library to the file it was loaded from. The
// trailing slash stays, because load_codec_plugin rejects a directory without it, as it does the
// empty string returned on failure.
std::string own_directory() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&load_codec_table), &info) == 0 ||
        info.dli_fname == nullptr) {
        return {};
    }
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash + 1);
}

}  // namespace

LoadedCodecTable::~LoadedCodecTable() {
    if (module != nullptr) ::dlclose(module);
}

bool install_codec_table(const CodecTable* table) {
    if (table == nullptr || table->version != VL_CODEC_TABLE_VERSION ||
        table->size < VL_CODEC_TABLE_SIZE) {
        return false;
    }
    CodecTable copy;
    std::memcpy(&copy, table, sizeof copy);
    void** slots = entry_slots(copy);
    for (int i = 0; i < VL_CODEC_TABLE_ENTRIES; ++i) {
        if (slots[i] == nullptr) return false;
    }
    std::lock_guard lock(table_mutex);
    installed_table = copy;
    return true;
}

CodecHolder load_codec_table() {
    auto result = std::make_shared<LoadedCodecTable>();
    {
        std::lock_guard lock(table_mutex);
        // Version 0 is the zero-initialised state: install accepts only version 1, so any other
        // value means a host table is present.
        if (installed_table.version != 0) {
            result->table = installed_table;
            return result;
        }
    }
    return load_codec_plugin(own_directory());
}

CodecHolder load_codec_plugin(const std::string& directory) {
    auto result = std::make_shared<LoadedCodecTable>();
    // A relative or empty directory would make dlopen search the library
    // path; only an absolute path is accepted.
    if (directory.empty() || directory.front() != '/' || directory.back() != '/') return result;
    const std::string path = directory + "libvl_hevc.so";
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return result;
    static const char* const names[VL_CODEC_TABLE_ENTRIES] = VL_CODEC_TABLE_NAMES;
    void** slots = entry_slots(result->table);
    for (int i = 0; i < VL_CODEC_TABLE_ENTRIES; ++i) {
        // A name the plug-in lacks leaves a null slot, so users must test the entries they call.
        slots[i] = ::dlsym(module, names[i]);
    }
    result->module = module;
    return result;
}

bool can_decode_h265(const LoadedCodecTable& codecs) {
    const CodecTable& t = codecs.table;
    if (!codecs.has_decoder() || t.vl_hevc_create == nullptr) return false;
    // The entry can exist and still fail to give a decoder, so one is really created.
    void* decoder = t.vl_hevc_create();
    if (decoder == nullptr) return false;
    if (t.vl_hevc_destroy != nullptr) t.vl_hevc_destroy(decoder);
    return true;
}

int receiver_codec_mask() {
    const CodecHolder codecs = load_codec_table();
    return can_decode_h265(*codecs) ? 3 : 1;
}

int sender_codec_mask() {
    const CodecHolder codecs = load_codec_table();
    const CodecTable& t = codecs->table;
    const bool h265 = t.vl_hevc_encoder_available && t.vl_hevc_encoder_create &&
                      t.vl_hevc_encoder_rates && t.vl_hevc_encode && t.vl_hevc_encoder_destroy &&
                      t.vl_hevc_encoder_available() != 0;
    return h265 ? 3 : 1;
}

}  // namespace velvane::bridge
