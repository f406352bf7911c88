// Helpers for tests of the commands that start other programs: a search path
// set for the test, programs kept in a process group of their own so that the
// test can stop them together with every child they started, and port checks.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"

namespace vesk::testing {

// Collects what a child writes; safe for any number of writing threads.
class Capture : public process::Writer {
 public:
  Status Write(std::string_view bytes) override;
  std::string Text();

 private:
  std::mutex mu_;  // guards text_
  std::string text_;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// `dirs` joined by ':' in front of the current PATH.
std::string PathWith(const std::vector<std::string>& dirs);

// The directory that holds VESK_BIN, so that `vesk` on the search path is the
// executable under test.
std::string VeskBinDir();

// The Python interpreter behind `python3`, resolved through any wrapper, or ""
// when there is none.
std::string RealPython3();

// Writes `text` into `path` with the permission bits `mode`.
void WriteFile(const std::string& path, const std::string& text, unsigned mode = 0644);

// Whether nothing listens on `port` of any local address: binding it on the
// IPv4 and IPv6 wildcard addresses succeeds.
bool PortFree(int port);

// A vesk process started in a process group of its own, its standard output
// and standard error collected. Makes the test process a subreaper, so that
// the children that vesk leaves behind can be reaped here.
class GroupedVesk {
 public:
  GroupedVesk(const std::vector<std::string>& args, const std::string& dir);
  ~GroupedVesk();  // Stop()

  // Waits for vesk itself to end; its children live on until Stop.
  Status Wait();
  // Whether vesk itself is still running (not reaped).
  bool Running();
  // Kills the whole group (vesk and whatever it started) and reaps every
  // member, so that their ports are free again afterwards.
  void Stop();

  std::string Out() { return out_->Text(); }
  std::string Err() { return err_->Text(); }
  pid_t Pid() const { return pid_; }

 private:
  std::shared_ptr<Capture> out_ = std::make_shared<Capture>();
  std::shared_ptr<Capture> err_ = std::make_shared<Capture>();
  std::unique_ptr<process::Process> proc_;
  pid_t pid_ = -1;
  bool waited_ = false;
  bool stopped_ = false;
};

}  // namespace vesk::testing
