/*
 * Converts DNS messages between wire bytes and the Message structure. Parsing moves one position
 * through the header and the four sections and gives up at the first malformed item. Writing
 * appends to one buffer, keeps the first error and returns nothing unless the whole message
 * succeeded. Names travel as dotted text in between; split_name and join_labels escape dots and
 * backslashes, so a label that contains a dot survives a round trip.
 */
#include "platform/dns/dns_message.hpp"

#include <map>

namespace velvane::dns {

namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxDotted = 255;  // a dotted name must stay below 256
constexpr int kMaxPointers = 16;

// Bounds-checked access to a borrowed byte span, which must outlive the reader. Each method
// advances the caller's position. After a failure that position may stand in the middle of an
// item, so the caller has to drop the message.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool u16(std::size_t& pos, std::uint16_t& value) const {
        if (pos + 2 > bytes_.size()) return false;
        // Wire order is high byte first: 01 2C reads as 300.
        value = static_cast<std::uint16_t>((bytes_[pos] << 8) | bytes_[pos + 1]);
        pos += 2;
        return true;
    }

    bool u32(std::size_t& pos, std::uint32_t& value) const {
        std::uint16_t high = 0, low = 0;
        if (!u16(pos, high) || !u16(pos, low)) return false;
        value = (std::uint32_t{high} << 16) | low;
        return true;
    }

    // Reads a name at pos; pos moves past the name's bytes in place.
    std::optional<std::string> name(std::size_t& pos) const {
        std::vector<std::string> labels;
        std::size_t p = pos;
        std::size_t segment_start = pos;
        // Where reading resumes for the caller: behind the first pointer if there was one,
        // otherwise behind the closing zero byte.
        std::size_t after = 0;
        bool jumped = false;
        int pointers = 0;
        std::size_t dotted = 0;
        for (;;) {
            if (p >= bytes_.size()) return std::nullopt;
            const std::uint8_t length = bytes_[p];
            // Two set top bits mark a compression pointer, and the other 14 bits are an offset
            // from the start of the message: C0 0C points to byte 12.
            if ((length & 0xC0) == 0xC0) {
                if (p + 1 >= bytes_.size()) return std::nullopt;
                const std::size_t target = (std::size_t{length & 0x3Fu} << 8) | bytes_[p + 1];
                // Only backwards from the segment being read, so no loop can form.
                if (target >= segment_start || ++pointers > kMaxPointers) return std::nullopt;
                // Only the first pointer fixes the resume point. A name at 40 made of 03 "foo" C0
                // 0C has its pointer at 44, so the caller continues at 46 wherever the pointer
                // leads.
                if (!jumped) {
                    after = p + 2;
                    jumped = true;
                }
                p = target;
                segment_start = target;
                continue;
            }
            if ((length & 0xC0) != 0) return std::nullopt;  // reserved label types
            // The zero byte ends the name; with no label before it, the result is the root name as
            // empty text.
            if (length == 0) {
                if (!jumped) after = p + 1;
                break;
            }
            if (length > kMaxLabel || p + 1 + length > bytes_.size()) return std::nullopt;
            // Counts raw label bytes plus separating dots, so "foo" and "local" give 3 + 5 + 1 =
            // 9. Labels reached through pointers count too, which bounds how long a name a small
            // message can build; escapes added later do not.
            dotted += length + (labels.empty() ? 0 : 1);
            if (dotted > kMaxDotted) return std::nullopt;
            labels.emplace_back(reinterpret_cast<const char*>(bytes_.data() + p + 1), length);
            p += 1 + length;
        }
        pos = after;
        return join_labels(labels);
    }

    std::optional<Question> question(std::size_t& pos) const {
        Question q;
        auto name_text = name(pos);
        std::uint16_t qclass = 0;
        if (!name_text || !u16(pos, q.type) || !u16(pos, qclass)) return std::nullopt;
        q.name = std::move(*name_text);
        // The top bit of the class field is a flag in multicast DNS: 8001 means class 1 with a
        // unicast response wanted. Records use the same bit for cache flush.
        q.qclass = qclass & 0x7FFF;
        q.unicast_response = (qclass & 0x8000) != 0;
        return q;
    }

    std::optional<Record> record(std::size_t& pos) const {
        Record r;
        auto name_text = name(pos);
        std::uint16_t rclass = 0, rdlength = 0;
        if (!name_text || !u16(pos, r.type) || !u16(pos, rclass) || !u32(pos, r.ttl) ||
            !u16(pos, rdlength)) {
            return std::nullopt;
        }
        r.name = std::move(*name_text);
        r.rclass = rclass & 0x7FFF;
        r.cache_flush = (rclass & 0x8000) != 0;
        const std::size_t start = pos;
        // Data may not run past the message. Each typed case below must also use up exactly this
        // span, or the record is refused.
        const std::size_t end = start + rdlength;
        if (end > bytes_.size()) return std::nullopt;
        std::size_t p = start;
        switch (r.type) {
            case kTypePtr: {
                auto target = name(p);
                // A pointer may lead to bytes before the data, but the name's bytes in place must
                // stop exactly at the end.
                if (!target || p != end) return std::nullopt;
                r.data = PtrData{std::move(*target)};
                break;
            }
            case kTypeSrv: {
                SrvData srv;
                // Three 16-bit fields and at least one byte of name make 7 bytes the minimum.
                if (rdlength < 7 || !u16(p, srv.priority) || !u16(p, srv.weight) ||
                    !u16(p, srv.port)) {
                    return std::nullopt;
                }
                auto target = name(p);
                if (!target || p != end) return std::nullopt;
                srv.target = std::move(*target);
                r.data = std::move(srv);
                break;
            }
            case kTypeTxt: {
                TxtData txt;
                // Each item has a one-byte length in front: 03 "a=1" 00 gives "a=1" and an empty
                // item. Data of length 0 gives no items.
                while (p < end) {
                    const std::size_t length = bytes_[p];
                    if (p + 1 + length > end) return std::nullopt;
                    txt.items.emplace_back(reinterpret_cast<const char*>(bytes_.data() + p + 1),
                                           length);
                    p += 1 + length;
                }
                r.data = std::move(txt);
                break;
            }
            case kTypeA: {
                // The length is checked before the copy because the copy takes its size from the
                // record and writes into the address field.
                if (rdlength != 4) return std::nullopt;
                AData a;
                std::copy(bytes_.begin() + start, bytes_.begin() + end, a.address.begin());
                r.data = a;
                break;
            }
            case kTypeAaaa: {
                if (rdlength != 16) return std::nullopt;
                AaaaData a;
                std::copy(bytes_.begin() + start, bytes_.begin() + end, a.address.begin());
                r.data = a;
                break;
            }
            default:
                // Other types keep their bytes unchanged; names inside them are not decoded and
                // pointers are not followed.
                r.data = RawData{
                    std::vector<std::uint8_t>(bytes_.begin() + start, bytes_.begin() + end)};
        }
        pos = end;
        return r;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// Appends wire data under a size limit. An error does not stop later appends, so the buffer means
// something only while ok() holds, and callers check that between items. The options are held by
// reference and must outlive the writer.
class Writer {
public:
    explicit Writer(const WriteOptions& options) : options_(options) {}

    WriteError error = WriteError::none;
    std::vector<std::uint8_t> out;

    void u8(std::uint8_t v) {
        if (out.size() + 1 > options_.limit) {
            fail(WriteError::does_not_fit);
            return;
        }
        out.push_back(v);
    }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v >> 8));
        u8(static_cast<std::uint8_t>(v & 0xFF));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v & 0xFFFF));
    }
    void bytes(const void* data, std::size_t size) {
        if (out.size() + size > options_.limit) {
            fail(WriteError::does_not_fit);
            return;
        }
        const auto* p = static_cast<const std::uint8_t*>(data);
        out.insert(out.end(), p, p + size);
    }
    void fail(WriteError e) {
        // The first error is kept, because later ones may only follow from it.
        if (error == WriteError::none) error = e;
    }
    bool ok() const { return error == WriteError::none; }

    void name(const std::string& text) {
        auto labels = split_name(text);
        if (!labels) {
            fail(WriteError::invalid_name);
            return;
        }
        for (std::size_t i = 0; i < labels->size(); ++i) {
            // Suffixes are keyed by their exact text so that a written name
            // reads back byte for byte.
            std::string suffix;
            if (options_.compress) {
                // Each remaining suffix is looked up before its first label is written. With
                // "a.local" at offset 12, "local" starts at 14, so "b.local" becomes the label "b"
                // followed by the pointer C00E.
                suffix = join_labels(std::vector<std::string>(labels->begin() + i, labels->end()));
                auto it = offsets_.find(suffix);
                if (it != offsets_.end()) {
                    u16(static_cast<std::uint16_t>(0xC000 | it->second));
                    return;
                }
                // A pointer has 14 bits, so later offsets cannot be expressed and are not
                // remembered. The offset is taken before the label is appended, so it points at
                // the length byte.
                if (out.size() < 0x3FFF) offsets_.emplace(suffix, out.size());
            }
            const std::string& label = (*labels)[i];
            u8(static_cast<std::uint8_t>(label.size()));
            bytes(label.data(), label.size());
        }
        // Reached only when no pointer was written, since a pointer already ends the name.
        u8(0);
    }

    void question(const Question& q) {
        // The top bit must be free for the flag below; a larger class would be read back as a
        // different class with the flag set.
        if (q.qclass > 0x7FFF) fail(WriteError::invalid_data);
        name(q.name);
        u16(q.type);
        u16(static_cast<std::uint16_t>(q.qclass | (q.unicast_response ? 0x8000 : 0)));
    }

    void record(const Record& r) {
        if (r.rclass > 0x7FFF) fail(WriteError::invalid_data);
        name(r.name);
        u16(r.type);
        u16(static_cast<std::uint16_t>(r.rclass | (r.cache_flush ? 0x8000 : 0)));
        u32(r.ttl);
        const std::size_t length_at = out.size();
        // Placeholder for the data length, filled in at the end because compression makes the size
        // of a name unknown until it is written.
        u16(0);
        const std::size_t start = out.size();
        // The data variant must match the record type. Raw bytes are accepted only for types
        // without a structure of their own, so a PTR record holding RawData is invalid.
        const bool typed = r.type == kTypePtr || r.type == kTypeSrv || r.type == kTypeTxt ||
                           r.type == kTypeA || r.type == kTypeAaaa;
        if (const auto* ptr = std::get_if<PtrData>(&r.data); ptr && r.type == kTypePtr) {
            name(ptr->target);
        } else if (const auto* srv = std::get_if<SrvData>(&r.data); srv && r.type == kTypeSrv) {
            u16(srv->priority);
            u16(srv->weight);
            u16(srv->port);
            name(srv->target);
        } else if (const auto* txt = std::get_if<TxtData>(&r.data); txt && r.type == kTypeTxt) {
            for (const auto& item : txt->items) {
                // The length prefix is one byte, so a longer item cannot be represented.
                if (item.size() > 255) {
                    fail(WriteError::invalid_data);
                    return;
                }
                u8(static_cast<std::uint8_t>(item.size()));
                bytes(item.data(), item.size());
            }
        } else if (const auto* a = std::get_if<AData>(&r.data); a && r.type == kTypeA) {
            bytes(a->address.data(), a->address.size());
        } else if (const auto* aaaa = std::get_if<AaaaData>(&r.data); aaaa && r.type == kTypeAaaa) {
            bytes(aaaa->address.data(), aaaa->address.size());
        } else if (const auto* raw = std::get_if<RawData>(&r.data); raw && !typed) {
            bytes(raw->bytes.data(), raw->bytes.size());
        } else {
            fail(WriteError::invalid_data);
            return;
        }
        // Must come before the patch below: if the limit was hit earlier, the two length bytes may
        // not exist in the buffer.
        if (!ok()) return;
        const std::size_t length = out.size() - start;
        if (length > 0xFFFF) {
            fail(WriteError::invalid_data);
            return;
        }
        // High byte first: a length of 300 is stored as 01 2C.
        out[length_at] = static_cast<std::uint8_t>(length >> 8);
        out[length_at + 1] = static_cast<std::uint8_t>(length & 0xFF);
    }

