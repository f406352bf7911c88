// Child processes: start a program with an argument vector (never through a
// shell), in a chosen working directory, with each standard stream inherited,
// on the null device, or piped into a Writer; wait for it; signal it.
//
// Error texts follow the usual wording of process launchers:
//   exec: "python": executable file not found in $PATH
//   chdir vesk-example: no such file or directory
//   fork/exec /usr/bin/x: permission denied
//   exit status 3
//   signal: terminated
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace vesk::process {

// Something that takes a child's output. Write is called from the copying
// threads of every child that writes into it, so it must be safe to call from
// any thread.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor, whole chunks at a time; does not own the fd.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view bytes) override;

 private:
  int fd_;
};

// Copies every write to each of its writers, in order, one write at a time, so
// that chunks from several children never split each other. A failing writer
// ends the write with its error; the writers after it do not see that chunk.
class FanOut : public Writer {
 public:
  explicit FanOut(std::vector<std::shared_ptr<Writer>> writers) : writers_(std::move(writers)) {}
  Status Write(std::string_view bytes) override;

 private:
  std::mutex mu_;  // serialises writes
  std::vector<std::shared_ptr<Writer>> writers_;
};

// Where one standard stream of a child goes.
struct Stream {
  enum class Kind { kInherit, kNull, kWriter };
  Kind kind = Kind::kNull;
  std::shared_ptr<Writer> writer;  // for kWriter

  static Stream Inherit() { return {Kind::kInherit, nullptr}; }
  static Stream Null() { return {Kind::kNull, nullptr}; }
  static Stream To(std::shared_ptr<Writer> w) { return {Kind::kWriter, std::move(w)}; }
};

struct Command {
  // A name without a slash is looked up on the search path ($PATH); a name with
  // a slash is used as it is (relative to `dir` when `dir` is set).
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::string dir;                // working directory; empty: ours
  Stream in = Stream::Null();     // standard input: the null device or inherited
  Stream out = Stream::Inherit();
  Stream err = Stream::Inherit();
  bool new_process_group = false;  // the child leads a group of its own
};

// Finds `name` on the search path as an executable regular file. A path found
// relative to the working directory (an empty or relative entry of $PATH) is
// refused, so that a file dropped into the current directory is never run by
// accident. Names with a slash are returned unchanged if they name an
// executable file.
Result<std::string> LookPath(std::string_view name);

// A started child. Its environment is ours. Output streams piped into a Writer
// are copied by a thread each (one shared thread when out and err have the same
// writer); Wait returns only after those copies have reached end of file.
class Process {
 public:
  // Starts the child; fails when the program cannot be found, the directory
  // does not exist, or the program cannot be executed.
  static Result<std::unique_ptr<Process>> Start(const Command& cmd);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Waits for the child to end and reaps it. Success means status 0; otherwise
  // "exit status N" or "signal: NAME" (with " (core dumped)" when it dumped).
  // Call at most once. Safe to call while another thread calls Signal.
  Status Wait();

  // Sends `sig` to the child. Fails with "os: process already finished" after
  // Wait has reaped it (its pid may belong to another process by then).
  Status Signal(int sig);

 private:
  Process() = default;

  pid_t pid_ = -1;
  std::mutex mu_;  // guards reaped_ against a Signal racing the reap
  bool reaped_ = false;
  struct CopyState;
  std::vector<std::thread> copiers_;
  std::shared_ptr<CopyState> copy_;  // shared with the copying threads
};

// Start, then Wait.
Status Run(const Command& cmd);

// The text of a wait status: "" for success, "exit status 3", "signal: killed".
std::string ExitText(int wait_status);

}  // namespace vesk::process
