#include "airplay/base/plist_util.h"

#include <cstring>
#include <vector>

namespace plist_util {

namespace {

constexpr size_t kTrailer = 32;

uint64_t read_be(const unsigned char *at, size_t width) {
    uint64_t value = 0;
    for (size_t k = 0; k < width; ++k) {
        value = (value << 8) | at[k];
    }
    return value;
}

// The layout the scan needs from the trailer and the offset table.
struct layout {
    const unsigned char *bytes;
    size_t objects_end;  // where the offset table begins
    size_t offset_size, ref_size;
    uint64_t count;
};

// Offset of object `index`, or false when it lies outside the object area.
bool object_at(const layout &l, uint64_t index, size_t *offset) {
    const uint64_t value = read_be(l.bytes + l.objects_end + index * l.offset_size, l.offset_size);
    if (value < 8 || value >= l.objects_end) {
        return false;
    }
    *offset = static_cast<size_t>(value);
    return true;
}

// The count of the object at `offset` (elements, bytes or UTF-16 units: the
// marker's low nibble, or after a nibble of 0xF an integer object of 1, 2, 4
// or 8 bytes) and where its contents start. False when the count runs past
// the object area.
bool counted(const layout &l, size_t offset, uint64_t *count, size_t *first) {
    const unsigned char marker = l.bytes[offset];
    *count = marker & 0x0F;
    size_t at = offset + 1;
    if (*count == 0x0F) {
        if (at >= l.objects_end || (l.bytes[at] >> 4) != 0x1 || (l.bytes[at] & 0x0F) > 3) {
            return false;
        }
        const size_t width = size_t{1} << (l.bytes[at] & 0x0F);
        if (l.objects_end - at - 1 < width) {
            return false;
        }
        *count = read_be(l.bytes + at + 1, width);
        at += 1 + width;
    }
    *first = at;
    return true;
}

// For the object at `offset`: for a container (array, set or dictionary) its
// number of references and where they start; for data and text the bytes
// libplist allocates for its copy (a UTF-16 unit may become three bytes of
// UTF-8). False for a broken header or contents past the object area.
bool inspect(const layout &l, size_t offset, uint64_t *refs, size_t *first, uint64_t *copied) {
    *refs = 0;
    *copied = 0;
    const unsigned kind = l.bytes[offset] >> 4;
    if (kind != 0x4 && kind != 0x5 && kind != 0x6 && kind != 0xA && kind != 0xC && kind != 0xD) {
        return true;
    }
    uint64_t count = 0;
    if (!counted(l, offset, &count, first)) {
        return false;
    }
    const size_t left = l.objects_end - *first;
    if (kind == 0x4 || kind == 0x5) {
        if (count > left) {
            return false;
        }
        *copied = count;
        return true;
    }
    if (kind == 0x6) {
        if (count > left / 2) {
            return false;
        }
        *copied = count * 3;
        return true;
    }
    const uint64_t total = kind == 0xD ? count * 2 : count;
    if ((kind == 0xD && count > UINT64_MAX / 2) || total > left / l.ref_size) {
        return false;
    }
    *refs = total;
    return true;
}

}  // namespace

scan_result scan_bin(const char *data, size_t size, size_t depth_limit, size_t node_limit,
                     uint64_t byte_limit) noexcept {
    if (data == nullptr || size < 8 + kTrailer || std::memcmp(data, "bplist00", 8) != 0) {
        return scan_result::not_binary;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    const unsigned char *trailer = bytes + size - kTrailer;
    layout l{bytes, 0, trailer[6], trailer[7], read_be(trailer + 8, 8)};
    const uint64_t root = read_be(trailer + 16, 8);
    const uint64_t table = read_be(trailer + 24, 8);
    if (l.offset_size < 1 || l.offset_size > 8 || l.ref_size < 1 || l.ref_size > 8 ||
        l.count == 0 || root >= l.count || table < 8 || table > size - kTrailer ||
        l.count > (size - kTrailer - table) / l.offset_size) {
        return scan_result::malformed;
    }
    l.objects_end = static_cast<size_t>(table);

    // Depth-first over the tree libplist would build; the stack holds
    // (object index, depth) of nodes still to visit, never more than the
    // node limit allows.
    struct pending {
        uint64_t index;
        size_t depth;
    };
    std::vector<pending> stack;
    size_t visited = 0;
    uint64_t copied = 0;  // bytes of data and text over every reference so far
    try {
        stack.push_back({root, 1});
        while (!stack.empty()) {
            const pending node = stack.back();
            stack.pop_back();
            if (++visited > node_limit) {
                return scan_result::too_large;
            }
            size_t offset = 0;
            uint64_t refs = 0;
            size_t first = 0;
            uint64_t bytes_here = 0;
            if (!object_at(l, node.index, &offset) ||
                !inspect(l, offset, &refs, &first, &bytes_here)) {
                return scan_result::malformed;
            }
            // Each reference is copied anew, so a shared object counts each time.
            if (bytes_here > byte_limit - copied) {
                return scan_result::too_large;
            }
            copied += bytes_here;
            if (refs == 0) {
                continue;
            }
            if (node.depth >= depth_limit || refs > node_limit - visited - stack.size()) {
                return scan_result::too_large;
            }
            for (uint64_t k = 0; k < refs; ++k) {
                const uint64_t child = read_be(bytes + first + k * l.ref_size, l.ref_size);
                if (child >= l.count) {
                    return scan_result::malformed;
                }
                stack.push_back({child, node.depth + 1});
            }
        }
    } catch (...) {  // no memory for the stack: refuse rather than guess
        return scan_result::too_large;
    }
    return scan_result::ok;
}

owned parse(const char *data, size_t size, size_t max_size) noexcept {
    if (data == nullptr || size == 0 || size > max_size || size > UINT32_MAX ||
        scan_bin(data, size) != scan_result::ok) {
        return nullptr;
    }
    plist_t root = nullptr;  // 2.2 leaves it untouched when the data does not parse
    plist_from_bin(data, static_cast<uint32_t>(size), &root);
    return owned(root);
}

void node_free::operator()(plist_t node) const noexcept {
    if (node != nullptr) {
        plist_free(node);
    }
}

owned parse_dict(const char *data, size_t size, size_t max_size) noexcept {
    owned root = parse(data, size, max_size);
    if (root != nullptr && plist_get_node_type(root.get()) != PLIST_DICT) {
        root.reset();
    }
    return root;
}

plist_t item(plist_t dict, const char *key, plist_type type) noexcept {
    if (dict == nullptr || key == nullptr || plist_get_node_type(dict) != PLIST_DICT) {
        return nullptr;
    }
    plist_t found = plist_dict_get_item(dict, key);
    return found != nullptr && plist_get_node_type(found) == type ? found : nullptr;
}

const char *text(plist_t node, size_t *length) noexcept {
    if (length != nullptr) {
        *length = 0;
    }
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return nullptr;
    }
    uint64_t size = 0;
    const char *chars = plist_get_string_ptr(node, &size);
    if (chars == nullptr || std::strlen(chars) != size) {
        return nullptr;
    }
    if (length != nullptr) {
        *length = static_cast<size_t>(size);
    }
    return chars;
}

bool dict_text(plist_t dict, const char *key, std::string_view &out) noexcept {
    size_t length = 0;
    const char *chars = text(item(dict, key, PLIST_STRING), &length);
    if (chars == nullptr) {
        return false;
    }
    out = std::string_view(chars, length);
    return true;
}

}  // namespace plist_util
