// start monitor: runs a blackboard server as a child and restarts it, empty,
// whenever a post tagged bb-for-testing, bb-command and erase arrives.
//
// Two threads: the main thread alone starts, signals and waits for the child
// and takes posts from the listener's channel; the polling thread alone calls
// Fetch. While the main thread restarts the child, a Fetch fails for want of
// a server; a RestartGate keeps such a failure from ending the monitor.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "base/log.h"
#include "base/process.h"
#include "cmd/actions.h"
#include "cmd/child_server.h"
#include "config/config.h"
#include "vornax/http_client.h"

namespace vesk::cmd {
namespace {

const char kAgentAddr[] = "localhost:8080";
const char kAgentName[] = "blackboard-monitor";
const char kEraseTag[] = "erase";
constexpr auto kSettle = std::chrono::seconds(1);  // after each start of the child
constexpr auto kPollEvery = std::chrono::milliseconds(10);

// The restart windows of the main thread, as the polling thread sees them.
//
// The main thread opens a window before it signals the child and closes it
// once the new child has been announced to. The poller starts no Fetch while a
// window is open, and a Fetch that fails after a window opened (since the
// Fetch began, or still open) is put down to the restart, not to the server.
//
// The main thread never waits for the poller: the poller may be blocked inside
// Fetch, handing a post to the listener's one-slot channel that only the main
// thread drains, and waiting for it there would deadlock. Such a Fetch simply
// goes on after the restart, and whatever it then fails on is forgiven.
class RestartGate {
 public:
  // Main thread: a restart begins.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    ++opened_;
  }

  // Main thread: the new child serves and has been announced to.
  void Close() {
    {
      std::lock_guard lock(mu_);
      open_ = false;
    }
    closed_.notify_all();
  }

  // Poller, before a Fetch: waits while a window is open and gives a ticket
  // for the moment the Fetch begins.
  uint64_t WaitClosed() {
    std::unique_lock lock(mu_);
    closed_.wait(lock, [&] { return !open_; });
    return opened_;
  }

  // Poller, after a failed Fetch: whether a restart overlapped it.
  bool Overlapped(uint64_t ticket) {
    std::lock_guard lock(mu_);
    return open_ || opened_ != ticket;
  }

 private:
  std::mutex mu_;  // guards open_ and opened_
  std::condition_variable closed_;
  bool open_ = false;
  uint64_t opened_ = 0;  // windows opened so far
};

void PrintLine(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The child server, on port 8080 of every interface, its output discarded.
// Should it end unasked (the port taken, say), the monitor ends too: going on
// would attach it to whatever else listens there.
std::shared_ptr<ChildServer> StartServer() {
  // The child reads no settings file (--addr): the project's token reaches it
  // through the environment, never the command line, and this monitor's own
  // requests carry it.
  const config::Config& c = config::Globals();
  std::string token = c.ServerToken;
  if (token.empty()) token = c.BlackboardToken;
  if (token.empty()) {
    if (const char* env = std::getenv("VESK_BLACKBOARD_TOKEN")) token = env;
  }
  // Set once, at the first start, before the polling thread runs.
  static const bool passed = [&] {
    if (token.empty()) return false;
    ::setenv("VESK_SERVER_TOKEN", token.c_str(), 1);
    vornax::SetClientSecurity({token, c.ClientCAFile});
    return true;
  }();
  (void)passed;
  process::Command server;
  server.program = "vesk";
  server.args = {"start", "server", "--addr", ":8080"};
  server.in = process::Stream::Null();
  server.out = process::Stream::Null();
  server.err = process::Stream::Null();
  return ChildServer::Start(server, "unable to start blackboard");
}

// A plain post, not Hello: the read position stays where it is.
void Announce(agent::VeskAgent& agt) {
  if (Status s = agt.Post(std::nullopt, std::nullopt, TagList{{"hello"}}); !s) {
    log::Fatal(s.error().message());
  }
}

bool HasTag(const PostPtr& post, const std::string& tag) {
  const TagList& tags = post->Tags();
  return tags && std::find(tags->begin(), tags->end(), tag) != tags->end();
}

}  // namespace

void MonitorAction(const Args&) {
  std::shared_ptr<ChildServer> child = StartServer();
  std::this_thread::sleep_for(kSettle);

  agent::VeskAgentPtr agt = agent::GetDefaultAgent(kAgentAddr);
  agt->SetName(kAgentName);
  filter::PostChannelPtr commands = agt->ListenFor(TagList{{"bb-for-testing", "bb-command"}});
  Announce(*agt);

  auto gate = std::make_shared<RestartGate>();
  std::thread([agt, gate] {
    for (;;) {
      std::this_thread::sleep_for(kPollEvery);
      uint64_t ticket = gate->WaitClosed();
      if (Status s = agt->Fetch(); !s && !gate->Overlapped(ticket)) {
        log::Fatal("unable to fetch new messages: " + s.error().message());
      }
    }
  }).detach();

  for (;;) {
    PostPtr post = commands->Receive();
    if (!HasTag(post, kEraseTag)) continue;
    PrintLine("received erase command");
    PrintLine("sending sig term");
    gate->Open();
    child->Stop();  // how it ended does not matter: it is replaced
    PrintLine("restarting bb...");
    child = StartServer();
    PrintLine("restarted");
    std::this_thread::sleep_for(kSettle);
    Announce(*agt);
    gate->Close();
  }
}

}  // namespace vesk::cmd
