// The low-level interface is deprecated in OpenSSL 3 but still runs the same code (with the
// CPU's SHA extensions where it has them) without the per-call provider dispatch of the EVP
// interface, which costs more than the hashing itself for the short texts hashed here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "common/hashing.hpp"

#include <openssl/sha.h>

#include <stdexcept>

namespace TAVRIK_NS {

Digest sha256(std::string_view bytes) {
    Digest out{};
    SHA256_CTX c;
    if (SHA256_Init(&c) != 1 || SHA256_Update(&c, bytes.data(), bytes.size()) != 1 || SHA256_Final(out.data(), &c) != 1)
        throw std::runtime_error("SHA-256 computation failed");
    return out;
}

Sha256::Sha256() {
    if (SHA256_Init(&ctx_) != 1) throw std::runtime_error("SHA-256 computation failed");
}

Sha256 &Sha256::update(std::string_view bytes) {
    if (SHA256_Update(&ctx_, bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 computation failed");
    return *this;
}

Digest Sha256::digest() const {
    SHA256_CTX c = ctx_;
    Digest out{};
    if (SHA256_Final(out.data(), &c) != 1) throw std::runtime_error("SHA-256 computation failed");
    return out;
}

int32_t text_hash(std::string_view utf8) {
    Digest d = sha256(utf8);
    uint32_t v = (uint32_t(d[4]) << 24) | (uint32_t(d[5]) << 16) | (uint32_t(d[6]) << 8) | uint32_t(d[7]);
    return (int32_t) v;
}

std::string digest_hex(std::string_view utf8) {
    static const char hex[] = "0123456789abcdef";
    Digest d = sha256(utf8);
    std::string out(64, '0');
    for (size_t i = 0; i < d.size(); ++i) {
        out[2 * i] = hex[d[i] >> 4];
        out[2 * i + 1] = hex[d[i] & 15];
    }
    return out;
}

}  // namespace tavrik
