// Run-independent identities of texts: the 32-bit `text_hash` that every value type stores
// as its hash, and 64-character hexadecimal SHA-256 digest identifiers.
#pragma once

#include "common/ns.hpp"

#include <openssl/sha.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace TAVRIK_NS {

using Digest = std::array<unsigned char, 32>;

// SHA-256 of raw bytes (OpenSSL's implementation, the one the host's hashlib runs).
Digest sha256(std::string_view bytes);

// A SHA-256 computation fed in parts. A copy carries on from where the original stands,
// so texts that share a prefix can hash the prefix once.
class Sha256 {
public:
    Sha256();
    Sha256(const Sha256 &o) : ctx_(o.ctx_), traced_(o.traced_ ? new std::string(*o.traced_) : nullptr) {}
    Sha256 &operator=(const Sha256 &o) {
        if (this != &o) {
            ctx_ = o.ctx_;
            traced_.reset(o.traced_ ? new std::string(*o.traced_) : nullptr);
        }
        return *this;
    }
    Sha256 &update(std::string_view bytes);
    Digest digest() const;  // of everything fed so far; the object is left as it was
    Digest finish();        // the same, ending this computation (nothing may be fed after)

private:
    SHA256_CTX ctx_;
    std::unique_ptr<std::string> traced_;  // the bytes fed so far, kept only while a hash recorder is on
};

// A test-only recorder of every text hashed through this file (the probe module
// tavrik.regex._hashprobe measures with it what the digest ids of a computation cost). While
// it is on, the texts hashed on the thread that switched it on are appended to `into`; one
// recorder at a time. Off, it costs every hash one relaxed load.
namespace hash_trace {
extern std::atomic<bool> on;
bool start(std::vector<std::string> *into);  // false when another recorder is on
void stop();
void record(std::string_view text);
}  // namespace hash_trace

// Signed 32-bit hash of UTF-8 bytes: digest bytes 4..7 read as a big-endian
// two's-complement integer.
int32_t text_hash(std::string_view utf8);
// The same, of a text whose digest is `d`.
inline int32_t text_hash_of(const Digest &d) {
    return (int32_t) ((uint32_t(d[4]) << 24) | (uint32_t(d[5]) << 16) | (uint32_t(d[6]) << 8) | uint32_t(d[7]));
}

// The 64 lowercase hexadecimal digits of a digest, written to `out`.
inline void write_hex(const Digest &d, char *out) {
#if defined(__SSE2__)
    // sixteen bytes at a time: high and low nibbles interleaved, each nibble n becoming
    // '0' + n, plus 39 more when n > 9 (to reach 'a')
    const __m128i low4 = _mm_set1_epi8(0x0f), nine = _mm_set1_epi8(9), zero = _mm_set1_epi8('0'),
                  gap = _mm_set1_epi8('a' - '0' - 10);
    for (size_t i = 0; i < d.size(); i += 16) {
        __m128i b = _mm_loadu_si128((const __m128i *) (d.data() + i));
        __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), low4), lo = _mm_and_si128(b, low4);
        __m128i first = _mm_unpacklo_epi8(hi, lo), second = _mm_unpackhi_epi8(hi, lo);
        first = _mm_add_epi8(_mm_add_epi8(first, zero), _mm_and_si128(_mm_cmpgt_epi8(first, nine), gap));
        second = _mm_add_epi8(_mm_add_epi8(second, zero), _mm_and_si128(_mm_cmpgt_epi8(second, nine), gap));
        _mm_storeu_si128((__m128i *) (out + 2 * i), first);
        _mm_storeu_si128((__m128i *) (out + 2 * i + 16), second);
    }
#else
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < d.size(); ++i) {
        out[2 * i] = hex[d[i] >> 4];
        out[2 * i + 1] = hex[d[i] & 15];
    }
#endif
}


// Lowercase hexadecimal SHA-256 digest of UTF-8 bytes.
std::string digest_hex(std::string_view utf8);

// What the host sees as the hash of a value whose stored hash is `h` (-1 is reserved).
inline int64_t host_hash(int32_t h) { return h == -1 ? -2 : h; }

}  // namespace tavrik
