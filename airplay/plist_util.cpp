/*
 * Wraps libplist so that request bodies can be read without trusting their shape. parse_dict turns
 * bytes into an owned tree, item looks up one typed entry in it, and text and dict_text read
 * strings from such entries in place, without copying.
 */
#include "airplay/plist_util.h"

#include <cstring>

namespace plist_util {

void node_free::operator()(plist_t node) const noexcept {
    if (node != nullptr) {
        plist_free(node);
    }
}

owned parse_dict(const char *data, size_t size, size_t max_size) noexcept {
    // The size is checked before the cast below, which would otherwise cut it to 32 bits.
    if (data == nullptr || size == 0 || size > max_size || size > UINT32_MAX) {
        return nullptr;
    }
    plist_t root = nullptr;  // 2.2 leaves it untouched when the data does not parse
    plist_from_bin(data, static_cast<uint32_t>(size), &root);
    // Ownership is taken before the type check, so a root that is, say, an array is freed by the
    // reset.
    owned owned(root);
    if (root != nullptr && plist_get_node_type(root) != PLIST_DICT) {
        owned.reset();
    }
    return owned;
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
    // A string of 4 bytes with a NUL as its third has strlen 2, not 4, and is refused.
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
