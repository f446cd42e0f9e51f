/*
 * Drives a receiver through an RTSP session over one TCP connection and takes its replies apart
 * for checking. Requests are written as text and sent whole; received bytes collect in one buffer,
 * from which a reply is cut once its head and body are complete. Pairing runs over the same path
 * and leaves behind the shared secret that the audio key is later derived from, so pair() has to
 * come before audio_key(). Property-list bodies are built and read through an owning wrapper
 * around libplist nodes, whose readers return fallback values when a node is missing or of the
 * wrong type.
 */
#pragma once
// The sender's side of an RTSP session for the library's tests, on plain
// sockets, OpenSSL and libplist directly (never the library's wrappers): an
// RTSP client with its own reply reader (the receiver's "RTSP/1.0 200"
// replies are not something an HTTP request parser reads), pair-setup and
// pair-verify, the audio key of the key transport, and property-list helpers.
#include <openssl/evp.h>
#include <plist/plist.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace airplay_test {

// An owned property list node.
class Plist {
public:
    Plist() = default;
    explicit Plist(plist_t node) : node_(node) {}
    ~Plist() {
        if (node_ != nullptr) plist_free(node_);
    }
    // The source is left null, so just one wrapper frees the node. Declaring the moves also rules
    // out copies, which would free it twice.
    Plist(Plist &&other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    // After the swap the old node belongs to other and is freed when other is destroyed.
    Plist &operator=(Plist &&other) noexcept {
        std::swap(node_, other.node_);
        return *this;
    }
    static Plist dict() { return Plist(plist_new_dict()); }
    static Plist array() { return Plist(plist_new_array()); }
    // Empty input skips libplist and gives a null Plist, which the bool operator reports as false.
    static Plist parse(const std::string &bin) {
        plist_t root = nullptr;
        if (!bin.empty()) plist_from_bin(bin.data(), static_cast<uint32_t>(bin.size()), &root);
        return Plist(root);
    }
    plist_t get() const { return node_; }
    // After this the wrapper no longer frees the node; whoever takes the pointer must, or must
    // hand it to a container that does.
    plist_t release() { return std::exchange(node_, nullptr); }
    explicit operator bool() const { return node_ != nullptr; }

    // Builders; the value node is taken over.
    Plist &set(const char *key, plist_t value) {
        plist_dict_set_item(node_, key, value);
        return *this;
    }
    // A libplist container owns its items, so the wrapper has to let go here or the node would be
    // freed twice. Since Plist cannot be copied, a named value must be passed with std::move.
    Plist &set(const char *key, Plist value) { return set(key, value.release()); }
    Plist &set_uint(const char *key, uint64_t value) { return set(key, plist_new_uint(value)); }
    Plist &set_string(const char *key, const std::string &value) {
        return set(key, plist_new_string(value.c_str()));
    }
    Plist &set_data(const char *key, const std::string &bytes) {
        return set(key, plist_new_data(bytes.data(), bytes.size()));
    }
    Plist &set_bool(const char *key, bool value) { return set(key, plist_new_bool(value ? 1 : 0)); }
    // This node must be an array. It takes over the value just as set() does for a dictionary.
    Plist &append(Plist value) {
        plist_array_append_item(node_, value.release());
        return *this;
    }
    std::string bin() const {
        char *out = nullptr;  // libplist 2.2 writes nothing unless this starts null
        uint32_t length = 0;
        plist_to_bin(node_, &out, &length);
        // The length is passed along because binary property lists contain zero bytes, at which a
        // plain C string would end.
        std::string bytes(out != nullptr ? out : "", out != nullptr ? length : 0);
        std::free(out);
        return bytes;
    }

    // Readers on a dictionary (this node) and on any node.
    plist_t item(const char *key) const {
        // The returned node still belongs to this dictionary: do not free it, and do not use it
        // after the Plist is gone. A null node or one of another type gives null.
        return node_ != nullptr && plist_get_node_type(node_) == PLIST_DICT
                   ? plist_dict_get_item(node_, key)
                   : nullptr;
    }
    static bool is(plist_t node, plist_type type) {
        return node != nullptr && plist_get_node_type(node) == type;
    }
    // The default fallback keeps a missing or mistyped node apart from a real 0.
    static uint64_t uint_of(plist_t node, uint64_t fallback = UINT64_MAX) {
        if (!is(node, PLIST_UINT)) return fallback;
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return v;
    }
    // Gives -1 for anything but a real node, integer nodes included.
    static double real_of(plist_t node) {
        double v = -1;
        if (is(node, PLIST_REAL)) plist_get_real_val(node, &v);
        return v;
    }
    static std::string string_of(plist_t node) {
        // The placeholder text makes a failed comparison show that the node had the wrong type,
        // which an empty string would hide.
        if (!is(node, PLIST_STRING)) return "<not a string>";
        char *v = nullptr;
        plist_get_string_val(node, &v);
        std::string s(v != nullptr ? v : "");
        // libplist hands out its own allocation for strings and data, so it is copied into the
        // std::string and then freed.
        std::free(v);
        return s;
    }
    static std::string data_of(plist_t node) {
        if (!is(node, PLIST_DATA)) return "<not data>";
        char *v = nullptr;
        uint64_t n = 0;
        plist_get_data_val(node, &v, &n);
        std::string s(v != nullptr ? v : "", v != nullptr ? n : 0);
        std::free(v);
        return s;
    }
    // Gives 1, 0, or -1 for a node that is not a boolean. As -1 counts as true in a condition,
    // compare the result with 0 or 1.
    static int bool_of(plist_t node) {
        if (!is(node, PLIST_BOOLEAN)) return -1;
        uint8_t v = 0;
        plist_get_bool_val(node, &v);
        return v;
    }
    // Does for nested nodes what item() does for the root. Null in gives null out, so lookups can
    // be chained, as in at(key(root, "a"), 0), and checked once at the end.
    static plist_t key(plist_t dict, const char *name) {
        return is(dict, PLIST_DICT) ? plist_dict_get_item(dict, name) : nullptr;
    }
    static plist_t at(plist_t array, uint32_t index) {
        return is(array, PLIST_ARRAY) && index < plist_array_get_size(array)
                   ? plist_array_get_item(array, index)
                   : nullptr;
    }
    static uint32_t size(plist_t array) {
        return is(array, PLIST_ARRAY) ? plist_array_get_size(array) : 0;
    }

private:
    plist_t node_ = nullptr;
};

// One parsed reply. If the head never arrived, code stays 0; if only the body was cut short, the
// status line and headers are filled and the body is empty.
struct RtspReply {
    std::string status_line;  // without CR LF; empty when no reply came
    int code = 0;
    std::map<std::string, std::string> headers;
    std::string body;

