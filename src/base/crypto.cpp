#include "base/crypto.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvane::base {

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

[[noreturn]] void fatal(const char* what, int rc) {
  std::fprintf(stderr, "fatal: %s: %s\n", what, gnutls_strerror(rc));
  std::abort();
}

}  // namespace

void Sha256::HandleFree::operator()(hash_hd_st* h) const {
  // Discards the digest of a hash that was never finished.
  gnutls_hash_deinit(h, nullptr);
}

Sha256::Sha256() {
  gnutls_hash_hd_t h = nullptr;
  // SHA-256 in software cannot be missing; failing here means the library is
  // unusable, and every transfer check would be wrong.
  if (int rc = gnutls_hash_init(&h, GNUTLS_DIG_SHA256); rc < 0) fatal("gnutls_hash_init", rc);
  h_.reset(h);
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  if (!h_) fatal("Sha256::update after finish");
  if (data.empty()) return;
  if (int rc = gnutls_hash(h_.get(), data.data(), data.size()); rc < 0) fatal("gnutls_hash", rc);
}

void Sha256::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha256Digest Sha256::finish() {
  if (!h_) fatal("Sha256::finish called twice");
  Sha256Digest digest{};
  gnutls_hash_deinit(h_.release(), digest.data());
  return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

Sha256Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

Status randomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return ok();
  if (int rc = gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size()); rc < 0) {
    return Error(std::string("random bytes: ") + gnutls_strerror(rc));
  }
  return ok();
}

}  // namespace corvane::base
