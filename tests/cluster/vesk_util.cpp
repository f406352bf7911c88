#include "cluster/vesk_util.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cluster/nats_util.h"
#include "vornax/http_client.h"

namespace vesk::clustertest {

struct VeskServer::Capture : process::Writer {
  mutable std::mutex mu;
  std::string text;
  Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    text.append(bytes);
    return {};
  }
};

VeskServer::VeskServer(const std::string& nats_urls, const std::string& stream, int64_t size)
    : out_(std::make_shared<Capture>()) {
  char tmpl[] = "/tmp/vesk-server-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  addr_ = "127.0.0.1:" + std::to_string(FreePort());
  process::Command init{VESK_BIN, {"init"}, dir_};
  init.out = process::Stream::Null();
  if (!process::Run(init)) return;
  // The child takes our environment: its settings come from these variables.
  ::setenv("BLACKBOARD.ADDR", addr_.c_str(), 1);
  ::setenv("SERVER.BACKEND", "jetstream", 1);
  ::setenv("SERVER.NATS-URL", nats_urls.c_str(), 1);
  ::setenv("SERVER.STREAM", stream.c_str(), 1);
  if (size > 0) ::setenv("SERVER.SIZE", std::to_string(size).c_str(), 1);
  // JetStream reserves every stream's byte limit on each replica's node: with
  // the default 16 GiB object target the test nodes run out after a few
  // blackboards, and the next server cannot create its streams.
  ::setenv("OBJECT-STORE.TARGET-GIB", "1", 1);
  process::Command cmd{VESK_BIN, {"start", "server"}, dir_};
  cmd.out = process::Stream::To(out_);
  cmd.err = process::Stream::To(out_);
  auto p = process::Process::Start(cmd);
  for (const char* v : {"BLACKBOARD.ADDR", "SERVER.BACKEND", "SERVER.NATS-URL", "SERVER.STREAM",
                        "SERVER.SIZE", "OBJECT-STORE.TARGET-GIB"}) {
    ::unsetenv(v);
  }
  if (!p) return;
  proc_ = std::move(*p);
  vornax::HttpClient client;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (auto r = client.Get(Url("/len")); r && r->status == 200) {
      ok_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

VeskServer::~VeskServer() {
  Kill();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string VeskServer::Output() const {
  std::lock_guard lock(out_->mu);
  return out_->text;
}

void VeskServer::Kill() {
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  proc_->Wait();
  proc_.reset();
}

}  // namespace vesk::clustertest