    bool has(const std::string &name) const { return headers.count(name) != 0; }
    // A missing header and an empty one both give an empty string; has() tells them apart. Names
    // must match in case.
    std::string header(const std::string &name) const {
        auto it = headers.find(name);
        return it != headers.end() ? it->second : std::string();
    }
    // Parses the body anew on each call; the caller owns the result and must keep it while using
    // nodes from it.
    Plist plist() const { return Plist::parse(body); }
};

namespace detail {

inline std::vector<uint8_t> sha512(const std::vector<uint8_t> &in) {
    uint8_t digest[64];
    unsigned n = 0;
    if (EVP_Digest(in.data(), in.size(), digest, &n, EVP_sha512(), nullptr) != 1) {
        throw std::runtime_error("sha512");
    }
    return {digest, digest + 64};
}

// The caller owns the key. EVP_PKEY_CTX_free accepts null, so the failure path frees c without a
// check.
inline EVP_PKEY *keygen(int id) {
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_id(id, nullptr);
    if (c == nullptr || EVP_PKEY_keygen_init(c) != 1 || EVP_PKEY_keygen(c, &key) != 1) {
        EVP_PKEY_CTX_free(c);
        throw std::runtime_error("keygen");
    }
    EVP_PKEY_CTX_free(c);
    return key;
}

// Raw public keys of both types made here, X25519 and Ed25519, are 32 bytes long, hence the fixed
// size.
inline std::vector<uint8_t> raw_public(EVP_PKEY *key) {
    std::vector<uint8_t> out(32);
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(key, out.data(), &n);
    return out;
}

}  // namespace detail

// Each object makes its own key pairs, so it appears to the receiver as a new sender. Nothing here
// is locked: the socket, buffer and CSeq counter are for one thread at a time.
class RtspSender {
public:
    // Connects to 127.0.0.1:port, from `source` when given (another loopback
    // address plays another host).
    explicit RtspSender(uint16_t port, const char *source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source != nullptr) {
            sockaddr_in from{};
            // The port stays 0, so the system picks one and only the source address is forced.
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A refused connection does not throw; the test learns of it from connected().
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
        x_ = detail::keygen(EVP_PKEY_X25519);
        ed_ = detail::keygen(EVP_PKEY_ED25519);
    }
    ~RtspSender() {
        if (fd_ >= 0) ::close(fd_);
        EVP_PKEY_free(x_);
        EVP_PKEY_free(ed_);
    }
    RtspSender(const RtspSender &) = delete;
    RtspSender &operator=(const RtspSender &) = delete;

