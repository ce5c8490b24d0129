// Run-independent identities of texts: the 32-bit `text_hash` that every value type stores
// as its hash, and 64-character hexadecimal SHA-256 digest identifiers.
#pragma once

#include "common/ns.hpp"

#include <openssl/sha.h>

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

// Lowercase hexadecimal SHA-256 digest of UTF-8 bytes.
std::string digest_hex(std::string_view utf8);

// What the host sees as the hash of a value whose stored hash is `h` (-1 is reserved).
inline int64_t host_hash(int32_t h) { return h == -1 ? -2 : h; }

}  // namespace tavrik
