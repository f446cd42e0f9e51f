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
#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace plist_util {

struct node_free {
    void operator()(plist_t node) const noexcept;
};
// An owned root node; null when nothing was parsed or built.
using owned = std::unique_ptr<void, node_free>;

// `size` bytes of binary property list whose root must be a dictionary.
// Null for no data, an empty body, more than `max_size` bytes (never more
// than UINT32_MAX, libplist's limit), a list that does not parse or a root of
// another type. Callers with stricter rules (magic first, smaller caps) check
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

}  // namespace plist_util
