#include "base/crypto.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <string>

#include "base/check.h"

namespace corvane::base {

namespace {

// The system's random source and hash failing leave nothing sound to go on
// with: a broken invariant, not input.
[[noreturn]] void fatalGnutls(const char* what, int rc, const char* file = __builtin_FILE(),
                              int line = __builtin_LINE()) {
  fatal(std::string(what) + ": " + gnutls_strerror(rc), file, line);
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
  if (int rc = gnutls_hash_init(&h, GNUTLS_DIG_SHA256); rc < 0) fatalGnutls("gnutls_hash_init", rc);
  h_.reset(h);
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  if (!h_) fatal("Sha256::update after finish");
  if (data.empty()) return;
  if (int rc = gnutls_hash(h_.get(), data.data(), data.size()); rc < 0) fatalGnutls("gnutls_hash", rc);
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
