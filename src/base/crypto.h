// SHA-256 and cryptographically random bytes, through GnuTLS.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"

struct hash_hd_st;  // gnutls_hash_hd_t

namespace corvane::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256. Not copyable; finish() ends it (a further update or
// finish is a broken invariant and aborts). One thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  [[nodiscard]] Sha256Digest finish();

 private:
  struct HandleFree {
    void operator()(hash_hd_st* h) const;
  };
  std::unique_ptr<hash_hd_st, HandleFree> h_;
};

[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> data);
[[nodiscard]] Sha256Digest sha256(std::string_view data);

// Fills out with random bytes from the system's cryptographic generator.
[[nodiscard]] Status randomBytes(std::span<std::uint8_t> out);

}  // namespace corvane::base
