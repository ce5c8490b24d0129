// The low-level interface is deprecated in OpenSSL 3 but still runs the same code (with the
// CPU's SHA extensions where it has them) without the per-call provider dispatch of the EVP
// interface, which costs more than the hashing itself for the short texts hashed here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "common/hashing.hpp"

#include <openssl/sha.h>

#include <mutex>
#include <stdexcept>
#include <thread>

namespace TAVRIK_NS {

namespace hash_trace {
std::atomic<bool> on{false};
namespace {
std::mutex mu;
std::vector<std::string> *sink = nullptr;
std::thread::id owner;
}  // namespace

bool start(std::vector<std::string> *into) {
    std::lock_guard<std::mutex> g(mu);
    if (sink) return false;
    sink = into;
    owner = std::this_thread::get_id();
    on.store(true, std::memory_order_relaxed);
    return true;
}

void stop() {
    std::lock_guard<std::mutex> g(mu);
    on.store(false, std::memory_order_relaxed);
    sink = nullptr;
}

// A text fed to a Sha256 in parts partly before the recorder went on is recorded from where
// it went on.
void record(std::string_view text) {
    std::lock_guard<std::mutex> g(mu);
    if (sink && std::this_thread::get_id() == owner) sink->emplace_back(text);
}
}  // namespace hash_trace

Digest sha256(std::string_view bytes) {
    Digest out{};
    SHA256_CTX c;
    if (SHA256_Init(&c) != 1 || SHA256_Update(&c, bytes.data(), bytes.size()) != 1 || SHA256_Final(out.data(), &c) != 1)
        throw std::runtime_error("SHA-256 computation failed");
    if (hash_trace::on.load(std::memory_order_relaxed)) [[unlikely]]
        hash_trace::record(bytes);
    return out;
}

Sha256::Sha256() {
    if (SHA256_Init(&ctx_) != 1) throw std::runtime_error("SHA-256 computation failed");
}

Sha256 &Sha256::update(std::string_view bytes) {
    if (SHA256_Update(&ctx_, bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 computation failed");
    if (hash_trace::on.load(std::memory_order_relaxed)) [[unlikely]] {
        if (!traced_) traced_.reset(new std::string());
        traced_->append(bytes);
    }
    return *this;
}

Digest Sha256::digest() const {
    SHA256_CTX c = ctx_;
    Digest out{};
    if (SHA256_Final(out.data(), &c) != 1) throw std::runtime_error("SHA-256 computation failed");
    if (hash_trace::on.load(std::memory_order_relaxed)) [[unlikely]]
        hash_trace::record(traced_ ? std::string_view(*traced_) : std::string_view());
    return out;
}

Digest Sha256::finish() {
    Digest out{};
    if (SHA256_Final(out.data(), &ctx_) != 1) throw std::runtime_error("SHA-256 computation failed");
    if (hash_trace::on.load(std::memory_order_relaxed)) [[unlikely]]
        hash_trace::record(traced_ ? std::string_view(*traced_) : std::string_view());
    return out;
}

int32_t text_hash(std::string_view utf8) {
    return text_hash_of(sha256(utf8));
}

std::string digest_hex(std::string_view utf8) {
    std::string out(64, '0');
    write_hex(sha256(utf8), out.data());
    return out;
}

}  // namespace tavrik
