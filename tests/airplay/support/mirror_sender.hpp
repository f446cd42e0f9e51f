#pragma once
// A mirror-stream sender for the mirror receiver's tests and benchmark, on
// plain sockets and OpenSSL directly (never the library's wrappers): it cuts
// an Annex-B clip into NAL units, builds the avcC or "hvc1" codec payload,
// frames each access unit as 32-bit big-endian length prefixes, encrypts the
// video payloads with its own AES-128-CTR stream keyed from the session key
// and the stream connection id, and writes 128-byte headers and payloads in
// chunks of a chosen pattern. A test stalls the sender by writing only part of
// a packet (write_partial), and reconnects with connect() after close().
//
// Errors: socket failures return false; OpenSSL failures throw
// std::runtime_error. One thread uses a sender at a time.
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace airplay_test {

using Bytes = std::vector<uint8_t>;

// The NAL units of an Annex-B access unit, without their start codes (three
// or four bytes; a zero before 00 00 01 belongs to the start code).
inline std::vector<Bytes> annex_b_nal_units(const Bytes &au) {
    std::vector<std::pair<size_t, size_t>> marks;  // start code begin, NAL begin
    for (size_t i = 0; i + 2 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            marks.emplace_back(i > 0 && au[i - 1] == 0 ? i - 1 : i, i + 3);
            i += 2;
        }
    }
    std::vector<Bytes> units;
    for (size_t k = 0; k < marks.size(); ++k) {
        const size_t end = k + 1 < marks.size() ? marks[k + 1].first : au.size();
        units.emplace_back(au.begin() + static_cast<std::ptrdiff_t>(marks[k].second),
                           au.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return units;
}

// The unit as a receiver writes it: every NAL behind 00 00 00 01.
inline Bytes four_byte_start_codes(const Bytes &au) {
    Bytes out;
    for (const Bytes &nal : annex_b_nal_units(au)) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

inline Bytes length_prefixed(const Bytes &au) {
    Bytes out;
    for (const Bytes &nal : annex_b_nal_units(au)) {
        const auto n = static_cast<uint32_t>(nal.size());
        out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

struct ParameterSets {
    Bytes vps, sps, pps;  // vps only for H.265

    // The sets in the receiver's order, each behind 00 00 00 01.
    Bytes annex_b(int codec) const {
        Bytes out;
        for (const Bytes *set : {&vps, &sps, &pps}) {
            if (codec == 1 && set == &vps) continue;
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), set->begin(), set->end());
        }
        return out;
    }
};

// The first parameter sets of a clip's access units; codec 1 H.264, 2 H.265.
inline ParameterSets find_parameter_sets(const std::vector<Bytes> &units, int codec) {
    ParameterSets sets;
    for (const Bytes &au : units) {
        for (const Bytes &nal : annex_b_nal_units(au)) {
            if (nal.empty()) continue;
            const int type = codec == 1 ? (nal[0] & 0x1f) : ((nal[0] >> 1) & 0x3f);
            Bytes *slot = codec == 1 ? (type == 7 ? &sets.sps : type == 8 ? &sets.pps : nullptr)
                                     : (type == 32   ? &sets.vps
                                        : type == 33 ? &sets.sps
                                        : type == 34 ? &sets.pps
                                                     : nullptr);
            if (slot != nullptr && slot->empty()) *slot = nal;
        }
    }
    return sets;
}

// avcC: version, profile, compatibility, level, 0xFF, one SPS, its length
// and bytes, one PPS, its length and bytes.
inline Bytes avcc_payload(const ParameterSets &sets) {
    const Bytes &sps = sets.sps, &pps = sets.pps;
    Bytes p = {1, sps.size() > 1 ? sps[1] : uint8_t{0}, sps.size() > 2 ? sps[2] : uint8_t{0},
               sps.size() > 3 ? sps[3] : uint8_t{0}, 0xFF, 0xE1,
               static_cast<uint8_t>(sps.size() >> 8), static_cast<uint8_t>(sps.size())};
    p.insert(p.end(), sps.begin(), sps.end());
    p.insert(p.end(), {1, static_cast<uint8_t>(pps.size() >> 8), static_cast<uint8_t>(pps.size())});
    p.insert(p.end(), pps.begin(), pps.end());
    return p;
}

// A sample-description record of the "hvc1" kind: a 4-byte size, "hvc1", a
// body the receiver skips, then from offset 117 the VPS, SPS and PPS arrays
// (array byte 0xA0 + k, one NAL, its 16-bit length).
inline Bytes hvc1_payload(const ParameterSets &sets) {
    Bytes p(117, 0);
    std::memcpy(p.data() + 4, "hvc1", 4);
    p[116] = 3;  // number of arrays
    const Bytes *arrays[3] = {&sets.vps, &sets.sps, &sets.pps};
    for (int k = 0; k < 3; ++k) {
        const Bytes &nal = *arrays[k];
        p.insert(p.end(), {static_cast<uint8_t>(0xA0 + k), 0, 1, static_cast<uint8_t>(nal.size() >> 8),
                           static_cast<uint8_t>(nal.size())});
        p.insert(p.end(), nal.begin(), nal.end());
    }
    const auto n = static_cast<uint32_t>(p.size());
    p[0] = static_cast<uint8_t>(n >> 24);
    p[1] = static_cast<uint8_t>(n >> 16);
    p[2] = static_cast<uint8_t>(n >> 8);
    p[3] = static_cast<uint8_t>(n);
    return p;
}

// NTP 32.32 counted from 1970, as a mirror header carries it.
inline uint64_t ntp_since_1970(uint64_t ns) {
    const uint64_t seconds = ns / 1000000000ULL, rest = ns % 1000000000ULL;
    return seconds << 32 | ((rest << 32) / 1000000000ULL);
}

struct MirrorHeader {
    int64_t size = 0;  // written as 32 bits: negative and huge sizes are possible
    uint8_t type = 0;
    uint8_t flags = 0;
    uint64_t timestamp = 0;
    std::array<float, 6> sizes = {1920, 1080, 0, 0, 1920, 1080};

    Bytes bytes() const {
        Bytes h(128, 0);
        const auto s = static_cast<uint32_t>(size);
        for (int k = 0; k < 4; ++k) h[k] = static_cast<uint8_t>(s >> (8 * k));
        h[4] = type;
        h[6] = flags;
        for (int k = 0; k < 8; ++k) h[8 + k] = static_cast<uint8_t>(timestamp >> (8 * k));
        for (int k = 0; k < 6; ++k) {
            uint32_t bits;
            std::memcpy(&bits, &sizes[static_cast<size_t>(k)], 4);
            for (int b = 0; b < 4; ++b) h[40 + 4 * k + b] = static_cast<uint8_t>(bits >> (8 * b));
        }
        // The compared copies of width and height.
        std::memcpy(h.data() + 16, h.data() + 56, 8);
        return h;
    }
};

// The stream cipher as a sender keeps it: one AES-128-CTR keystream for all
// video payloads after the keys are derived.
class MirrorStreamCipher {
public:
    MirrorStreamCipher(const uint8_t session_key[16], uint64_t stream_connection_id) {
        const std::string id = std::to_string(stream_connection_id);
        const Bytes key = digest("AirPlayStreamKey" + id, session_key);
        const Bytes iv = digest("AirPlayStreamIV" + id, session_key);
        ctx_ = EVP_CIPHER_CTX_new();
        if (ctx_ == nullptr || EVP_EncryptInit_ex(ctx_, EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) != 1)
            throw std::runtime_error("mirror sender cipher");
    }
    ~MirrorStreamCipher() { EVP_CIPHER_CTX_free(ctx_); }
    MirrorStreamCipher(const MirrorStreamCipher &) = delete;
    MirrorStreamCipher &operator=(const MirrorStreamCipher &) = delete;

    Bytes apply(const Bytes &in) {
        Bytes out(in.size());
        int n = 0;
        if (!in.empty() &&
            EVP_EncryptUpdate(ctx_, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
            throw std::runtime_error("mirror sender encrypt");
        return out;
    }

private:
    static Bytes digest(const std::string &text, const uint8_t session_key[16]) {
        Bytes input(text.begin(), text.end());
        input.insert(input.end(), session_key, session_key + 16);
        Bytes out(64);
        unsigned int n = 0;
        if (EVP_Digest(input.data(), input.size(), out.data(), &n, EVP_sha512(), nullptr) != 1)
            throw std::runtime_error("mirror sender digest");
        out.resize(16);
        return out;
    }
    EVP_CIPHER_CTX *ctx_ = nullptr;
};

class MirrorSender {
public:
    MirrorSender(const uint8_t session_key[16], uint64_t stream_connection_id)
        : cipher_(session_key, stream_connection_id) {}
    ~MirrorSender() { close(); }
    MirrorSender(const MirrorSender &) = delete;
    MirrorSender &operator=(const MirrorSender &) = delete;

    // Connects from `source_ip` (another loopback address plays another
    // host) to the same family's loopback address: 127.0.0.1 or ::1.
    bool connect(uint16_t port, const char *source_ip = "127.0.0.1") {
        close();
        const bool v6 = std::strchr(source_ip, ':') != nullptr;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        sockaddr_storage from{}, to{};
        socklen_t length;
        if (v6) {
            auto *f = reinterpret_cast<sockaddr_in6 *>(&from), *t = reinterpret_cast<sockaddr_in6 *>(&to);
            f->sin6_family = t->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, source_ip, &f->sin6_addr);
            t->sin6_addr = in6addr_loopback;
            t->sin6_port = htons(port);
            length = sizeof(sockaddr_in6);
        } else {
            auto *f = reinterpret_cast<sockaddr_in *>(&from), *t = reinterpret_cast<sockaddr_in *>(&to);
            f->sin_family = t->sin_family = AF_INET;
            ::inet_pton(AF_INET, source_ip, &f->sin_addr);
            ::inet_pton(AF_INET, "127.0.0.1", &t->sin_addr);
            t->sin_port = htons(port);
            length = sizeof(sockaddr_in);
        }
        const timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&from), length) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr *>(&to), length) != 0) {
            close();
            return false;
        }
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

    // Writes cycle through these chunk sizes; empty means one write per call.
    void set_chunks(std::vector<size_t> pattern) { chunks_ = std::move(pattern); }

    bool send_codec(int codec, const ParameterSets &sets, uint64_t timestamp, uint8_t flags = 0,
                    std::array<float, 6> sizes = {1920, 1080, 0, 0, 1920, 1080}) {
        return send_codec_payload(codec == 2 ? hvc1_payload(sets) : avcc_payload(sets), timestamp, flags, sizes);
    }
    bool send_codec_payload(const Bytes &payload, uint64_t timestamp, uint8_t flags = 0,
                            std::array<float, 6> sizes = {1920, 1080, 0, 0, 1920, 1080}) {
        MirrorHeader h;
        h.size = static_cast<int64_t>(payload.size());
        h.type = 1;
        h.flags = flags;
        h.timestamp = timestamp;
        h.sizes = sizes;
        return send_packet(h, payload);
    }
    // An Annex-B access unit, framed and encrypted.
    bool send_unit(const Bytes &au, uint64_t timestamp) { return send_video_payload(length_prefixed(au), timestamp); }
    bool send_video_payload(const Bytes &plain, uint64_t timestamp) {
        MirrorHeader h;
        h.size = static_cast<int64_t>(plain.size());
        h.timestamp = timestamp;
        return send_packet(h, cipher_.apply(plain));
    }
    // The packet's header and the first `bytes` of its encrypted payload; the
    // rest is never sent (the keystream still moves past all of it).
    bool write_partial_unit(const Bytes &au, uint64_t timestamp, size_t bytes) {
        const Bytes plain = length_prefixed(au);
        MirrorHeader h;
        h.size = static_cast<int64_t>(plain.size());
        h.timestamp = timestamp;
        Bytes all = h.bytes();
        const Bytes encrypted = cipher_.apply(plain);
        all.insert(all.end(), encrypted.begin(), encrypted.begin() + static_cast<std::ptrdiff_t>(bytes));
        return write(all.data(), all.size());
    }
    bool send_packet(const MirrorHeader &h, const Bytes &payload) {
        Bytes all = h.bytes();
        all.insert(all.end(), payload.begin(), payload.end());
        return write(all.data(), all.size());
    }
    bool write(const uint8_t *data, size_t n) {
        size_t at = 0, turn = 0;
        while (at < n) {
            size_t step = n - at;
            if (!chunks_.empty()) step = std::min(step, chunks_[turn++ % chunks_.size()]);
            const ssize_t sent = ::send(fd_, data + at, step, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return false;
            at += static_cast<size_t>(sent);
        }
        return true;
    }
    // True once the receiver has closed the connection (end of stream or
    // reset), within `limit`.
    bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                uint8_t byte;
                const ssize_t got = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
            }
        }
        return false;
    }

private:
    MirrorStreamCipher cipher_;
    std::vector<size_t> chunks_;
    int fd_ = -1;
};

}  // namespace airplay_test
