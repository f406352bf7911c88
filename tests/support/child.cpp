/*
 * Runs programs as child processes for tests and turns how they ended into one status number.
 * Output and error go into Capture buffers, which use a mutex and condition variable so ReadUntil
 * can sleep until output grows. Child keeps the exit status in status_ once it is known, so Wait,
 * Running and Stop can each be called more than once. With own_group the test process is made a
 * subreaper, and Stop kills and reaps the whole group. ServerChild starts the server this way and
 * polls its address until it answers.
 */
#include "support/child.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "support/net.h"
#include "vornax/http_transporter.h"

namespace vesk::testing {
namespace {

// The status number of what process::Process::Wait reported.
int StatusNumber(const Status& s) {
  // Success is 0. "exit status N" gives N, so "exit status 3" gives 3. A signal gives 128 plus its
  // number, so signal 9 gives 137. Any other text gives -1.
  if (s) return 0;
  const std::string& text = s.error().message();
  // The prefix "exit status " is 12 characters long, so the number starts at offset 12.
  if (text.rfind("exit status ", 0) == 0) return std::stoi(text.substr(12));
  for (int sig = 1; sig < 65; ++sig) {
    // A signal matches on either of the two texts ExitText gives: the one for its number, or the
    // one for its number with bit 0x80 set.
    if (process::ExitText(sig) == text || process::ExitText(sig | 0x80) == text) {
      return 128 + sig;
    }
  }
  return -1;
}

}  // namespace

Status Capture::Write(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    text_.append(bytes);
  }
  // Waiters are woken after the lock is released. Every waiter is woken, because each one waits
  // for its own byte count.
  grew_.notify_all();
  return Ok();
}

std::string Capture::Text() {
  std::lock_guard lock(mu_);
  return text_;
}

void Capture::WaitForMore(size_t seen, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate makes a wait return at once when more than `seen` bytes are already there, and
  // it covers spurious wakeups.
  grew_.wait_for(lock, limit, [&] { return text_.size() > seen; });
}

Child::Child(const std::vector<std::string>& argv, const RunOptions& options)
    : own_group_(options.own_group) {
  process::Command c;
  std::vector<std::string> all;
  // Unset names go first as "-u NAME", then the NAME=value pairs, then PWD unless env sets it. For
  // example, env {A:"1", B:unset}, cwd "/d" and argv {"p","x"} become "env -u B A=1 PWD=/d p x".
  if (options.env.empty() && options.cwd.empty()) {
    all = argv;
  } else {
    // env(1) applies the changes, so that the program is found on the
    // changed search path, as a shell would find it.
    all.push_back("env");
    for (const auto& [name, value] : options.env) {
      if (!value) all.insert(all.end(), {"-u", name});
    }
    for (const auto& [name, value] : options.env) {
      if (value) all.push_back(name + "=" + *value);
    }
    if (!options.cwd.empty() && !options.env.count("PWD")) all.push_back("PWD=" + options.cwd);
    all.insert(all.end(), argv.begin(), argv.end());
  }
  c.program = all.front();
  c.args.assign(all.begin() + 1, all.end());
  c.dir = options.cwd;
  c.out = process::Stream::To(out_);
  c.err = process::Stream::To(err_);
  c.new_process_group = own_group_;
  // Children that the child leaves behind become ours when it ends, so that
  // Stop can reap them instead of leaving zombies that still hold their group.
  if (own_group_) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto p = process::Process::Start(c);
  if (!p) {
    const std::string& why = p.error().message();
    // A start error whose message begins "chdir " maps to 126, and any other to 127. Setting
    // status_ and stopped_ here makes Wait, Running and the destructor work without a process:
    // proc_ stays null and pid_ stays -1.
    status_ = why.rfind("chdir ", 0) == 0 ? 126 : 127;
    (void)err_->Write(why + "\n");
    stopped_ = true;
    return;
  }
  proc_ = std::move(*p);
  pid_ = proc_->Pid();
}

Child::~Child() { Stop(); }

int Child::Wait() {
  // proc_->Wait runs only once. Later calls return the status already stored.
  if (!status_) status_ = StatusNumber(proc_->Wait());
  return *status_;
}

bool Child::Running() {
  if (status_) return false;
  siginfo_t info{};
  // WNOWAIT leaves the ended child waitable, so Wait can still reap it and read its status. If
  // waitid fails, for example after the child was reaped, the child counts as not running.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  // si_pid stays 0 while the child has not changed state yet.
  return info.si_pid == 0;
}

std::string Child::ReadUntil(const std::function<bool(const std::string&)>& done,
                             std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string text = out_->Text();
    // Output is checked before Running, so text that satisfies `done` still counts when the child
    // exits right after writing it.
    if (done(text)) return text;
    if (!Running()) {
      Wait();
      // Output is read again after Wait, which waits for the output to close, so nothing written
      // after the last check is missed.
      return out_->Text();
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return text;
    // Short waits, so that an ended child is noticed soon.
    out_->WaitForMore(text.size(), std::min(left, std::chrono::milliseconds(50)));
  }
}

void Child::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // The group is killed even when status_ is known, because descendants can outlive the leader.
  if (own_group_) {
    ::kill(-pid_, SIGKILL);
  } else if (!status_) {
    ::kill(pid_, SIGKILL);
  }
  Wait();
  if (own_group_) {
    int status;
    // This reaps every remaining group member; the subreaper setting makes them our children. The
    // loop goes on after EINTR and ends when waitpid reports no more children.
    while (::waitpid(-pid_, &status, 0) > 0 || errno == EINTR) {
    }
  }
}

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  Child child(argv, options);
  RunResult r;
  r.status = child.Wait();
  r.out = child.Out();
  r.err = child.Err();
  return r;
}

RunResult RunVesk(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{kVeskBin};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, options);
}

std::unique_ptr<Child> StartVesk(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{kVeskBin};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Child>(argv, options);
}

ServerChild::ServerChild(const std::string& dir, uint16_t port,
                         std::vector<std::pair<std::string, std::string>> project_env)
    : port_(port ? port : FreePort()) {
  RunOptions options;
  options.cwd = dir;
  std::vector<std::string> args{"start", "server"};
  if (project_env.empty()) {
    args.insert(args.end(), {"--addr", addr()});
  } else {
    for (auto& [name, value] : project_env) options.env[name] = value;
    options.env["BLACKBOARD.ADDR"] = addr();
  }
  child_ = StartVesk(args, options);
  auto t = vornax::NewHTTPTransporter(addr());
  // The loop polls Len on the server's address up to 500 times, 20 ms apart, about 10 seconds in
  // all. ready_ stays false when the time runs out or when the child ends first.
  for (int i = 0; i < 500; ++i) {
    if (t->Len()) {
      ready_ = true;
      return;
    }
    if (!child_->Running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vesk::testing
