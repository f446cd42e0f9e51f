// The binary property-list scan on its own: the first byte picks the depth,
// node and copied-byte limits (small ones reach the refusals at every level),
// the rest is the list. Whatever the scan accepts is parsed by libplist, which
// must then stay within the limits too: a tree deeper, larger or holding more
// data and text bytes than the scan allowed would mean the scan let through
// what it is there to stop.
#include "airplay/base/plist_util.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Levels of `node` (the node itself is level 1) and its nodes, counted with
// recursion: the scan bounds both, so this stays shallow.
struct tally {
    size_t deepest = 0;
    size_t nodes = 0;
    uint64_t bytes = 0;  // of data and text, keys included
};

void measure(plist_t node, size_t level, tally &t) {
    ++t.nodes;
    t.deepest = level > t.deepest ? level : t.deepest;
    const plist_type type = plist_get_node_type(node);
    uint64_t length = 0;
    if (type == PLIST_DATA) {
        plist_get_data_ptr(node, &length);
        t.bytes += length;
    } else if (type == PLIST_STRING) {
        plist_get_string_ptr(node, &length);
        t.bytes += length;
    } else if (type == PLIST_ARRAY) {
        plist_util::each(node, [&](plist_t element) {
            measure(element, level + 1, t);
            return true;
        });
    } else if (type == PLIST_DICT) {
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        for (;;) {
            // No key copy: libplist's copying getter asserts on a key holding
            // a NUL, which a list may carry.
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, nullptr, &value);
            if (value == nullptr) break;
            ++t.nodes;  // the key
            measure(value, level + 1, t);
        }
        std::free(iter);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t depth = 1 + data[0] % 40;
    const size_t limit = (data[0] & 0x80) != 0 ? plist_util::max_nodes : 1 + (data[0] % 64) * 16;
    const uint64_t bytes = (data[0] & 0x40) != 0 ? plist_util::max_copied_bytes : 65536;
    const char *list = reinterpret_cast<const char *>(data + 1);
    const plist_util::scan_result result = plist_util::scan_bin(list, size - 1, depth, limit, bytes);
    if (result != plist_util::scan_result::ok || depth > plist_util::max_depth ||
        limit > plist_util::max_nodes) {
        return 0;
    }
    const plist_util::owned root = plist_util::parse(list, size - 1);
    if (root != nullptr) {
        tally t;
        measure(root.get(), 1, t);
        // Keys are left out of the bytes here (the scan counts them too).
        if (t.deepest > depth || t.nodes > limit || t.bytes > bytes) {
            std::abort();
        }
    }
    return 0;
}
