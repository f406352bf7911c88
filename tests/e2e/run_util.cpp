/*
 * Runs a program as a forked child and collects its output and exit status. The child gets three
 * pipes for its standard streams, an optional working directory and environment changes, then is
 * replaced through execvp. The parent feeds all of stdin_data, closes stdin for EOF, and polls
 * stdout and stderr until both are closed. Only then does it reap the child. RunVesk puts VESK_BIN
 * in front of the arguments, and MakeTempDir makes a fresh directory.
 */
#include "e2e/run_util.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vesk::testing {
namespace {

// Does one read per call. EOF or any error other than EINTR marks the stream closed. EINTR leaves
// it open, so the poll loop retries.
void Drain(int fd, std::string& into, bool& open) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    open = false;
  }
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the executed program. dup2 onto 0, 1 and 2
  // clears the flag on the copies the child needs.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!options.cwd.empty()) {
      // The child reports a chdir failure as 126 and an exec failure as 127. PWD is updated so
      // programs that read it agree with the real directory.
      if (::chdir(options.cwd.c_str()) != 0) ::_exit(126);
      ::setenv("PWD", options.cwd.c_str(), 1);
    }
    // A nullopt value removes the variable from the inherited environment.
    for (const auto& [name, value] : options.env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!options.stdin_data.empty()) {
    const char* p = options.stdin_data.data();
    size_t left = options.stdin_data.size();
    // Loops over partial writes and stops on the first error.
    while (left > 0) {
      ssize_t n = ::write(in[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  ::close(in[1]);
  RunResult r;
  bool out_open = true, err_open = true;
  // Polling both pipes keeps the child from blocking on a full stderr while the parent waits on
  // stdout, and the reverse.
  while (out_open || err_open) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // POLLHUP and POLLERR also trigger a read, whose zero or error result closes that stream and
    // ends the loop.
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) Drain(out[0], r.out, out_open);
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) Drain(err[0], r.err, err_open);
  }
  ::close(out[0]);
  ::close(err[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports 128 plus the signal number. For example, SIGKILL (9) gives
  // 137.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

RunResult RunVesk(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{VESK_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, options);
}

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the XXXXXX and creates the
  // directory.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vesk-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace vesk::testing