    bool connected() const { return connected_; }
    // Empty until pair() derives it. That happens before the receiver's signature is checked, so a
    // filled secret does not prove that pairing succeeded.
    const std::vector<uint8_t> &shared_secret() const { return secret_; }
    const std::vector<uint8_t> &server_public_key() const { return server_pk_; }

    // One request with the next CSeq (unless `cseq` is false) and its reply.
    RtspReply request(const std::string &method, const std::string &url, const std::string &body = "",
                      const std::vector<std::pair<std::string, std::string>> &headers = {},
                      bool cseq = true,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::string text = method + " " + url + " RTSP/1.0\r\n";
        // The first request carries CSeq 1. A request sent without the header does not advance the
        // counter.
        if (cseq) text += "CSeq: " + std::to_string(++cseq_) + "\r\n";
        for (const auto &[name, value] : headers) text += name + ": " + value + "\r\n";
        if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += "\r\n" + body;
        send_all(text);
        // Replies are paired with requests by order alone; their CSeq is not compared.
        return read_reply(limit);
    }
    RtspReply request_plist(const std::string &method, const std::string &url, const Plist &body,
                            const std::vector<std::pair<std::string, std::string>> &extra = {}) {
        auto headers = extra;
        headers.emplace_back("Content-Type", "application/x-apple-binary-plist");
        return request(method, url, body.bin(), headers);
    }

    // Any request text as it stands (another protocol, no CSeq) and its reply.
    RtspReply exchange(const std::string &text, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        send_all(text);
        return read_reply(limit);
    }

    // True when the receiver closes the connection within the limit.
    bool closed_within(std::chrono::milliseconds limit) {
        // The deadline is fixed once, so data that keeps arriving cannot stretch the wait. Such
        // data stays in buffer_ for the next reply.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            const int result = fill(end);
            if (result < 0) return true;
            if (result == 0) return false;
        }
    }

    // pair-setup, then both pair-verify steps; checks the receiver's
    // signature with the key /pair-setup gave. False on any failure.
    bool pair() {
        const auto ed_pub = detail::raw_public(ed_);
        RtspReply setup = request("POST", "/pair-setup", bytes(ed_pub),
                                  {{"Content-Type", "application/octet-stream"}});
        // The reply must be exactly the receiver's raw Ed25519 public key, against which its
        // signature is checked below.
        if (setup.code != 200 || setup.body.size() != 32) return false;
        server_pk_.assign(setup.body.begin(), setup.body.end());
        const auto x_pub = detail::raw_public(x_);
        // The explicit length is needed because the literal holds zero bytes; without it the
        // string would end after the first byte. The whole body is 4 + 32 + 32 = 68 bytes.
        std::string one("\x01\x00\x00\x00", 4);
        one += bytes(x_pub) + bytes(ed_pub);
        RtspReply step1 = request("POST", "/pair-verify", one,
                                  {{"Content-Type", "application/octet-stream"}});
        // 96 bytes are the receiver's 32-byte X25519 public key followed by its 64-byte encrypted
        // signature.
        if (step1.code != 200 || step1.body.size() != 96) return false;
        const std::vector<uint8_t> server_x(step1.body.begin(), step1.body.begin() + 32);
        // This must come before ctr(), which takes its key and iv from secret_.
        secret_ = derive(server_x);
        const std::vector<uint8_t> sealed(step1.body.begin() + 32, step1.body.end());
        const auto signature = ctr(sealed, 0);
        // The receiver signs its own X25519 key followed by ours. Our signature below covers the
        // same two keys in reverse order, so the two messages are not interchangeable.
        std::vector<uint8_t> message = server_x;
        message.insert(message.end(), x_pub.begin(), x_pub.end());
        if (!verify(server_pk_, signature, message)) return false;
        message = x_pub;
        message.insert(message.end(), server_x.begin(), server_x.end());
        std::string two("\x00\x00\x00\x00", 4);
        // Both signatures use one keystream: the receiver's took bytes 0 to 63, so ours starts at
        // 64.
        two += bytes(ctr(sign(message), 64));
        RtspReply step2 = request("POST", "/pair-verify", two,
                                  {{"Content-Type", "application/octet-stream"}});
        return step2.code == 200;
    }

