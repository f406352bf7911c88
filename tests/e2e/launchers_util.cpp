/*
 * Helpers for the end-to-end tests that launch vesk and its children. Capture gathers a child's
 * output under a mutex, so the process module's writers and the test thread reading Out or Err can
 * run at once. ScopedEnv, PathWith and VeskBinDir build the environment and search path the
 * launched programs see. PortFree probes a port by binding the IPv4 and IPv6 wildcard addresses.
 * GroupedVesk starts VESK_BIN in its own process group: Wait and Running follow only vesk itself,
 * and Stop kills and reaps the whole group.
 */
#include "e2e/launchers_util.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace vesk::testing {

// Appends under the lock, so each call's bytes stay whole and contiguous in text_.
Status Capture::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  text_.append(bytes);
  return Ok();
}

// Returns a copy, so callers can inspect it while the child goes on writing.
std::string Capture::Text() {
  std::lock_guard lock(mu_);
  return text_;
}

// A variable that was set, even to "", counts as had, so the destructor puts that value back
// instead of removing it.
ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Earlier entries win the lookup. Example: dirs {"/a", "/b"} with PATH "/usr/bin" gives
// "/a:/b:/usr/bin". With PATH unset, the tail is "/usr/bin:/bin".
std::string PathWith(const std::vector<std::string>& dirs) {
  std::string path;
  for (const std::string& d : dirs) path += d + ":";
  const char* old = std::getenv("PATH");
  return path + (old ? old : "/usr/bin:/bin");
}

// Keeps everything before the last '/'. For example, "/build/vesk" gives "/build".
std::string VeskBinDir() {
  std::string bin = VESK_BIN;
  return bin.substr(0, bin.rfind('/'));
}

// Asks python3 itself for sys.executable, so the result is the interpreter's own path. It returns
// "" when the run fails. Trailing newlines from print are then stripped.
std::string RealPython3() {
  auto out = std::make_shared<Capture>();
  process::Command c;
  c.program = "python3";
  c.args = {"-c", "import sys; print(sys.executable)"};
  c.out = process::Stream::To(out);
  if (!process::Run(c)) return "";
  std::string path = out->Text();
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

// The inner scope closes the stream, which flushes it, before chmod sets the bits. A failed open
// or write throws instead of leaving a partial file unnoticed.
void WriteFile(const std::string& path, const std::string& text, unsigned mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), mode);
}

namespace {

// Binds the wildcard address of `family` on `port`; false only when the port
// is in use (a family the machine lacks counts as free).
bool BindsWildcard(int family, int port) {
  // A machine without this address family reports EAFNOSUPPORT, which is treated as free, so an
  // IPv4-only host can still pass PortFree.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno == EAFNOSUPPORT;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // Only EADDRINUSE means taken. Any other bind error counts as free.
  bool free = rc == 0 || errno != EADDRINUSE;
  ::close(fd);
  return free;
}

}  // namespace

bool PortFree(int port) { return BindsWildcard(AF_INET, port) && BindsWildcard(AF_INET6, port); }

GroupedVesk::GroupedVesk(const std::vector<std::string>& args, const std::string& dir) {
  // Children that vesk leaves behind become ours when it ends, so that Stop
  // can reap them instead of leaving zombies that still hold their group.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  process::Command c;
  c.program = VESK_BIN;
  c.args = args;
  c.dir = dir;
  c.out = process::Stream::To(out_);
  c.err = process::Stream::To(err_);
  c.new_process_group = true;
  // Started as the leader of a new process group, its pid is also the group id that Stop signals
  // as -pid_.
  auto p = process::Process::Start(c);
  if (!p) throw std::runtime_error("cannot start vesk: " + p.error().message());
  proc_ = std::move(*p);
  pid_ = proc_->Pid();
}

GroupedVesk::~GroupedVesk() { Stop(); }

Status GroupedVesk::Wait() {
  // Set before waiting, so Running reports false and Stop does not wait on vesk a second time.
  waited_ = true;
  return proc_->Wait();
}

bool GroupedVesk::Running() {
  if (waited_) return false;
  siginfo_t info{};
  // WNOWAIT peeks without reaping, so a later Wait still gets the status. A zero si_pid with
  // WNOHANG means vesk has not exited. A waitid error, for example when vesk was already reaped,
  // reads as not running.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid == 0;
}

void GroupedVesk::Stop() {
  // stopped_ makes repeated calls, and the destructor after an explicit Stop, do nothing.
  if (stopped_) return;
  stopped_ = true;
  ::kill(-pid_, SIGKILL);
  if (!waited_) (void)Wait();
  int status;
  // Reaps the remaining members of the group, which the subreaper setting made our children, until
  // none is left. EINTR restarts the wait.
  while (::waitpid(-pid_, &status, 0) > 0 || errno == EINTR) {
  }
}

}  // namespace vesk::testing
