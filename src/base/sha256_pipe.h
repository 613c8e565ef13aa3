// Sha256Pipe: the SHA-256 of a byte sequence, computed on a thread of its
// own while the caller reads and writes the next bytes. Receiving a file
// costs a stream read, a disk write and a hash per byte; run one after the
// other on one thread, the hash alone takes about as long as the rest.
//
//   base::Sha256Pipe hash;
//   for (;;) {
//     std::span<std::uint8_t> room = hash.room();   // waits for a free block
//     n = read(room);                               // fill some of it
//     write(room.first(n));                         // still the caller's
//     hash.commit(n);                               // now the hasher's
//   }
//   Sha256Digest d = hash.finish();
//
// Bytes go in blocks of kBlock, kDepth of them in flight; a block is hashed
// once it is full (or at finish). The thread is made when the first block
// fills, so a sequence shorter than one block never makes one; when no
// thread can be made, blocks are hashed by the caller instead. Committed
// bytes may still be read by the caller until its next room(), never
// written. Not for use from several threads at once.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "base/crypto.h"

namespace corvane::base {

class Sha256Pipe {
 public:
  static constexpr std::size_t kBlock = 256 << 10;
  static constexpr std::size_t kDepth = 4;

  Sha256Pipe();
  // Stops the hasher; bytes not yet hashed are dropped.
  ~Sha256Pipe();
  Sha256Pipe(const Sha256Pipe&) = delete;
  Sha256Pipe& operator=(const Sha256Pipe&) = delete;

  // The free part of the block being filled; never empty.
  [[nodiscard]] std::span<std::uint8_t> room();
  // The first n bytes of the last room() belong to the sequence.
  void commit(std::size_t n);
  // The digest of every committed byte. Call once, last.
  [[nodiscard]] Sha256Digest finish();

 private:
  void handOver();
  void run();
  [[nodiscard]] std::uint8_t* block(std::uint64_t seq) const {
    return mem_.get() + (seq % kDepth) * kBlock;
  }

  Sha256 hash_;  // the hasher's while it runs
  std::unique_ptr<std::uint8_t[]> mem_;
  std::size_t fill_ = 0;  // bytes in the block being filled

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t handed_ = 0;                // mu_: blocks handed over, in order
  std::uint64_t hashed_ = 0;                // mu_: of which hashed
  std::array<std::size_t, kDepth> lens_{};  // mu_: bytes of each handed block
  bool ending_ = false;                     // mu_: finish: hash what is handed over, then end
  bool stopping_ = false;                   // mu_: destructor: end now
  std::thread thread_;
  bool alone_ = false;  // no thread could be made: the caller hashes
};

}  // namespace corvane::base
