/*
 * Checks the DNS message writer and parser against each other and against bytes laid out by hand.
 * Messages built from Record values are written, parsed back and compared as a whole, while small
 * byte builders (header, name, question tail) are joined into packets that the writer would not
 * produce. Some packets are also handed to keep_seed before they are parsed.
 */
#include "platform/dns/dns_message.hpp"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace velvane::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// With VL_DNS_SEED_DIR set, every packet a test writes is kept there as a
// seed for the message fuzzer.
void keep_seed(const std::string& name, const Bytes& bytes) {
    const char* dir = std::getenv("VL_DNS_SEED_DIR");
    if (!dir) return;
    std::string file = name;
    for (auto& c : file) {
        // Test case names hold blanks and dashes, so "64-byte label" ends up as "64_byte_label".
        // The cast is needed because isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    // The folder must already exist. A stream that fails to open does not throw, so a wrong folder
    // loses the seed without failing the test, and a second packet of the same name replaces the
    // first.
    std::ofstream out(std::filesystem::path(dir) / file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The cache-flush bit is left clear, so the class of these records goes out as 0x0001.
Record ptr(std::string owner, std::string target, std::uint32_t ttl = 4500) {
    return Record{std::move(owner), kTypePtr, kClassIn, false, ttl, PtrData{std::move(target)}};
}

// Fills all four sections and uses each kind of record data in this test: PTR, SRV, TXT, A, AAAA
// and raw. Names repeat on purpose of the size comparison, which needs something to compress.
Message every_type() {
    Message m;
    m.id = 0x1234;
    m.flags = kFlagResponse | kFlagAuthoritative;
    m.questions.push_back({"_velvane._tcp.local", kTypePtr, kClassIn, true});
    m.questions.push_back({"host.local", kTypeAny, kClassIn, false});
    m.answers.push_back(
        ptr("_velvane._tcp.local", "Velvane-abcdef12-0011aabb._velvane._tcp.local"));
    m.answers.push_back(ptr("_services._dns-sd._udp.local", "_velvane._tcp.local"));
    m.additionals.push_back(Record{"Velvane-abcdef12-0011aabb._velvane._tcp.local", kTypeSrv,
                                   kClassIn, true, 120, SrvData{1, 2, 49628, "host.local"}});
    m.additionals.push_back(Record{"Velvane-abcdef12-0011aabb._velvane._tcp.local", kTypeTxt,
                                   kClassIn, true, 4500,
                                   TxtData{{"id=abc", "name=Living room", "", "v=1"}}});
    m.additionals.push_back(
        Record{"host.local", kTypeA, kClassIn, false, 120, AData{{192, 0, 2, 1}}});
    m.additionals.push_back(
        Record{"host.local", kTypeAaaa, kClassIn, true, 120,
               AaaaData{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}}});
    // Type 47 is carried as RawData, so its four bytes must come back unchanged.
    m.authorities.push_back(Record{"host.local", 47, kClassIn, true, 120, RawData{{0, 1, 2, 3}}});
    // Combines a class other than IN, a TTL of 0, a TXT record without strings and an owner whose
    // first label contains a dot and a backslash.
    m.additionals.push_back(Record{"with\\.dot\\\\slash.local", kTypeTxt, 3, false, 0, TxtData{}});
    return m;
}

TEST(DnsCodec, EveryRecordTypeRoundTripsWithAndWithoutCompression) {
    const Message m = every_type();
    for (bool compress : {true, false}) {
        // The limit of 9000 bytes is far above what this message needs, so only the compression
        // flag differs between the two passes.
        auto bytes = write_message(m, {9000, compress});
        ASSERT_TRUE(bytes);
        keep_seed(compress ? "every_type_compressed" : "every_type_plain", *bytes);
        auto back = parse_message(*bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, m);
    }
    const auto small = write_message(m, {9000, true});
    const auto large = write_message(m, {9000, false});
    // The round trip alone would also pass if the writer ignored the flag. The smaller size shows
    // that repeated names really were replaced by pointers.
    EXPECT_LT(small->size(), large->size());
}

TEST(DnsCodec, EscapedLabelsKeepTheirDotsAndBackslashes) {
    // Without the C++ escaping the text is with\.dot\\slash.local. and gives two labels, the first
    // being with.dot\slash. The trailing dot is accepted but join_labels does not restore it.
    auto labels = split_name("with\\.dot\\\\slash.local.");
    ASSERT_TRUE(labels);
    EXPECT_EQ(*labels, (std::vector<std::string>{"with.dot\\slash", "local"}));
    EXPECT_EQ(join_labels(*labels), "with\\.dot\\\\slash.local");
    EXPECT_TRUE(names_equal("Host.LOCAL", "host.local"));
    EXPECT_FALSE(names_equal("host.local", "host.locale"));
}

TEST(DnsCodec, WriterReportsWhatDoesNotFitOrIsInvalid) {
    WriteError error = WriteError::none;
    // On failure the writer returns no bytes and puts the reason into the third argument.
    EXPECT_FALSE(write_message(every_type(), {100, true}, &error));
    EXPECT_EQ(error, WriteError::does_not_fit);

    Message bad_label;
    // A label may have 63 bytes at most; this one has 64.
    bad_label.questions.push_back({std::string(64, 'a') + ".local", kTypePtr});
    EXPECT_FALSE(write_message(bad_label, {}, &error));
    EXPECT_EQ(error, WriteError::invalid_name);

    Message long_txt;
    // A TXT string is preceded by a single length byte, so 255 is its maximum and 256 cannot be
    // written.
    long_txt.answers.push_back(
        Record{"x.local", kTypeTxt, kClassIn, false, 1, TxtData{{std::string(256, 'x')}}});
    EXPECT_FALSE(write_message(long_txt, {}, &error));
    EXPECT_EQ(error, WriteError::invalid_data);

    Message mismatch;
    // The type says A but the data is a PTR target. The writer must notice this instead of writing
    // a record that contradicts its type.
    mismatch.answers.push_back(Record{"x.local", kTypeA, kClassIn, false, 1, PtrData{"y.local"}});
    EXPECT_FALSE(write_message(mismatch, {}, &error));
    EXPECT_EQ(error, WriteError::invalid_data);

    // In turn: an empty label in the middle, a backslash with nothing to escape, a leading dot,
    // and two single labels over 63 bytes.
    for (const std::string& name : {std::string("a..b"), std::string("a\\"), std::string(".a"),
                                    std::string(300, 'a'), std::string(64, 'a')}) {
        EXPECT_FALSE(split_name(name)) << name;
    }
}

// The responder of the AirPlay library writes announcements in this shape:
// ID 0, flags 0x8400, no questions, plain labels, class 0x8001 on SRV, TXT, A.
TEST(DnsCodec, PlainAnnouncementLayoutIsExact) {
    Message m;
    // 0x8000 marks a response and 0x0400 an authoritative one.
    m.flags = 0x8400;
    m.answers.push_back(ptr("_services._dns-sd._udp.local", "_raop._tcp.local"));
    m.answers.push_back(ptr("_raop._tcp.local", "AB@Room._raop._tcp.local"));
    m.answers.push_back(Record{"AB@Room._raop._tcp.local", kTypeSrv, kClassIn, true, 120,
                               SrvData{0, 0, 7000, "vl-airplay-x.local"}});
    m.answers.push_back(Record{"AB@Room._raop._tcp.local", kTypeTxt, kClassIn, true, 4500,
                               TxtData{{"ch=2", "cn=0,1"}}});
    m.answers.push_back(
        Record{"vl-airplay-x.local", kTypeA, kClassIn, true, 120, AData{{192, 0, 2, 1}}});
    auto bytes = write_message(m, {1500, false});
    ASSERT_TRUE(bytes);
    keep_seed("plain_announcement", *bytes);
    const Bytes& b = *bytes;
    // The header is ID 0, flags 0x8400, then the four counts: 0 questions, 5 answers, 0
    // authorities, 0 additionals.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 12), (Bytes{0, 0, 0x84, 0, 0, 0, 0, 5, 0, 0, 0, 0}));
    // First record: the owner name as plain labels, then PTR, class IN.
    const Bytes owner = {9,   '_', 's', 'e', 'r', 'v', 'i', 'c', 'e', 's', 7,   '_', 'd', 'n', 's',
                         '-', 's', 'd', 4,   '_', 'u', 'd', 'p', 5,   'l', 'o', 'c', 'a', 'l', 0};
    EXPECT_EQ(Bytes(b.begin() + 12, b.begin() + 12 + owner.size()), owner);
    std::size_t pos = 12 + owner.size();
    // Type 12, class 1, then the TTL in four bytes: 0x1194 is 4500. The record starts at 12 and
    // its owner takes 30 bytes, so this is read at offset 42.
    EXPECT_EQ(Bytes(b.begin() + pos, b.begin() + pos + 8), (Bytes{0, 12, 0, 1, 0, 0, 0x11, 0x94}));
    // Walk every record: owner names and PTR/SRV targets are plain labels.
    auto plain_name = [&b](std::size_t& p) {
        while (b.at(p) != 0) {
            // A plain length is at most 63, so its top two bits are clear; a pointer has both set.
            EXPECT_EQ(b[p] & 0xC0, 0) << "compression pointer at " << p;
            p += 1 + b[p];
        }
        ++p;
    };
    const std::uint16_t classes[] = {0x0001, 0x0001, 0x8001, 0x8001, 0x8001};
    pos = 12;
    for (std::uint16_t expected_class : classes) {
        plain_name(pos);
        // The fixed part after the owner is big-endian: type at 0, class at 2, TTL at 4 and data
        // length at 8, 10 bytes in all.
        const std::uint16_t type = static_cast<std::uint16_t>(b.at(pos) << 8 | b.at(pos + 1));
        EXPECT_EQ(static_cast<std::uint16_t>(b.at(pos + 2) << 8 | b.at(pos + 3)), expected_class);
        const std::size_t rdlength = static_cast<std::size_t>(b.at(pos + 8) << 8 | b.at(pos + 9));
        pos += 10;
        // The names inside the data are walked with a separate cursor. pos moves by the declared
        // length only, so the final comparison with the size really tests those lengths.
        std::size_t data = pos;
        if (type == kTypePtr) plain_name(data);
        if (type == kTypeSrv) {
            // Priority, weight and port take two bytes each before the SRV target.
            data += 6;
            plain_name(data);
        }
        pos += rdlength;
    }
    EXPECT_EQ(pos, b.size());
    // The last record is the A record: class 0x8001, TTL 120, 4 bytes.
    const Bytes tail = {0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 192, 0, 2, 1};
    EXPECT_EQ(Bytes(b.end() - static_cast<long>(tail.size()), b.end()), tail);
    auto back = parse_message(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
    // The top bit of the class is split off on parsing: 0x8001 on the SRV record becomes class IN
    // with cache_flush set.
    EXPECT_TRUE(back->answers[2].cache_flush);
    EXPECT_FALSE(back->answers[0].cache_flush);
}

// ID, flags and the last two counts are zero. Only the low byte of an is written, so it must stay
// below 256.
Bytes header(std::uint16_t qd, std::uint16_t an) {
    return {0,
            0,
            0,
            0,
            static_cast<std::uint8_t>(qd >> 8),
            static_cast<std::uint8_t>(qd),
            0,
            static_cast<std::uint8_t>(an),
            0,
            0,
            0,
            0};
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes question_tail() { return {0, 12, 0, 1}; }

// Question 0 is "x"; question i is "a" and a pointer to question i-1, so the
// name of question i is reached through i pointers.
Bytes pointer_chain(int pointers) {
    Bytes body = cat({1, 'x', 0}, question_tail());
    // Offset of the latest question's name from the start of the packet; the first one follows the
    // 12-byte header.
    std::size_t previous = 12;
    for (int i = 0; i < pointers; ++i) {
        const std::size_t here = 12 + body.size();
        // A pointer is 0xC0 combined with a 14-bit offset. Question 0 takes 7 bytes, so question 1
        // starts at 19 and points to 12 (C0 0C); it takes 8 bytes, so question 2 starts at 27 and
        // points to 19 (C0 13).
        body = cat(body, {1, 'a', static_cast<std::uint8_t>(0xC0 | (previous >> 8)),
                          static_cast<std::uint8_t>(previous & 0xFF)});
        body = cat(body, question_tail());
        previous = here;
    }
    return cat(header(static_cast<std::uint16_t>(1 + pointers), 0), body);
}

// Checks no limits, so that oversized labels and names can be built with it.
Bytes name_of(std::initializer_list<std::size_t> lengths) {
    Bytes out;
    for (std::size_t each : lengths) {
        out.push_back(static_cast<std::uint8_t>(each));
        out.insert(out.end(), each, 'a');
    }
    out.push_back(0);
    return out;
}

TEST(DnsCodec, SixteenPointersAreFollowedSeventeenAreNot) {
    // Question i (1-based) needs i pointers; the last one needs `pointers`.
    auto ok = parse_message(pointer_chain(16));
    ASSERT_TRUE(ok);
    // Sixteen times "a." and the final "x" make 33 characters.
    EXPECT_EQ(ok->questions.back().name.size(), 2 * 16 + 1);
    EXPECT_FALSE(parse_message(pointer_chain(17)));
}

TEST(DnsCodec, MalformedMessagesAreRejected) {
    const Bytes txt_owner = {1, 't', 0};
    // Each packet should break one rule only. The forward pointer aims at offset 20, still inside
    // its 21 bytes, so its direction is at fault. The overrunning TXT string has all its bytes in
    // the packet but exceeds the record length of 3. The long name has 252 letters and 4 dots, 256
    // characters.
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"truncated header", {0, 0, 0x84, 0, 0, 1, 0, 0, 0}},
        {"64-byte label", cat(cat(header(1, 0), name_of({64})), question_tail())},
        {"pointer loop", cat(header(1, 0), {0xC0, 12, 0, 12, 0, 1})},
        {"forward pointer", cat(header(1, 0), {0xC0, 20, 0, 12, 0, 1, 1, 'a', 0})},
        {"256-character name",
         cat(cat(header(1, 0), name_of({63, 63, 63, 62, 1})), question_tail())},
        {"rdlength past the end",
         cat(cat(header(0, 1), txt_owner), {0, 16, 0, 1, 0, 0, 0, 1, 0, 10, 3, 'a', '=', 'b'})},
        {"TXT string overruns its record",
         cat(cat(header(0, 1), txt_owner),
             {0, 16, 0, 1, 0, 0, 0, 1, 0, 3, 5, 'a', '=', 'b', 'c', 'd'})},
        {"A record of 3 bytes",
         cat(cat(header(0, 1), txt_owner), {0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3})},
        {"PTR data shorter than its name",
         cat(cat(header(0, 1), txt_owner), {0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 1, 'a', 0})},
        {"counts larger than the message", cat(header(3, 0), cat(txt_owner, question_tail()))},
        {"label running past the end", cat(header(1, 0), {5, 'a', 'b'})},
        {"reserved label type", cat(header(1, 0), {0x40, 'a', 0, 0, 12, 0, 1})},
    };
    for (const auto& c : cases) {
        // Saved before parsing, so the packet is already on disk if the parser crashes on it.
        keep_seed(std::string("malformed_") + c.what, c.bytes);
        EXPECT_FALSE(parse_message(c.bytes)) << c.what;
    }
    // A 255-character dotted name, just below the limit, is fine.
    auto q = parse_message(cat(cat(header(1, 0), name_of({63, 63, 63, 61, 1})), question_tail()));
    ASSERT_TRUE(q);
    // 63 + 63 + 63 + 61 + 1 letters and 4 dots.
    EXPECT_EQ(q->questions[0].name.size(), 255u);
}

}  // namespace
}  // namespace velvane::dns
