/*
 * Tables of good and bad property lists are run through plist_util, and each row states the answer
 * expected. Small well-formed lists are serialized by libplist through to_bin, while BplistBuilder
 * writes shared, cyclic or damaged ones. The scan tests call scan_bin and, where the default
 * limits apply, compare it with parse on the same bytes, since a refused list must not come back
 * as a tree. Trees are held in plist_util::owned and table rows borrow raw nodes or pointers, so
 * the owners are declared before the tables that use them.
 */
#include "airplay/base/plist_util.h"

#include "tests/airplay/support/bplist_builder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// `root` as binary bytes; `root` is freed.
std::string to_bin(plist_t root) {
    // Ownership is taken before anything else, so the tree is freed on the way out even if
    // building the string throws.
    plist_util::owned owner(root);
    char *bin = nullptr;
    uint32_t size = 0;
    plist_to_bin(root, &bin, &size);
    // A std::string must not be built from a null pointer, so a conversion that produced no buffer
    // becomes an empty string here.
    std::string out(bin != nullptr ? bin : "", bin != nullptr ? size : 0);
    plist_to_bin_free(bin);
    return out;
}

// The caller owns the returned tree. Each new node passes to the dictionary when it is set, so
// freeing the dictionary frees them too. The three entries give later tests a text, a number and a
// text of length zero.
plist_t sample_dict() {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "name", plist_new_string("Kitchen"));
    plist_dict_set_item(dict, "port", plist_new_uint(7000));
    plist_dict_set_item(dict, "empty", plist_new_string(""));
    return dict;
}

// {"nul": "a\0\u00e9"}: a UTF-16 string holding U+0000, which libplist turns
// into UTF-8 text with a NUL inside (its copying getter asserts on that).
plist_t dict_with_nul_text() {
    static const unsigned char bin[] = {
        0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x53, 0x6e, 0x75, 0x6c,
        0x63, 0x00, 0x61, 0x00, 0x00, 0x00, 0xe9, 0x08, 0x0b, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x16};
    // Starting from null means a list that fails to parse is returned as null, which the ASSERT in
    // the test using it would catch.
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char *>(bin), sizeof bin, &root);
    return root;
}

TEST(PlistUtil, ParseDictRefusesWhatIsNotADictionary) {
    // The rows below keep raw pointers into these three strings, so they have to stay alive and
    // unchanged until the loop is done.
    const std::string dict = to_bin(sample_dict());
    const std::string array = to_bin(plist_new_array());
    const std::string text = to_bin(plist_new_string("x"));
    struct Case {
        const char *what;
        const char *data;
        // The size told to parse_dict, not always that of the buffer. The last row claims
        // UINT32_MAX + 1 bytes over a short buffer, so it must be refused from the number alone,
        // before the bytes are read.
        size_t size;
        // The cap is inclusive: a list of n bytes parses with a cap of n and is refused with n -
        // 1. The last row raises it to SIZE_MAX so that the cap cannot be what refuses it.
        size_t max;
        bool parsed;
    } cases[] = {
        {"dictionary", dict.data(), dict.size(), UINT32_MAX, true},
        {"dictionary at its cap", dict.data(), dict.size(), dict.size(), true},
        {"dictionary over the cap", dict.data(), dict.size(), dict.size() - 1, false},
        {"no data", nullptr, 10, UINT32_MAX, false},
        {"empty body", dict.data(), 0, UINT32_MAX, false},
        {"array root", array.data(), array.size(), UINT32_MAX, false},
        {"string root", text.data(), text.size(), UINT32_MAX, false},
        {"truncated", dict.data(), dict.size() / 2, UINT32_MAX, false},
        {"not a list", "GET / HTTP/1.1\r\n", 16, UINT32_MAX, false},
        {"beyond libplist's limit", dict.data(), size_t{UINT32_MAX} + 1, SIZE_MAX, false},
    };
    for (const Case &c : cases) {
        const plist_util::owned root = plist_util::parse_dict(c.data, c.size, c.max);
        EXPECT_EQ(root != nullptr, c.parsed) << c.what;
        if (root != nullptr) {
            // Array and string roots are valid lists, so a non-null result is not enough: the
            // root's type is checked as well.
            EXPECT_EQ(plist_get_node_type(root.get()), PLIST_DICT) << c.what;
        }
    }
}

