// The console's use of the local terminal and of signals: the only place
// that calls termios, the window-size ioctl and signalfd.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/handle.h"
#include "base/result.h"

namespace corvane::devrelay {

[[nodiscard]] bool isTerminal(int fd);

struct WindowSize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};
// The size of the terminal on fd; nullopt when fd is not a terminal.
[[nodiscard]] std::optional<WindowSize> windowSize(int fd);

// Puts a terminal into a raw mode and restores the saved settings when
// destroyed. kEditing keeps output processing (a line feed still returns
// the carriage), so the console's own lines print as usual; kPassThrough is
// fully raw, for attaching to a remote terminal whose output already
// carries its carriage returns.
class RawMode {
 public:
  enum class Kind { kEditing, kPassThrough };
  [[nodiscard]] static base::Result<std::unique_ptr<RawMode>> enter(int fd, Kind kind);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  struct Saved;
  RawMode(int fd, std::unique_ptr<Saved> saved);
  int fd_;
  std::unique_ptr<Saved> saved_;
};

// The signals the console reacts to, taken from a descriptor. Blocks
// interrupt, termination, hang-up and window-change in the calling thread
// (call it before any thread starts, so every thread inherits the mask).
class Signals {
 public:
  enum class Kind { kStop, kWindowChanged, kOther };
  [[nodiscard]] static base::Result<std::unique_ptr<Signals>> open();
  [[nodiscard]] int fd() const { return fd_.get(); }
  // Reads one pending signal.
  [[nodiscard]] Kind take();

 private:
  explicit Signals(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace corvane::devrelay