private:
    const WriteOptions& options_;
    // Maps a name suffix to the message offset where it was first written.
    std::map<std::string, std::size_t> offsets_;
};

}  // namespace

std::optional<Message> parse_message(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    Message m;
    std::size_t pos = 0;
    std::uint16_t counts[4] = {};
    // The header is 12 bytes: id, flags and four counts in the order questions, answers,
    // authorities, additionals.
    if (!reader.u16(pos, m.id) || !reader.u16(pos, m.flags)) return std::nullopt;
    for (auto& count : counts) {
        if (!reader.u16(pos, count)) return std::nullopt;
    }
    // Nothing is reserved from the count. A header that claims 65535 questions over a short body
    // fails at the first one missing.
    for (std::uint16_t i = 0; i < counts[0]; ++i) {
        auto q = reader.question(pos);
        if (!q) return std::nullopt;
        m.questions.push_back(std::move(*q));
    }
    std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
    for (int s = 0; s < 3; ++s) {
        for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
            auto r = reader.record(pos);
            if (!r) return std::nullopt;
            sections[s]->push_back(std::move(*r));
        }
    }
    // Bytes left after the last record are ignored.
    return m;
}

std::optional<std::vector<std::uint8_t>> write_message(const Message& message,
                                                       const WriteOptions& options,
                                                       WriteError* error) {
    Writer w(options);
    const std::size_t counts[4] = {message.questions.size(), message.answers.size(),
                                   message.authorities.size(), message.additionals.size()};
    w.u16(message.id);
    w.u16(message.flags);
    for (std::size_t count : counts) {
        // Without this check the cast would wrap, and 65536 records would be announced as 0.
        if (count > 0xFFFF) w.fail(WriteError::does_not_fit);
        w.u16(static_cast<std::uint16_t>(count));
    }
    for (const auto& q : message.questions) {
        if (!w.ok()) break;
        w.question(q);
    }
    for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
        for (const auto& r : *section) {
            // Leaves only the inner loop, but after an error the later sections stop at their
            // first record in the same way.
            if (!w.ok()) break;
            w.record(r);
        }
    }
    // The error output is optional and is set to none on success.
    if (error) *error = w.error;
    if (!w.ok()) return std::nullopt;
    // The explicit move is needed because out is a member of w, which a plain return would copy.
    return std::move(w.out);
}