TEST(PlistUtil, ItemAndTextCountWrongTypesAndNulAsAbsent) {
    const plist_util::owned root(sample_dict());
    const plist_util::owned nul_root(dict_with_nul_text());
    // Shows that the entry exists and is a string. Without this, the NUL row below could pass
    // merely because the key was missing.
    ASSERT_NE(plist_util::item(nul_root.get(), "nul", PLIST_STRING), nullptr);
    const plist_util::owned not_dict(plist_new_array());
    struct Case {
        const char *what;
        plist_t dict;
        const char *key;
        const char *text;  // null: refused
    } cases[] = {
        {"plain text", root.get(), "name", "Kitchen"},
        {"empty text", root.get(), "empty", ""},
        {"number", root.get(), "port", nullptr},
        {"missing", root.get(), "nothing", nullptr},
        {"text holding a NUL", nul_root.get(), "nul", nullptr},
        {"null dictionary", nullptr, "name", nullptr},
        {"not a dictionary", not_dict.get(), "name", nullptr},
    };
    for (const Case &c : cases) {
        // A marker value: dict_text must leave its output alone when it refuses, so callers can
        // preset a default.
        std::string_view view = "untouched";
        const bool found = plist_util::dict_text(c.dict, c.key, view);
        // Another marker: text(), unlike dict_text, does write on refusal and must bring this 99
        // down to 0.
        size_t length = 99;
        // The two calls are chained without a check between them. For a wrong type or a missing
        // key item() gives null, and text() has to accept that null.
        const char *text = plist_util::text(plist_util::item(c.dict, c.key, PLIST_STRING), &length);
        if (c.text == nullptr) {
            EXPECT_FALSE(found) << c.what;
            EXPECT_EQ(view, "untouched") << c.what;
            EXPECT_EQ(text, nullptr) << c.what;
            EXPECT_EQ(length, 0u) << c.what;
        } else {
            EXPECT_TRUE(found) << c.what;
            EXPECT_EQ(view, c.text) << c.what;
            ASSERT_NE(text, nullptr) << c.what;
            EXPECT_STREQ(text, c.text) << c.what;
            // The length leaves out the terminator: 7 for "Kitchen" and 0 for the empty text,
            // which is still found and not treated as absent.
            EXPECT_EQ(length, std::string_view(c.text).size()) << c.what;
        }
    }
    // The same entry is found or not depending on the type asked for, so the null in the next
    // check comes from the type and not from the key.
    EXPECT_NE(plist_util::item(root.get(), "port", PLIST_UINT), nullptr);
    EXPECT_EQ(plist_util::item(root.get(), "port", PLIST_STRING), nullptr);
    EXPECT_EQ(plist_util::text(nullptr), nullptr);
}

