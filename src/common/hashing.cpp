#include "common/hashing.hpp"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace TAVRIK_NS {

namespace {
// The algorithm is fetched once per process; each thread reuses one digest context.
const EVP_MD *sha256_md() {
    static const EVP_MD *md = [] {
        const EVP_MD *m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (!m) throw std::runtime_error("SHA-256 is not available from libcrypto");
        return m;
    }();
    return md;
}

struct Ctx {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(ctx); }
};
}  // namespace

Digest sha256(std::string_view bytes) {
    thread_local Ctx c;
    if (!c.ctx) throw std::bad_alloc();
    Digest out{};
    unsigned int len = 0;
    if (EVP_DigestInit_ex2(c.ctx, sha256_md(), nullptr) != 1 ||
        EVP_DigestUpdate(c.ctx, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(c.ctx, out.data(), &len) != 1 || len != out.size())
        throw std::runtime_error("SHA-256 computation failed");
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
