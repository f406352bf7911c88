// The one way tests run vesk (or any program) as a child process, on
// base/process: standard input on the null device, standard output and error
// collected in memory, a working directory and changes to the environment of
// its own. A child still running when its object goes is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"

namespace vesk::testing {

// The executable under test.
inline constexpr const char* kVeskBin = VESK_BIN;

// Collects what a child writes; safe for any number of writing threads.
class Capture : public process::Writer {
 public:
  Status Write(std::string_view bytes) override;
  std::string Text();
  // Waits up to `limit` for a write after the first `seen` bytes.
  void WaitForMore(size_t seen, std::chrono::milliseconds limit);

 private:
  std::mutex mu_;  // guards text_
  std::condition_variable grew_;
  std::string text_;
};

struct RunOptions {
  std::string cwd;                                        // "" = the test's own
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  // The child leads a process group of its own, and the test process becomes a
  // subreaper, so that Stop ends and reaps whatever the child started too.
  bool own_group = false;
};

// Options with only the working directory set (and, with `own_group`, a
// process group of the child's own).
inline RunOptions InDir(std::string dir, bool own_group = false) {
  RunOptions o;
  o.cwd = std::move(dir);
  o.own_group = own_group;
  return o;
}

struct RunResult {
  int status = -1;  // exit status; 128 + signal number when killed
  std::string out;
  std::string err;
};

class Child {
 public:
  // Starts argv[0] (looked up on PATH unless it has a slash) with the rest as
  // its arguments. A child that cannot start counts as one that ended with
  // status 126 (missing directory) or 127, the reason on its standard error.
  Child(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Child();  // Stop()
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until `done(standard output so far)` holds, the child ends, or
  // `limit` passes (a guard against a hung test, not a timing check). Gives the
  // standard output read so far.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the child to end (and for its output to close) and gives its
  // exit status, 128 + the signal number when a signal ended it.
  int Wait();
  // Whether the child is still running (not ended).
  bool Running();
  // Kills the child (its whole group with own_group) and reaps it.
  void Stop();

  std::string Out() { return out_->Text(); }
  std::string Err() { return err_->Text(); }
  pid_t Pid() const { return pid_; }

 private:
  std::shared_ptr<Capture> out_ = std::make_shared<Capture>();
  std::shared_ptr<Capture> err_ = std::make_shared<Capture>();
  std::unique_ptr<process::Process> proc_;
  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<int> status_;
  bool stopped_ = false;
};

// Runs `argv[0]` with the rest as its arguments and waits for it.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs the executable under test with `args` and waits for it.
RunResult RunVesk(const std::vector<std::string>& args, const RunOptions& options = {});

// The executable under test with `args`, running in the background.
std::unique_ptr<Child> StartVesk(const std::vector<std::string>& args,
                                 const RunOptions& options = {});

// `vesk start server --addr 127.0.0.1:<port>` in `dir`. Ready once GET /len
// answers; killed by the destructor. With `project_env`, `dir` is to be a
// project: the server runs without --addr, with these variables and
// BLACKBOARD.ADDR set.
class ServerChild {
 public:
  explicit ServerChild(const std::string& dir, uint16_t port = 0,
                       std::vector<std::pair<std::string, std::string>> project_env = {});

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // What the server printed on standard output so far (its console table).
  std::string Stdout() { return child_->Out(); }
  // Waits (bounded, as Child::ReadUntil) until `done(standard output so far)`
  // holds: the console rows reach us through a pipe, a moment after the reply.
  std::string StdoutUntil(const std::function<bool(const std::string&)>& done) {
    return child_->ReadUntil(done);
  }
  void Kill() { child_->Stop(); }

 private:
  uint16_t port_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

}  // namespace vesk::testing