// Lists a hostile sender builds, and the boundaries of the limits: every row
// is scanned, and parse() must agree with the scan (libplist never sees a
// refused list, and everything accepted parses).
TEST(PlistUtil, ScanRefusesDeepWideCyclicAndBrokenLists) {
    using airplay_test::BplistBuilder;
    using plist_util::scan_result;
    const std::string dict = to_bin(sample_dict());

    BplistBuilder cycle;  // an array holding a dictionary holding the array
    const uint64_t key = cycle.string("loop");
    // The array is made empty because the dictionary needs its index first. set_refs then points
    // it back at the dictionary, which closes the loop.
    const uint64_t outer = cycle.array();
    const uint64_t inner = cycle.dict({{key, outer}});
    cycle.set_refs(outer, {inner});

    BplistBuilder laughs;  // 24 levels of two references to the level below: 2^24 nodes
    uint64_t below = laughs.uint(1);
    // Each turn adds one small array but doubles the nodes reached from the top: 2, 4, 8 and so on
    // up to 16,777,216 leaves out of just 25 objects. A scan that counted stored objects would let
    // this through.
    for (int k = 0; k < 24; ++k) below = laughs.array({below, below});

    BplistBuilder wide;  // one array of max_nodes elements, then one more
    std::vector<uint64_t> refs;
    const uint64_t leaf = wide.uint(7);
    // Stops at max_nodes - 1 references because the array itself counts as a node. With a limit of
    // 4 it would push 3, and 3 + 1 = 4 still fits; the extra push below makes 5.
    for (size_t k = 0; k + 1 < plist_util::max_nodes; ++k) refs.push_back(leaf);
    const uint64_t fits = wide.array(refs);
    refs.push_back(leaf);
    const uint64_t over = wide.array(refs);

    BplistBuilder bad_ref;
    // The list has a single object, index 0, so a reference to index 5 points at nothing.
    bad_ref.array({5});

    struct Case {
        const char *what;
        // Held by value because the builders return temporaries. The patch_trailer rows change one
        // field of a valid list, given as offset, new value and width. The 39-byte row is one byte
        // short of the 8-byte magic plus the 32-byte trailer.
        std::string list;
        scan_result result;
    } cases[] = {
        {"plain dictionary", dict, scan_result::ok},
        {"100,000 levels", BplistBuilder::nested_arrays(100000), scan_result::too_large},
        {"levels at the limit", BplistBuilder::nested_arrays(plist_util::max_depth), scan_result::ok},
        {"one level over", BplistBuilder::nested_arrays(plist_util::max_depth + 1), scan_result::too_large},
        {"reference cycle", cycle.bytes(outer), scan_result::too_large},
        {"shared references", laughs.bytes(below), scan_result::too_large},
        {"nodes at the limit", wide.bytes(fits), scan_result::ok},
        {"one node over", wide.bytes(over), scan_result::too_large},
        {"reference past the objects", bad_ref.bytes(0), scan_result::malformed},
        {"root past the objects", BplistBuilder::patch_trailer(dict, 16, 99, 8), scan_result::malformed},
        {"offset size 0", BplistBuilder::patch_trailer(dict, 6, 0, 1), scan_result::malformed},
        {"reference size 9", BplistBuilder::patch_trailer(dict, 7, 9, 1), scan_result::malformed},
        {"count beyond the table", BplistBuilder::patch_trailer(dict, 8, UINT64_MAX / 2, 8),
         scan_result::malformed},
        {"table in the trailer", BplistBuilder::patch_trailer(dict, 24, dict.size() - 8, 8),
         scan_result::malformed},
        {"table before the magic", BplistBuilder::patch_trailer(dict, 24, 2, 8), scan_result::malformed},
        {"no magic", "bplist01" + dict.substr(8), scan_result::not_binary},
        {"shorter than a trailer", dict.substr(0, 39), scan_result::not_binary},
        {"empty", "", scan_result::not_binary},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(plist_util::scan_bin(c.list.data(), c.list.size()), c.result) << c.what;
        const plist_util::owned root = plist_util::parse(c.list.data(), c.list.size());
        EXPECT_EQ(root != nullptr, c.result == scan_result::ok) << c.what;
    }
    // A count field claiming more references than bytes remain.
    std::string huge_count = BplistBuilder::nested_arrays(2);
    // Byte 8 is the first one after the magic. This marker makes an array whose length is read
    // from the bytes after it instead of from the marker's own low bits, so what used to be a
    // reference is now taken as part of a count.
    huge_count[8] = static_cast<char>(0xAF);
    EXPECT_EQ(plist_util::scan_bin(huge_count.data(), huge_count.size()), scan_result::malformed);
}

