/*
 * Plays the sending half of an RTP audio stream against a receiver on 127.0.0.1. The constructor
 * binds a data and a control UDP socket and starts a thread that polls the control one; set_ports
 * must then be called before anything is sent, because both destination ports start at 0. Audio is
 * encrypted, put behind an RTP header and sent from the data socket, while sync and retransmitted
 * packets leave from the control socket. The polling thread and the test share the list of resend
 * requests under a mutex, and a stop flag ends the thread on destruction.
 */
#pragma once
// An RTP audio sender for the audio receiver's tests, on plain sockets and
// OpenSSL directly: data packets encrypted with AES-128-CBC (whole blocks; a
// shorter tail stays clear), sync and retransmitted packets from its control
// socket, and a recorder of the resend requests that reach that socket.
// Loss is scripted by the test: it simply does not send a packet.
#include "tests/airplay/support/timing_responder.hpp"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace airplay_test {

// The output is as long as the input: for 100 bytes, whole is 96 and the last 4 are copied
// unchanged. Each call starts again from the given iv, so a packet can be decrypted even when the
// ones before it were lost.
inline std::vector<uint8_t> cbc_encrypt_blocks(const uint8_t key[16], const uint8_t iv[16],
                                               const std::vector<uint8_t> &plain) {
    std::vector<uint8_t> out = plain;
    const size_t whole = plain.size() / 16 * 16;
    if (whole == 0) return out;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // With padding off and a multiple of 16 bytes as input, EVP_EncryptUpdate writes every block
    // itself, so no final call follows.
    if (ctx == nullptr || EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(whole)) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        throw std::runtime_error("cbc encrypt");
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// The three big-endian 16-bit fields of an 8-byte request, from byte 2 on, already in host order.
// The arrival time uses the steady clock, so gaps between requests are not disturbed by clock
// changes.
struct ResendRequest {
    uint16_t counter, first, count;
    std::chrono::steady_clock::time_point at;
};

class RtpSender {
public:
    // Key and iv are copied, so the caller's arrays may go away. The thread starts last because
    // run() polls control_fd_ at once; a bind that throws does so before any thread exists.
    RtpSender(const char *ip, const uint8_t key[16], const uint8_t iv[16]) {
        std::memcpy(key_, key, 16);
        std::memcpy(iv_, iv, 16);
        uint16_t ignored = 0;
        data_fd_ = bound_udp(ip, &ignored);
        control_fd_ = bound_udp(ip, &control_port_);
        thread_ = std::thread([this] { run(); });
    }
    // The join comes before the closes, so the thread cannot poll a descriptor that is closed or
    // already reused. The 10 ms poll timeout keeps the wait short.
    ~RtpSender() {
        stop_ = true;
        thread_.join();
        ::close(data_fd_);
        ::close(control_fd_);
    }
    RtpSender(const RtpSender &) = delete;
    RtpSender &operator=(const RtpSender &) = delete;

    uint16_t control_port() const { return control_port_; }
    void set_ports(uint16_t receiver_control, uint16_t receiver_data) {
        receiver_control_ = receiver_control;
        receiver_data_ = receiver_data;
    }

    // A 12-byte header with big-endian fields: the sequence number in bytes 2 and 3, the timestamp
    // in 4 to 7, and a fixed source identifier of 1. Sequence number 0x1234 gives the bytes 0x12,
    // 0x34.
    static std::vector<uint8_t> header(uint16_t seqnum, uint32_t rtp_timestamp, uint8_t type = 0x60) {
        std::vector<uint8_t> h = {0x80, type, static_cast<uint8_t>(seqnum >> 8), static_cast<uint8_t>(seqnum),
                                  static_cast<uint8_t>(rtp_timestamp >> 24), static_cast<uint8_t>(rtp_timestamp >> 16),
                                  static_cast<uint8_t>(rtp_timestamp >> 8), static_cast<uint8_t>(rtp_timestamp),
                                  0, 0, 0, 1};
        return h;
    }
    // Only the payload is encrypted. The same arguments give the same bytes, so the packet inside
    // a retransmission equals the one first built for that sequence number.
    std::vector<uint8_t> packet(uint16_t seqnum, uint32_t rtp_timestamp, const std::vector<uint8_t> &plain) const {
        std::vector<uint8_t> p = header(seqnum, rtp_timestamp);
        const auto encrypted = cbc_encrypt_blocks(key_, iv_, plain);
        p.insert(p.end(), encrypted.begin(), encrypted.end());
        return p;
    }
    void send_data(uint16_t seqnum, uint32_t rtp_timestamp, const std::vector<uint8_t> &plain) {
        send_raw_data(packet(seqnum, rtp_timestamp, plain));
    }
    void send_raw_data(const std::vector<uint8_t> &bytes) { send_to(data_fd_, receiver_data_, bytes); }
    void send_raw_control(const std::vector<uint8_t> &bytes) { send_to(control_fd_, receiver_control_, bytes); }
    // Sends 20 bytes: four fixed ones, the timestamp at 4, the NTP time at 8 and the same
    // timestamp again at 16, each with its highest byte first.
    void send_sync(uint32_t rtp_timestamp, uint64_t ntp) {
        std::vector<uint8_t> p = {0x90, 0xD4, 0x00, 0x07};
        for (int k = 3; k >= 0; --k) p.push_back(static_cast<uint8_t>(rtp_timestamp >> (8 * k)));
        for (int k = 7; k >= 0; --k) p.push_back(static_cast<uint8_t>(ntp >> (8 * k)));
        for (int k = 3; k >= 0; --k) p.push_back(static_cast<uint8_t>(rtp_timestamp >> (8 * k)));
        send_raw_control(p);
    }
    // Puts a complete data packet, RTP header included, behind four extra bytes, so the original
    // sequence number lands in bytes 6 and 7.
    void send_retransmission(uint16_t seqnum, uint32_t rtp_timestamp, const std::vector<uint8_t> &plain) {
        std::vector<uint8_t> p = {0x80, 0xD6, 0x00, 0x01};
        const auto inner = packet(seqnum, rtp_timestamp, plain);
        p.insert(p.end(), inner.begin(), inner.end());
        send_raw_control(p);
    }
    std::vector<ResendRequest> requests() {
        std::lock_guard guard(lock_);
        return requests_;
    }

private:
    static void send_to(int fd, uint16_t port, const std::vector<uint8_t> &bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    void run() {
        uint8_t buffer[64];
        while (!stop_) {
            pollfd p{control_fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = ::recv(control_fd_, buffer, sizeof buffer, 0);
            // Anything but an 8-byte datagram with this prefix is dropped. The buffer is larger
            // than 8 so that a longer datagram is not cut down to a matching size. Bytes 4 to 7 of
            // 01 02 00 03 give first 258 and count 3.
            if (n == 8 && buffer[0] == 0x80 && buffer[1] == 0xD5) {
                std::lock_guard guard(lock_);
                requests_.push_back({static_cast<uint16_t>(buffer[2] << 8 | buffer[3]),
                                     static_cast<uint16_t>(buffer[4] << 8 | buffer[5]),
                                     static_cast<uint16_t>(buffer[6] << 8 | buffer[7]),
                                     std::chrono::steady_clock::now()});
            }
        }
    }

    uint8_t key_[16], iv_[16];
    int data_fd_ = -1, control_fd_ = -1;
    uint16_t control_port_ = 0;
    std::atomic<uint16_t> receiver_control_{0}, receiver_data_{0};
    std::atomic<bool> stop_{false};
    std::mutex lock_;  // guards requests_
    std::vector<ResendRequest> requests_;
    std::thread thread_;
};

}  // namespace airplay_test