    // The audio key a paired sender and the receiver agree on:
    // SHA-512(ekey || pair-verify secret), first 16 bytes.
    std::vector<uint8_t> audio_key(const std::string &ekey) const {
        // Call this after pair(). While secret_ is empty the hash covers ekey alone and gives a
        // different key.
        std::vector<uint8_t> in(ekey.begin(), ekey.end());
        in.insert(in.end(), secret_.begin(), secret_.end());
        auto digest = detail::sha512(in);
        digest.resize(16);
        return digest;
    }

    // Copies by range, so zero bytes in keys and signatures are kept.
    static std::string bytes(const std::vector<uint8_t> &v) { return {v.begin(), v.end()}; }

    // A whole request written by the caller (an HTTP/1.1 one on the same
    // connection, for example) and its reply.
    RtspReply raw(const std::string &text,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        send_all(text);
        return read_reply(limit);
    }

private:
    void send_all(const std::string &text) {
        size_t at = 0;
        while (at < text.size()) {
            // send may accept only part of the text, so the loop goes on from at. MSG_NOSIGNAL
            // turns a closed peer into an error result where SIGPIPE would end the test process. A
            // failure just returns, and the read that follows reports what happened.
            const ssize_t n = ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }
    // 1 bytes arrived, 0 time ran out, -1 closed or failed.
    int fill(std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // Less than a whole millisecond left counts as expired. The test also keeps a negative
        // timeout from poll, which would wait without limit.
        if (left.count() <= 0) return 0;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready == 0) return 0;
        if (ready < 0) return -1;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // recv gives 0 when the peer has closed in an orderly way; that and an error are reported
        // alike.
        if (n <= 0) return -1;
        buffer_.append(chunk, static_cast<size_t>(n));
        return 1;
    }
    RtspReply read_reply(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        RtspReply reply;
        size_t head_end = std::string::npos;
        // The buffer is searched before waiting, because the previous read may already have
        // brought in this reply.
        while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (fill(end) <= 0) return reply;
        }
        const std::string head = buffer_.substr(0, head_end);
        size_t line_end = head.find("\r\n");
        reply.status_line = head.substr(0, line_end);
        const size_t space = reply.status_line.find(' ');
        // In "RTSP/1.0 200 OK" the space is at index 8, so atoi starts at 9 and stops after 200.
        if (space != std::string::npos) reply.code = std::atoi(reply.status_line.c_str() + space + 1);
        // A head with no header lines has no CR LF in it, so at starts at the end and the loop is
        // skipped.
        size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
        while (at < head.size()) {
            size_t next = head.find("\r\n", at);
            // The last header line has no CR LF of its own, since head was cut before the blank
            // line.
            if (next == std::string::npos) next = head.size();
            const std::string line = head.substr(at, next - at);
            const size_t colon = line.find(": ");
            // Lines without ": " are ignored, and a repeated name keeps its last value.
            if (colon != std::string::npos) reply.headers[line.substr(0, colon)] = line.substr(colon + 2);
            at = next + 2;
        }
        // Without Content-Length the body is taken as empty. A value that is not a number makes
        // std::stoul throw.
        const size_t length = reply.has("Content-Length") ? std::stoul(reply.header("Content-Length")) : 0;
        // The 4 is the CR LF CR LF after the head: with head_end 40 and length 10, the reply is
        // complete at 54 bytes.
        while (buffer_.size() < head_end + 4 + length) {
            if (fill(end) <= 0) return reply;
        }
        reply.body = buffer_.substr(head_end + 4, length);
        // Removes just this reply, so bytes that arrived behind it remain for the next call.
        buffer_.erase(0, head_end + 4 + length);
        return reply;
    }

    // Combines our private key with the receiver's public one, which gives both sides the same 32
    // bytes. server_x must hold 32 bytes, as pair() ensures. The steps are gathered into ok so
    // that both objects are freed before a failure throws.
    std::vector<uint8_t> derive(const std::vector<uint8_t> &server_x) {
        EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, server_x.data(), 32);
        EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(x_, nullptr);
        std::vector<uint8_t> secret(32);
        size_t n = 32;
        const bool ok = peer != nullptr && c != nullptr && EVP_PKEY_derive_init(c) == 1 &&
                        EVP_PKEY_derive_set_peer(c, peer) == 1 &&
                        EVP_PKEY_derive(c, secret.data(), &n) == 1;
        EVP_PKEY_CTX_free(c);
        EVP_PKEY_free(peer);
        if (!ok) throw std::runtime_error("x25519");
        return secret;
    }
    // Hashes the label, without its terminating zero, followed by the secret. The 16 bytes kept
    // fit both an AES-128 key and a CTR start block, and different labels turn one secret into
    // unrelated values.
    std::vector<uint8_t> half_hash(const char *label) const {
        std::vector<uint8_t> in(label, label + std::strlen(label));
        in.insert(in.end(), secret_.begin(), secret_.end());
        auto digest = detail::sha512(in);
        digest.resize(16);
        return digest;
    }
    // AES-128-CTR of the pair-verify signatures, after `skip` keystream bytes.
    std::vector<uint8_t> ctr(const std::vector<uint8_t> &in, size_t skip) const {
        const auto key = half_hash("Pair-Verify-AES-Key");
        const auto iv = half_hash("Pair-Verify-AES-IV");
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        std::vector<uint8_t> pad(skip + 1), out(in.size());
        int n = 0;
        EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
        // Encrypting skip throwaway bytes moves the keystream forward; a skip of 64 uses up four
        // blocks. CTR encryption and decryption are the same operation, so this function both
        // opens the receiver's signature and seals ours.
        if (skip > 0) EVP_EncryptUpdate(c, pad.data(), &n, pad.data(), static_cast<int>(skip));
        EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
        EVP_CIPHER_CTX_free(c);
        return out;
    }
    // Ed25519 hashes internally, so no digest is named, and OpenSSL supports it only through the
    // one-shot EVP_DigestSign. The signature is 64 bytes.
    std::vector<uint8_t> sign(const std::vector<uint8_t> &message) {
        EVP_MD_CTX *c = EVP_MD_CTX_new();
        std::vector<uint8_t> sig(64);
        size_t n = 64;
        EVP_DigestSignInit(c, nullptr, nullptr, nullptr, ed_);
        EVP_DigestSign(c, sig.data(), &n, message.data(), message.size());
        EVP_MD_CTX_free(c);
        return sig;
    }
    // Reads 32 bytes of pub and 64 of sig without looking at their sizes; pair() has checked the
    // reply lengths that fix both.
    static bool verify(const std::vector<uint8_t> &pub, const std::vector<uint8_t> &sig,
                       const std::vector<uint8_t> &message) {
        EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), 32);
        EVP_MD_CTX *c = EVP_MD_CTX_new();
        const bool ok = key != nullptr && EVP_DigestVerifyInit(c, nullptr, nullptr, nullptr, key) == 1 &&
                        EVP_DigestVerify(c, sig.data(), 64, message.data(), message.size()) == 1;
        EVP_MD_CTX_free(c);
        EVP_PKEY_free(key);
        return ok;
    }

    int fd_ = -1;
    bool connected_ = false;
    int cseq_ = 0;
    // Bytes received but not yet taken by a reply; they carry over from one call to the next.
    std::string buffer_;
    EVP_PKEY *x_ = nullptr;
    EVP_PKEY *ed_ = nullptr;
    std::vector<uint8_t> secret_, server_pk_;
};

}  // namespace airplay_test
