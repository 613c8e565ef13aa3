// Process control for exec jobs: starting a command with its output on two
// pipes, asking it to stop, ending it together with the processes it started,
// and testing whether it still runs.
//
// The whole process tree of a command is one group: a command is started as
// the leader of a group of its own, and the processes it starts join it
// unless they leave on purpose. attachProcess makes that group the unit that
// killTree ends; releaseProcess forgets it (whatever still runs in it keeps
// running).
//
// Threads: a Command belongs to the run task of its job, which calls every
// function below on it, except that each output stream is read by one pump
// task at a time, and stopOutput() and waitExit() may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane::exec {

enum class Output { kStdout, kStderr };

struct CommandSpec {
  // argv[0] is the program: a bare name is looked up on the agent's own
  // executable search path, anything else is a path. The elements reach the
  // program unchanged, no shell in between.
  std::vector<std::string> argv;
  // The working directory; empty means the agent's own.
  std::string cwd;
  // name=value entries, the base environment first; when a name occurs more
  // than once, the last entry wins (see mergeEnv).
  std::vector<std::string> env;
};

// A started command: its process, the read ends of its output pipes and its
// process group. Standard input is the null device.
class Command {
 public:
  struct Impl;
  explicit Command(std::unique_ptr<Impl> impl);
  // Kills the tree and collects the process when wait() has not, so a
  // dropped command never leaves a zombie.
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The process identifier on this machine.
  [[nodiscard]] std::int64_t pid() const;

  // Reads the next bytes of one output stream into buf: their count (> 0),
  // base::kEOF at the stream's end, base::kCanceled once stopOutput() was
  // called, or the read's error.
  [[nodiscard]] base::Result<std::size_t> read(Output which, std::span<std::uint8_t> buf);
  // Makes blocked and later reads return base::kCanceled: for output pipes
  // still held open by processes that outlive the command.
  void stopOutput();

  // Blocks until the process has ended, without collecting its status.
  void waitExit();
  // Blocks until the process has ended and collects it. The exit status as
  // a non-negative number; 0 when none could be obtained. Later calls
  // return the same status.
  [[nodiscard]] std::uint32_t wait();

  [[nodiscard]] Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts a command; the error's text is the platform's (a program that is
// not found or not executable, a working directory that cannot be entered,
// no pipes or processes left).
[[nodiscard]] base::Result<std::unique_ptr<Command>> startCommand(const CommandSpec& spec);

// Makes the command's process tree the unit that killTree ends. Failures are
// silent: the command then runs without one, and killTree ends the process
// alone.
void attachProcess(Command& cmd);
// Forgets the tree; its processes keep running if any are left.
void releaseProcess(Command& cmd);

// Stops the command: unless force is set, asks its process group to stop (a
// signal on POSIX systems, a console break on Windows) and waits up to grace
// for the process to end; then (or at once when forced) killTree. Returns
// when the process has ended or has been killed.
void terminateProcess(Command& cmd, std::chrono::milliseconds grace, bool force);
// Ends the whole tree at once (the process alone when there is none).
void killTree(Command& cmd);

// True while the process with that identifier has not exited. For a child of
// the agent this does not collect it: its status stays for wait().
[[nodiscard]] bool processAlive(std::int64_t pid);

// True when path names an existing directory usable as a working directory
// on this platform (links followed).
[[nodiscard]] bool isDirectory(const std::string& path);

}  // namespace corvane::exec
