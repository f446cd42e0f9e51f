// The audio ring against bare EVP: 256 ALAC-sized packets (12-byte header and
// a 1000-byte payload, 62 whole blocks and a clear tail) put into the ring,
// decrypted there from the session IV each, and taken out in order; the
// reference decrypts the same payloads with EVP AES-128-CBC, one context
// re-initialised per packet. The ratio is the ring's cost per packet.
#include "airplay/streams/raop_buffer.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr int kPackets = 256;
constexpr int kPayload = 1000;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIv[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

const std::vector<std::vector<uint8_t>> &packets() {
    static const std::vector<std::vector<uint8_t>> all = [] {
        std::vector<std::vector<uint8_t>> list;
        for (int seq = 0; seq < kPackets; ++seq) {
            std::vector<uint8_t> p(12 + kPayload);
            p[0] = 0x80;
            p[1] = 0x60;
            p[2] = static_cast<uint8_t>(seq >> 8);
            p[3] = static_cast<uint8_t>(seq);
            for (size_t k = 12; k < p.size(); ++k) p[k] = static_cast<uint8_t>(k * 31 + seq);
            list.push_back(std::move(p));
        }
        return list;
    }();
    return all;
}

void BM_reference_evp_cbc(benchmark::State &state) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(kPayload);
    for (auto _ : state) {
        for (const auto &p : packets()) {
            int n = 0;
            EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, kIv);
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            EVP_DecryptUpdate(ctx, out.data(), &n, p.data() + 12, kPayload / 16 * 16);
            benchmark::DoNotOptimize(out.data());
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_reference_evp_cbc);

void BM_raop_buffer_put_take_evp_cbc(benchmark::State &state) {
    raop_buffer_t *ring = raop_buffer_create(nullptr, kKey, kIv);
    for (auto _ : state) {
        for (const auto &p : packets()) {
            raop_buffer_put(ring, p.data(), static_cast<int>(p.size()), 1);
            int length = 0;
            uint32_t rtp = 0;
            uint16_t seq = 0;
            uint8_t *payload = raop_buffer_take(ring, &length, &rtp, &seq, 0);
            if (payload == nullptr) {
                state.SkipWithError("nothing taken");
                raop_buffer_free(ring);
                return;
            }
            benchmark::DoNotOptimize(payload);
            std::free(payload);
        }
        raop_buffer_clear(ring, 65536);
    }
    raop_buffer_free(ring);
    state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_raop_buffer_put_take_evp_cbc);

}  // namespace
