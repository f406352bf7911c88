/*
 * Runs child programs through posix_spawn and gathers their results. Process::Start resolves the
 * program with LookPath and routes each standard stream to be inherited, to /dev/null, or to a
 * pipe that a copier thread drains into a Writer. Wait reaps the child, joins the copiers and
 * reports the exit text or else the first copy failure. Signal and Wait share mu_ and reaped_, so
 * no signal is sent once the pid is reaped.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

extern char** environ;

namespace vesk::process {
namespace {

using text::ErrnoText;

// AT_EACCESS tests execute permission with the effective ids, not the real ones.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Indexed by signal number; 0 and numbers past the table give null, and ExitText then prints the
// number.
const char* SignalName(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return nullptr;
}

// Closes what Start opened if it gives up half-way.
struct Fds {
  // Clearing `fds` hands the descriptors elsewhere, so the destructor leaves them open.
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) ::close(fd);
  }
};

}  // namespace

// Partial writes are continued and EINTR retried; any other error returns, with earlier bytes
// already written.
Status FdWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("write: " + ErrnoText(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// One chunk goes to every writer before another call can start; the first failure stops it, so
// later writers miss that chunk.
Status FanOut::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  for (const auto& w : writers_) {
    if (Status s = w->Write(bytes); !s) return s;
  }
  return Ok();
}

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    struct stat st;
    // A successful stat means the file exists but is no executable regular file, so EACCES is
    // reported.
    int e = ::stat(n.c_str(), &st) != 0 ? errno : EACCES;
    return Errorf("exec: \"{}\": stat {}: {}", n, n, ErrnoText(e));
  }
  const char* path_env = std::getenv("PATH");
  // An unset PATH is one empty entry, so only "./name" is tried.
  std::string_view path = path_env ? path_env : "";
  while (true) {
    size_t colon = path.find(':');
    std::string_view entry = path.substr(0, colon);
    std::string dir(entry.empty() ? std::string_view(".") : entry);
    std::string candidate = dir + "/" + n;
    if (!n.empty() && IsExecutableFile(candidate)) {
      // A match under a relative entry such as "." is refused, not returned.
      if (candidate[0] != '/') {
        return Errorf("exec: \"{}\": cannot run executable found relative to current directory", n);
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Errorf("exec: \"{}\": executable file not found in $PATH", n);
}

// A zero exit gives the empty text, which Wait takes as success; exit code 2 gives "exit status
// 2".
std::string ExitText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? "" : fmt::format("exit status {}", code);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = SignalName(sig);
    std::string text =
        name ? fmt::format("signal: {}", name) : fmt::format("signal: signal {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unknown wait status {:#x}", status);
}

// Shared through shared_ptr by the Process and every copier, so it outlives a Process whose
// copiers were detached.
struct Process::CopyState {
  std::mutex mu;  // guards first_error
  Status first_error = Ok();
};

Result<std::unique_ptr<Process>> Process::Start(const Command& cmd) {
  std::string path = cmd.program;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found) return found.error();
    path = *found;
  }
  if (!cmd.dir.empty()) {
    // Checked here so that a missing directory is reported as such rather than
    // as a failure to execute the program.
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) {
      return Errorf("chdir {}: {}", cmd.dir, ErrnoText(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Errorf("chdir {}: {}", cmd.dir, ErrnoText(ENOTDIR));
  }
  // route turns a writer stream into output from the child, so standard input must be inherited or
  // null.
  if (cmd.in.kind == Stream::Kind::kWriter) return Error("standard input cannot be a writer");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Destroys both spawn objects on every return below, errors included.
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  Fds parent_ends;  // read ends, handed to copiers once the child runs
  Fds child_ends;   // write ends, closed in the parent after the spawn
  std::vector<std::pair<int, std::shared_ptr<Writer>>> copies;
  // Returns the child's write end for a writer stream, or -1 when no pipe is made. With shared_fd
  // set, that end is duplicated onto target and no second copier starts.
  auto route = [&](const Stream& s, int target, int shared_fd) -> Result<int> {
    switch (s.kind) {
      case Stream::Kind::kInherit:
        return -1;
      case Stream::Kind::kNull:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                         target == 0 ? O_RDONLY : O_WRONLY, 0);
        return -1;
      case Stream::Kind::kWriter:
        break;
    }
    if (shared_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, shared_fd, target);
      return shared_fd;
    }
    int p[2];
    // Close-on-exec keeps both ends out of other children; the descriptor dup2 makes in the child
    // lacks the flag.
    if (::pipe2(p, O_CLOEXEC) != 0) return Error("pipe: " + ErrnoText(errno));
    parent_ends.fds.push_back(p[0]);
    child_ends.fds.push_back(p[1]);
    copies.emplace_back(p[0], s.writer);
    posix_spawn_file_actions_adddup2(&actions, p[1], target);
    return p[1];
  };
  if (auto r = route(cmd.in, 0, -1); !r) return r.error();
  auto out_fd = route(cmd.out, 1, -1);
  if (!out_fd) return out_fd.error();
  // One pipe for both streams when they go to the same writer, so that their
  // bytes keep the order in which the child wrote them.
  bool share = cmd.err.kind == Stream::Kind::kWriter && cmd.out.kind == Stream::Kind::kWriter &&
               cmd.err.writer == cmd.out.writer;
  // When out and err name the same writer, descriptor 2 receives the pipe already made for 1.
  if (auto r = route(cmd.err, 2, share ? *out_fd : -1); !r) return r.error();
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  // Only the three standard streams reach the child, whatever other threads
  // of ours have open without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // An empty mask unblocks every signal in the child; SETSIGDEF resets the two added below.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Signals that a library of ours may ignore, which a child expects at their
  // default action.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (cmd.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child lead a new group whose id is its pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  // argv[0] is the program as given, not the resolved path.
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const std::string& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  // posix_spawn returns the error number rather than setting errno.
  if (rc != 0) return Errorf("fork/exec {}: {}", path, ErrnoText(rc));

  std::unique_ptr<Process> proc(new Process());
  proc->pid_ = pid;
  proc->copy_ = std::make_shared<CopyState>();
  for (auto& [fd, writer] : copies) {
    proc->copiers_.emplace_back([fd = fd, writer = writer, state = proc->copy_] {
      char buf[32 * 1024];
      while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Keep draining after a failed write so that the child never blocks
        // on a full pipe; the first failure is reported by Wait.
        Status s = writer->Write(std::string_view(buf, static_cast<size_t>(n)));
        if (!s) {
          std::lock_guard lock(state->mu);
          // first_error is still Ok until the first failure, so only that one is kept.
          if (state->first_error) state->first_error = s;
        }
      }
      ::close(fd);
    });
  }
  // child_ends still closes the parent's write ends on return; without that, a copier's read would
  // never see end of file.
  parent_ends.fds.clear();  // the copiers own them now
  return proc;
}

// Running copiers are detached, not joined; their captures keep the state and writer alive.
Process::~Process() {
  for (std::thread& t : copiers_) {
    if (t.joinable()) t.detach();
  }
}

Status Process::Wait() {
  // Wait without reaping first, so that Signal never targets a pid that the
  // system has already handed to another process.
  siginfo_t info;
  // WNOWAIT leaves the child unreaped, so its pid stays taken while Signal may still use it.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return Error("wait: " + ErrnoText(errno));
  }
  int status = 0;
  {
    // Reaping and setting reaped_ under mu_ means Signal either runs before the pid is freed or
    // sees reaped_.
    std::lock_guard lock(mu_);
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return Error("wait: " + ErrnoText(errno));
    }
    reaped_ = true;
  }
  // A copier ends at end of file, which can come after the child's exit when a descendant still
  // holds the write end.
  for (std::thread& t : copiers_) {
    if (t.joinable()) t.join();
  }
  // An abnormal exit is reported instead of any copy failure.
  if (std::string text = ExitText(status); !text.empty()) return Error(text);
  std::lock_guard lock(copy_->mu);
  return copy_->first_error;
}

Status Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return Error("os: process already finished");
  if (::kill(pid_, sig) != 0) return Error(ErrnoText(errno));
  return Ok();
}

// The Process is destroyed on return, once Wait has joined its copiers.
Status Run(const Command& cmd) {
  auto proc = Process::Start(cmd);
  if (!proc) return proc.error();
  return (*proc)->Wait();
}

}  // namespace vesk::process
