#pragma once
// Reading the binary property lists that senders put in request bodies
// (libplist 2.2). C++ only, internal to the AirPlay library.
//
// Threads: any; the functions keep no state. A node and everything under it
// may be used by one thread at a time.
// Ownership: `owned` owns one root node and frees the whole tree with it;
// `parse_dict` hands its result to the caller that way. Every other pointer
// here (items, text) is a view into a tree the caller owns and lives only as
// long as that tree.
// Errors: none are raised; absent, wrongly typed and refused input all give
// null (or false). Nothing here throws.
//
// Limits: libplist 2.2's binary reader recurses once per nesting level and
// copies a shared object once per reference, so a small hostile list can
// overflow the stack or expand beyond memory. Every list from the network
// goes through `scan_bin` first, which walks the object references without
// recursion and refuses lists deeper than `max_depth`, expanding to more
// than `max_nodes` nodes (a reference cycle is an endless depth), or whose
// data and text objects, counted once per reference, add up to more than
// `max_copied_bytes`. The scan is linear in the list: it visits each node of
// the tree at most once and stops at the first limit.
#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace plist_util {

struct node_free {
    void operator()(plist_t node) const noexcept;
};
// An owned root node; null when nothing was parsed or built.
using owned = std::unique_ptr<void, node_free>;

// Levels (the root is level 1, each array or dictionary adds one) and nodes
// of the tree libplist builds (every key, value and element, a shared object once
// per reference) that a list from a sender may have. Real senders stay far
// below: a handful of levels and a few hundred nodes.
constexpr size_t max_depth = 32;
constexpr size_t max_nodes = 32768;
// Bytes libplist allocates for the copies of data and text objects: each
// reference to one counts its size (a UTF-16 text three bytes a unit, its
// most as UTF-8). Twice the largest request body the server takes (8 MiB,
// RTSP_MSG_MAX_BODY): a list without shared objects stays within 1.5 times
// its size, and one object referred to many times is refused.
constexpr uint64_t max_copied_bytes = uint64_t{16} << 20;

enum class scan_result {
    ok,          // a well-formed binary list within the limits
    not_binary,  // no "bplist00" magic, or too short for the trailer
    malformed,   // the trailer, offset table or a container points outside
    too_large,   // deeper than max_depth, more than max_nodes nodes or
                 // more than max_copied_bytes of copies
};

// Walks `size` bytes of binary property list from its root object, with its
// own stack, and checks the structure libplist's reader recurses over.
scan_result scan_bin(const char *data, size_t size, size_t depth_limit = max_depth,
                     size_t node_limit = max_nodes,
                     uint64_t byte_limit = max_copied_bytes) noexcept;

// `size` bytes of binary property list, any root, when `scan_bin` accepts it
// and libplist parses it; null otherwise (or beyond `max_size`).
owned parse(const char *data, size_t size, size_t max_size = UINT32_MAX) noexcept;

// `size` bytes of binary property list whose root must be a dictionary.
// Null for no data, an empty body, more than `max_size` bytes (never more
// than UINT32_MAX, libplist's limit), a list that does not parse or a root of
// another type, and for a list `scan_bin` does not accept. Callers with
// stricter rules (magic first, smaller caps) check
// those themselves before calling.
owned parse_dict(const char *data, size_t size, size_t max_size = UINT32_MAX) noexcept;

// Item `key` of `dict` when `dict` is a dictionary and the item has `type`;
// otherwise null (a wrong type counts as absent).
plist_t item(plist_t dict, const char *key, plist_type type) noexcept;

// The text of a string node, terminated, or null when `node` is null, not a
// string, or holds a NUL byte. A NUL counts as absent because libplist's own
// copying getter asserts on one (and Debian builds it with assertions), and
// because every caller treats the text as a C string. `length`, when given,
// receives the length in bytes (0 when null is returned).
const char *text(plist_t node, size_t *length = nullptr) noexcept;

// text() of item `key` of `dict` as a view; false when absent, not a
// string or holding a NUL (then `out` is left alone).
bool dict_text(plist_t dict, const char *key, std::string_view &out) noexcept;

// Calls `visit` with each element of `array` in order, until it returns
// false; nothing when `array` is null or not an array. Linear in the elements
// walked (libplist 2.2's plist_array_get_item walks from the front each time).
template <class Visit>
void each(plist_t array, Visit &&visit) {
    if (array == nullptr || plist_get_node_type(array) != PLIST_ARRAY) {
        return;
    }
    plist_array_iter iter = nullptr;
    plist_array_new_iter(array, &iter);
    if (iter == nullptr) {
        return;
    }
    for (;;) {
        plist_t element = nullptr;
        plist_array_next_item(array, iter, &element);
        if (element == nullptr || !visit(element)) {
            break;
        }
    }
    std::free(iter);
}

}  // namespace plist_util
