/*
 * Starts a child process and hands it to a detached watching thread. If the child ends before Stop
 * sets the stopping flag, the whole program ends with a fatal line. Stop and the watcher
 * coordinate through the mutex-guarded flags and the condition variable.
 */
#include "cmd/child_server.h"

#include <signal.h>

#include <thread>

#include "base/log.h"

namespace vesk::cmd {

std::shared_ptr<ChildServer> ChildServer::Start(const process::Command& cmd, std::string what) {
  auto child = process::Process::Start(cmd);
  if (!child)
    log::Fatal(what.empty() ? child.error().message() : what + ": " + child.error().message());
  std::shared_ptr<ChildServer> server(new ChildServer());
  server->proc_ = std::move(*child);
  server->what_ = std::move(what);
  // The thread's copy of the shared pointer keeps the object alive until Wait returns, even after
  // the caller drops its own.
  std::thread([server] { server->Watch(); }).detach();
  return server;
}

void ChildServer::Watch() {
  Status s = proc_->Wait();
  std::unique_lock lock(mu_);
  ended_ = true;
  ended_cv_.notify_all();
  if (!stopping_) {
    lock.unlock();
    std::string why = s ? std::string("exited with status 0") : s.error().message();
    log::Fatal(what_.empty() ? why : what_ + ": " + why);
  }
}

void ChildServer::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  if (ended_) return;
  (void)proc_->Signal(SIGTERM);  // fails only once it has ended anyway
  ended_cv_.wait(lock, [this] { return ended_; });
}

}  // namespace vesk::cmd