std::optional<std::vector<std::string>> split_name(std::string_view name) {
    std::vector<std::string> labels;
    // Both spellings of the root name give an empty list, which is a success and not a failure.
    if (name.empty() || name == ".") return labels;
    std::string label;
    std::size_t dotted = 0;
    bool pending = false;  // a label has begun (possibly empty so far)
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '\\') {
            if (i + 1 >= name.size()) return std::nullopt;
            // The escaped character is taken literally whatever it is, so "a\.b.local" gives "a.b"
            // and "local". Decimal escapes are not decoded: "\065" yields the three characters
            // 065.
            label.push_back(name[++i]);
            pending = true;
        } else if (c == '.') {
            // Refuses a leading dot and doubled dots. A single trailing dot passes, because its
            // label is already complete, so "a.local." splits like "a.local".
            if (label.empty()) return std::nullopt;
            labels.push_back(std::move(label));
            label.clear();
            pending = false;
        } else {
            label.push_back(c);
            pending = true;
        }
    }
    if (pending) {
        if (label.empty()) return std::nullopt;
        labels.push_back(std::move(label));
    }
    for (const auto& l : labels) {
        if (l.size() > kMaxLabel) return std::nullopt;
        dotted += l.size();
    }
    // At least one label exists here, since empty text and "." returned early, so the subtraction
    // cannot wrap. The total is measured as in Reader::name, without escapes.
    dotted += labels.size() - 1;
    if (dotted > kMaxDotted) return std::nullopt;
    return labels;
}

std::string escape_label(std::string_view label) {
    std::string out;
    out.reserve(label.size());
    for (char c : label) {
        // Only the two characters that split_name treats specially are escaped; control and
        // non-ASCII bytes pass through unchanged.
        if (c == '.' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Reverses split_name for nonempty labels and never adds a trailing dot; an empty list gives empty
// text.
std::string join_labels(const std::vector<std::string>& labels) {
    std::string out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i) out.push_back('.');
        out += escape_label(labels[i]);
    }
    return out;
}

namespace {
// Folds ASCII letters only and ignores the locale, as DNS name comparison requires; other bytes
// stay as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// Compares the text as given, so "a.local" and "a.local." are different here although split_name
// treats them alike.
bool names_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Two names have the same key exactly when names_equal accepts them, so the key can stand for the
// name in a map.
std::string name_key(std::string_view name) {
    std::string out(name);
    for (auto& c : out) c = lower(c);
    return out;
}

}  // namespace velvane::dns
