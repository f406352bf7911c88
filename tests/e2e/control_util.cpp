/*
 * Runs the vesk executable as child processes for end-to-end tests, and provides a loopback TCP
 * relay and a parser for text log lines. ServerChild forks the server with its standard output and
 * error sent to files in the test directory. It then polls the address until the server answers or
 * the child exits. VeskChild connects the child's standard output to a pipe; ReadUntil drains that
 * pipe into out_ a piece at a time, and Wait drains it to the end before reaping. Relay accepts
 * connections on a kernel-chosen loopback port, connects each one to the current target and copies
 * bytes with two Pump threads per pair; SwitchTo and the destructor end those pairs by shutting
 * down their sockets under mu_.
 */
#include "e2e/control_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vornax/http_transporter.h"

namespace vesk::testing {
namespace {

// Binary mode keeps the bytes unchanged; streaming the buffer copies the whole file in one step.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Port zero in the address lets the kernel choose a free port, and getsockname reads it back into
// *port. The caller owns the returned descriptor. Throws if socket, bind or listen fails.
int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Retries waitpid while it is interrupted by a signal. A normal exit gives the exit code; death by
// signal gives 128 plus the signal number, so SIGKILL (9) gives 137.
int Reap(pid_t pid) {
  int w = 0;
  while (::waitpid(pid, &w, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
}

}  // namespace

// Opens and immediately closes a listening socket, returning the port the kernel picked for it.
uint16_t FreePort() {
  uint16_t port = 0;
  ::close(ListenLoopback(&port));
  return port;
}

// The file name joins the test process id and this object's address, so several servers started in
// one directory or one process write to different files. A port of 0 means FreePort chooses one.
ServerChild::ServerChild(const std::string& dir, uint16_t port,
                         std::vector<std::pair<std::string, std::string>> project_env)
    : out_path_(dir + "/server-" + std::to_string(::getpid()) + "-" +
                std::to_string(reinterpret_cast<uintptr_t>(this)) + ".out"),
      port_(port ? port : FreePort()) {
  const std::string address = addr();
  const std::string err_path = out_path_ + ".err";
  pid_ = ::fork();
  if (pid_ == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Exit code 126 marks a failed chdir and 127 a failed exec, so a setup failure can be told
    // apart from the server's own statuses.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    // In a project the server reads its address from BLACKBOARD.ADDR instead of --addr. execl
    // returns only on failure, and control then falls through to the second execl.
    if (!project_env.empty()) {
      for (const auto& [name, value] : project_env) ::setenv(name.c_str(), value.c_str(), 1);
      ::setenv("BLACKBOARD.ADDR", address.c_str(), 1);
      ::execl(VESK_BIN, VESK_BIN, "start", "server", nullptr);
    }
    ::execl(VESK_BIN, VESK_BIN, "start", "server", "--addr", address.c_str(), nullptr);
    ::_exit(127);
  }
  // Polls up to 500 times at 20 ms intervals, about 10 seconds. If the child has exited, waitpid
  // has already reaped it, so pid_ becomes -1 and Kill does nothing. On timeout ready_ stays false
  // and the child keeps running until Kill.
  auto t = vornax::NewHTTPTransporter(address);
  for (int i = 0; i < 500; ++i) {
    if (t->Len()) {
      ready_ = true;
      return;
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ServerChild::~ServerChild() { Kill(); }

// The pid_ <= 0 guard makes repeated calls harmless. Reaping after SIGKILL keeps the child from
// lingering as a zombie.
void ServerChild::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  Reap(pid_);
  pid_ = -1;
}

// Reads the file again on each call, so it shows the output so far, even while the server still
// runs.
std::string ServerChild::Stdout() const { return ReadFile(out_path_); }

VeskChild::VeskChild(const std::vector<std::string>& args, const std::string& dir)
    : err_path_(dir + "/child-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".err") {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd program; dup2 gives its fd 1 a copy without
  // that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    // argv[0] is the executable path, followed by the caller's arguments and the terminating null
    // pointer that execv requires.
    std::vector<char*> argv{const_cast<char*>(VESK_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(VESK_BIN, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's write end is closed just above, so that read reports end of file once the child
  // closes its standard output.
  out_fd_ = out[0];
}

// pid_ is positive only while the child has not been reaped by Wait.
VeskChild::~VeskChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Reap(pid_);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

// out_ keeps everything read across calls, so done always sees the output from the start, and the
// return value is all of it, not only the new part.
std::string VeskChild::ReadUntil(const std::function<bool(const std::string&)>& done,
                                 std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_fd_ >= 0 && !done(out_)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left before the deadline becomes the poll timeout; once it reaches zero the loop
    // gives up.
    if (left.count() <= 0) break;
    pollfd p{out_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll error other than EINTR, or a timeout (r == 0), stops reading.
    if (r <= 0) break;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error closes the pipe; with out_fd_ at -1, later calls return out_ at
    // once.
    if (n <= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
      break;
    }
    out_.append(buf, static_cast<size_t>(n));
  }
  return out_;
}

// The predicate never holds, so this reads until end of file or the default 20-second limit, then
// reaps. status_ is kept, so a second call gives the same status.
int VeskChild::Wait() {
  ReadUntil([](const std::string&) { return false; });
  if (pid_ > 0) {
    status_ = Reap(pid_);
    pid_ = -1;
  }
  return status_;
}

std::string VeskChild::Stderr() const { return ReadFile(err_path_); }

// The listening socket exists before the acceptor thread starts, so port() is valid as soon as the
// constructor returns.
Relay::Relay(uint16_t target) : target_(target) {
  listen_fd_ = ListenLoopback(&port_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// Order matters here. Shutting down the listening socket makes the blocked accept4 fail, so
// AcceptLoop returns and can be joined. Shutting down every forwarded socket wakes each Pump. The
// descriptors are closed only after all threads are joined, so no thread uses a closed descriptor.
Relay::~Relay() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (int fd : open_) ::close(fd);
}

// Only connections accepted after this call use the new target. The old pairs end because their
// sockets are shut down, but their descriptors stay in open_ until the destructor.
void Relay::SwitchTo(uint16_t target) {
  std::lock_guard lock(mu_);
  target_ = target;
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

// Any accept error other than EINTR ends the loop; this is how the destructor's shutdown stops it.
void Relay::AcceptLoop() {
  while (!stopping_) {
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // If the target refuses, the client's connection is closed at once. The relay's own port stays
    // open.
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(server);
      ::close(client);
      continue;
    }
    // The lock makes these additions exclusive with SwitchTo and the destructor, which walk the
    // same vectors.
    std::lock_guard lock(mu_);
    open_.push_back(client);
    open_.push_back(server);
    // Two threads per pair, one for each direction.
    threads_.emplace_back([this, client, server] { Pump(client, server); });
    threads_.emplace_back([this, client, server] { Pump(server, client); });
  }
}

// The inner loop handles partial sends. MSG_NOSIGNAL turns a send to a closed peer into an error
// instead of SIGPIPE. Setting n to -1 carries a send failure out of the outer loop.
void Relay::Pump(int from, int to) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) {
        n = -1;
        break;
      }
      done += w;
    }
    if (n < 0) break;
  }
  // One side ended: end both, so the client sees the connection close.
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

// Lines without " level=" are skipped. For example, `level=info msg="a\tb"` gives level "info" and
// msg "a", a tab, "b".
std::vector<LogLine> LogLines(const std::string& err) {
  std::vector<LogLine> lines;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    LogLine l;
    size_t lv = line.find(" level=");
    if (lv == std::string::npos) continue;
    // 7 is the length of " level=", so the level runs from just after '=' to the next space or the
    // end of the line.
    size_t lv_end = line.find(' ', lv + 7);
    l.level =
        line.substr(lv + 7, lv_end == std::string::npos ? std::string::npos : lv_end - lv - 7);
    // The search starts at the level, so only a msg= that comes after it is used.
    size_t m = line.find(" msg=", lv);
    if (m != std::string::npos) {
      std::string v = line.substr(m + 5);
      // A quoted value is copied up to the first unescaped quote. \n, \r and \t become control
      // characters, and any other escaped character is kept as is, so \" gives a quote. A
      // backslash that is the last character is copied literally.
      if (!v.empty() && v.front() == '"') {
        for (size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
          if (v[i] != '\\' || i + 1 >= v.size()) {
            l.msg += v[i];
            continue;
          }
          char e = v[++i];
          switch (e) {
            case 'n':
              l.msg += '\n';
              break;
            case 'r':
              l.msg += '\r';
              break;
            case 't':
              l.msg += '\t';
              break;
            case 'x':
              // The two characters after \x are read as a hex byte, and i skips past them.
              l.msg += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
              i += 2;
              break;
            default:
              l.msg += e;
          }
        }
      } else {
        // An unquoted message is the rest of the line, unchanged.
        l.msg = v;
      }
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

}  // namespace vesk::testing
