#pragma once
// Binary property lists written byte by byte for the tests, without libplist:
// libplist's own writer recurses and cannot express what a hostile sender
// sends (100,000 levels, reference cycles, one object shared by many
// references). Objects are added first and referred to by their index; the
// trailer, offset table and reference widths follow the format's rules.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace airplay_test {

class BplistBuilder {
public:
    uint64_t string(const std::string &ascii) { return add({Kind::leaf, {}, header(0x5, ascii.size()) + ascii}); }
    // `size` bytes of data (all 'd').
    uint64_t data(size_t size) { return add({Kind::leaf, {}, header(0x4, size) + std::string(size, 'd')}); }
    // Text of `units` UTF-16 units (all U+00E9).
    uint64_t utf16(size_t units) {
        std::string text;
        for (size_t k = 0; k < units; ++k) text += std::string("\x00\xe9", 2);
        return add({Kind::leaf, {}, header(0x6, units) + text});
    }
    // An object of raw bytes, marker included (for broken headers).
    uint64_t raw(std::string bytes) { return add({Kind::leaf, {}, std::move(bytes)}); }
    uint64_t uint(uint64_t value) {
        std::string bytes(1, static_cast<char>(0x13));
        for (int k = 7; k >= 0; --k) bytes += static_cast<char>((value >> (8 * k)) & 0xFF);
        return add({Kind::leaf, {}, bytes});
    }
    uint64_t array(std::vector<uint64_t> refs = {}) { return add({Kind::array, std::move(refs), {}}); }
    // Keys first, then values, as the format stores them.
    uint64_t dict(const std::vector<std::pair<uint64_t, uint64_t>> &items) {
        Object o{Kind::dict, {}, {}};
        for (const auto &item : items) o.refs.push_back(item.first);
        for (const auto &item : items) o.refs.push_back(item.second);
        return add(std::move(o));
    }
    // Replaces the references of container `index` (for cycles and for
    // filling a container added before its children).
    void set_refs(uint64_t index, std::vector<uint64_t> refs) { objects_.at(index).refs = std::move(refs); }
    size_t size() const { return objects_.size(); }

    std::string bytes(uint64_t root) const {
        const uint64_t count = objects_.size();
        const size_t ref_size = count < 256 ? 1 : count < 65536 ? 2 : 4;
        std::string out = "bplist00";
        std::vector<uint64_t> offsets;
        offsets.reserve(count);
        for (const Object &o : objects_) {
            offsets.push_back(out.size());
            if (o.kind == Kind::leaf) {
                out += o.leaf;
                continue;
            }
            const size_t n = o.kind == Kind::dict ? o.refs.size() / 2 : o.refs.size();
            out += header(o.kind == Kind::dict ? 0xD : 0xA, n);
            for (uint64_t ref : o.refs) put(out, ref, ref_size);
        }
        const uint64_t table = out.size();
        const size_t offset_size = table < 256 ? 1 : table < 65536 ? 2 : table < (1u << 24) ? 3 : 4;
        for (uint64_t offset : offsets) put(out, offset, offset_size);
        out.append(6, '\0');
        out += static_cast<char>(offset_size);
        out += static_cast<char>(ref_size);
        put(out, count, 8);
        put(out, root, 8);
        put(out, table, 8);
        return out;
    }

    // The same list with the trailer field at `at` (from the trailer's
    // start: 6 offset size, 7 reference size, 8 count, 16 root, 24 table)
    // replaced by `value` of `width` bytes.
    static std::string patch_trailer(std::string list, size_t at, uint64_t value, size_t width) {
        std::string field;
        put(field, value, width);
        list.replace(list.size() - 32 + at, width, field);
        return list;
    }

    // `levels` one-element arrays, each holding the next; the last is empty.
    static std::string nested_arrays(size_t levels) {
        BplistBuilder b;
        for (size_t k = 0; k < levels; ++k) {
            b.array(k + 1 < levels ? std::vector<uint64_t>{k + 1} : std::vector<uint64_t>{});
        }
        return b.bytes(0);
    }

private:
    enum class Kind { leaf, array, dict };
    struct Object {
        Kind kind;
        std::vector<uint64_t> refs;
        std::string leaf;
    };

    uint64_t add(Object o) {
        objects_.push_back(std::move(o));
        return objects_.size() - 1;
    }
    static void put(std::string &out, uint64_t value, size_t width) {
        for (size_t k = width; k > 0; --k) out += static_cast<char>((value >> (8 * (k - 1))) & 0xFF);
    }
    // Marker with the count in the low nibble, or 0xF and a 4-byte integer.
    static std::string header(unsigned kind, size_t count) {
        std::string out;
        if (count < 15) {
            out += static_cast<char>((kind << 4) | count);
        } else {
            if (count > UINT32_MAX) throw std::length_error("count");
            out += static_cast<char>((kind << 4) | 0xF);
            out += static_cast<char>(0x12);
            put(out, count, 4);
        }
        return out;
    }

    std::vector<Object> objects_;
};

}  // namespace airplay_test
