// How many posts a second one agent's Fetch loop hands to a listener.
//
// 1. Over HTTP: a real `vesk start server` (the executable next to this
//    benchmark's folder) holds N posts; an agent that never said hello fetches
//    them all on a polling thread while the main thread takes each one from the
//    listener's one-slot channel.
// 2. In memory: the same loop over a blackboard held in memory, which shows the
//    cost of the filter bank and the channel hand-off alone.
// Prints figures; never fails a build or a test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "vornax/http_transporter.h"
#include "vornax/post.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vesk;

class MemoryBoard final : public VeskBlackboard {
 public:
  explicit MemoryBoard(int n) {
    for (int i = 0; i < n; ++i) {
      auto p = std::make_shared<vornax::Post>();
      p->Index_ = static_cast<uint32_t>(i);
      p->Tags_ = std::vector<std::string>{"t"};
      posts_.push_back(p);
    }
  }
  Result<int64_t> Len() override { return static_cast<int64_t>(posts_.size()); }
  PostPtr MessageGoodbye() override { return std::make_shared<vornax::Post>(); }
  PostPtr MessageHello() override { return std::make_shared<vornax::Post>(); }
  PostPtr MessagePost() override { return std::make_shared<vornax::Post>(); }
  std::string Name() const override { return ""; }
  Result<PostPtr> Read(int64_t idx) override { return posts_[static_cast<size_t>(idx)]; }
  void SetName(std::string) override {}
  Status Write(const PostPtr&) override { return Ok(); }

 private:
  std::vector<PostPtr> posts_;
};

// Fetches every post of `bb` through one agent and gives posts per second.
double HandOffRate(VeskBlackboardPtr bb, int n) {
  agent::VeskAgentPtr agt = agent::NewVeskAgent(std::move(bb));
  filter::PostChannelPtr ch = agt->ListenFor(std::vector<std::string>{});
  auto start = Clock::now();
  std::thread poller([agt] {
    if (Status s = agt->Fetch(); !s)
      std::fprintf(stderr, "fetch: %s\n", s.error().message().c_str());
  });
  for (int i = 0; i < n; ++i) ch->Receive();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  poller.join();
  return n / secs;
}

std::string FreeAddr() {
  // The kernel picks a free port for a throwaway socket.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

int main() {
  const int n_http = 5000, n_mem = 200000;
  std::printf("in memory: %.0f posts/s handed to one listener (%d posts)\n",
              HandOffRate(std::make_shared<MemoryBoard>(n_mem), n_mem), n_mem);

  const std::string vesk =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "vesk")
          .string();
  const std::string addr = FreeAddr();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::chdir("/tmp");
    ::execl(vesk.c_str(), vesk.c_str(), "start", "server", "--addr", addr.c_str(), nullptr);
    ::_exit(127);
  }
  auto bb = vornax::NewHTTPTransporter(addr);
  bb->SetName("bench");
  bool up = false;
  for (int i = 0; i < 250 && !(up = bool(bb->Len())); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) {
    std::printf("over HTTP: no server at %s (%s)\n", addr.c_str(), vesk.c_str());
  } else {
    for (int i = 0; i < n_http; ++i) {
      PostPtr p = bb->MessagePost();
      p->SetTags(std::vector<std::string>{"t"});
      (void)bb->Write(p);
    }
    std::printf("over HTTP: %.0f posts/s handed to one listener (%d posts)\n",
                HandOffRate(bb, n_http), n_http);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return 0;
}