// libplist copies a data or text object once for every reference to it: the
// scan adds those copies up and refuses the list past the budget, before
// libplist allocates any of them. Rows at the budget are parsed for real.
TEST(PlistUtil, ScanRefusesListsWhoseSharedObjectsExpandPastTheBudget) {
    using airplay_test::BplistBuilder;
    using plist_util::scan_result;
    constexpr uint64_t budget = plist_util::max_copied_bytes;
    constexpr size_t mib = size_t{1} << 20;

    // 1,000 references to one 1 MiB data object: a 1 MB list asking for 1 GiB.
    BplistBuilder thousand;
    const uint64_t blob = thousand.data(mib);
    const uint64_t key = thousand.string("qualifier");
    const uint64_t array = thousand.array(std::vector<uint64_t>(1000, blob));
    const std::string thousand_list = thousand.bytes(thousand.dict({{key, array}}));
    // Keeps the row honest: the list itself stays under 2 MiB, so its refusal has to come from the
    // 1,000 copies and not from its own length.
    ASSERT_LT(thousand_list.size(), 2 * mib);

    // Two references to half the budget: exactly the budget; one more byte
    // of text over it.
    BplistBuilder half;
    // The three arrays below share this object and differ by what follows it: nothing, a text of 0
    // bytes, or a text of 1 byte, giving the budget, the budget again, and the budget plus one.
    const uint64_t halves = half.data(static_cast<size_t>(budget / 2));
    const uint64_t at_budget = half.array({halves, halves});
    const uint64_t empty = half.string("");
    const uint64_t one = half.string("x");
    const uint64_t with_empty = half.array({halves, halves, empty});
    const uint64_t over = half.array({halves, halves, one});

    BplistBuilder shared_text;  // the same text as a dictionary key and value
    const uint64_t text = shared_text.string(std::string(4 * mib, 't'));
    const uint64_t shared_keys = shared_text.array(std::vector<uint64_t>(5, text));
    // Three references to the 4 MiB text, one of them a key, come to 12 MiB plus the one-byte "k"
    // and must fit; the five above come to 20 MiB and must not. Changing max_copied_bytes beyond
    // that range breaks these rows.
    const uint64_t four = shared_text.dict({{text, text}, {shared_text.string("k"), text}});

    BplistBuilder past_end;  // a data object claiming more bytes than follow
    // The explicit length 6 is needed because the literal contains zero bytes; without it the
    // string would end after two.
    past_end.raw(std::string("\x4f\x12\x00\x10\x00\x00", 6) + "short");

    struct Case {
        const char *what;
        std::string list;
        uint64_t limit;
        scan_result result;
    } cases[] = {
        {"1,000 references to 1 MiB", thousand_list, budget, scan_result::too_large},
        {"references adding up to the budget", half.bytes(at_budget), budget, scan_result::ok},
        {"and an empty text", half.bytes(with_empty), budget, scan_result::ok},
        {"one byte over the budget", half.bytes(over), budget, scan_result::too_large},
        {"text shared five times", shared_text.bytes(shared_keys), budget, scan_result::too_large},
        {"text as a key and two values", shared_text.bytes(four), budget, scan_result::ok},
        {"UTF-16 at three bytes a unit", [] {
             // A UTF-16 unit takes at most three bytes as UTF-8, so 1,000 units are charged 3,000
             // and just meet the limit of this row.
             BplistBuilder b;
             return b.bytes(b.utf16(1000));
         }(), 3000, scan_result::ok},
        {"one unit over", [] {
             BplistBuilder b;
             // 1,001 units are charged 3,003, three over the limit.
             return b.bytes(b.utf16(1001));
         }(), 3000, scan_result::too_large},
        {"data past the objects", past_end.bytes(0), budget, scan_result::malformed},
    };
    for (const Case &c : cases) {
        // Depth and node limits are passed at their usual values just to reach the last parameter,
        // the copy budget.
        EXPECT_EQ(plist_util::scan_bin(c.list.data(), c.list.size(), plist_util::max_depth,
                                       plist_util::max_nodes, c.limit),
                  c.result)
            << c.what;
        // parse() is called without a budget of its own, so rows with the small limit of 3,000
        // cannot be compared with it.
        if (c.limit == budget) {
            const plist_util::owned root = plist_util::parse(c.list.data(), c.list.size());
            EXPECT_EQ(root != nullptr, c.result == scan_result::ok) << c.what;
        }
    }
}

TEST(PlistUtil, EachWalksInOrderAndStops) {
    plist_util::owned array(plist_new_array());
    for (uint64_t k = 0; k < 5; ++k) plist_array_append_item(array.get(), plist_new_uint(k));
    struct Case {
        const char *what;
        plist_t node;
        int stop_after;  // elements walked before the visitor says stop; -1 never
        std::vector<uint64_t> seen;
    } cases[] = {
        {"all", array.get(), -1, {0, 1, 2, 3, 4}},
        {"stop after two", array.get(), 2, {0, 1}},
        {"null", nullptr, -1, {}},
    };
    for (const Case &c : cases) {
        std::vector<uint64_t> seen;
        plist_util::each(c.node, [&](plist_t element) {
            uint64_t value = 0;
            plist_get_uint_val(element, &value);
            seen.push_back(value);
            // The count is tested after the push, so the element that stops the walk is still
            // seen. With stop_after 2 the visitor returns true at size 1 and false at size 2,
            // leaving {0, 1}.
            return c.stop_after < 0 || static_cast<int>(seen.size()) < c.stop_after;
        });
        EXPECT_EQ(seen, c.seen) << c.what;
    }
    const plist_util::owned dict(sample_dict());
    int calls = 0;
    // The dictionary has three entries, yet the visitor must not be called: each() walks arrays.
    // The comma expression counts a call and asks to go on.
    plist_util::each(dict.get(), [&](plist_t) { return ++calls, true; });
    EXPECT_EQ(calls, 0);
}

}  // namespace
