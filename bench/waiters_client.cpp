// The load of bench/waiters.sh: many agents on one blackboard server, either
// waiting on GET /posts (each a kept-alive connection with one request
// parked on the server) or polling the old way (GET /len every 10 ms, then
// one GET /read/{idx} per new post). First the agents sit idle and the
// server's CPU time over that period is measured from /proc; then a writer
// posts at a fixed rate and the time from each write's 201 to each agent's
// delivery of that post is recorded (waiting at most 30 s past the last write
// for the stragglers; those that never come show as deliveries below the total).
//
// Usage: waiters_client <port> <server-pid> wait|poll <agents> <idle-s> <posts-per-s> <send-s>
// Prints: "<mode> agents=N idle_cpu=X% deliveries=D p50=Ams p99=Bms".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      std::perror("send");
      std::exit(1);
    }
    off += static_cast<size_t>(n);
  }
}

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Takes one whole reply with a Content-Length off the front of `buf`.
bool TakeReply(std::string& buf, std::string& body) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t cl = buf.find("Content-Length: ");
  size_t len = cl < end ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0;
  if (buf.size() < end + 4 + len) return false;
  body = buf.substr(end + 4, len);
  buf.erase(0, end + 4 + len);
  return true;
}

double CpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Agent {
  int fd = -1;
  std::string buf;
  int64_t next = 0;       // wait: the index to ask for; poll: last_read
  int64_t len = 0;        // poll: the length last seen
  bool busy = false;      // a request is out
  Clock::time_point due;  // poll: when to ask /len again
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s port pid wait|poll agents idle-s posts-per-s send-s\n",
                 argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]), pid = std::atoi(argv[2]);
  const bool wait = std::string(argv[3]) == "wait";
  const int n = std::atoi(argv[4]), idle = std::atoi(argv[5]), rate = std::atoi(argv[6]),
            send_s = std::atoi(argv[7]);

  // The length now: posts from here on are ours.
  int writer = Connect(port);
  SendAll(writer, Get("/len"));
  std::string wbuf, body;
  char tmp[65536];
  while (!TakeReply(wbuf, body))
    wbuf.append(tmp, static_cast<size_t>(recv(writer, tmp, sizeof tmp, 0)));
  const int64_t start = std::stoll(body);

  int ep = epoll_create1(0);
  std::vector<Agent> agents(static_cast<size_t>(n));
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    Agent& a = agents[static_cast<size_t>(i)];
    a.fd = Connect(port);
    a.next = a.len = start;
    a.due = t0 + std::chrono::microseconds(10000LL * i / n);  // spread the polls
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, a.fd, &ev);
    if (wait) {
      SendAll(a.fd, Get("/posts?from=" + std::to_string(a.next) + "&wait=30"));
      a.busy = true;
    }
  }

  const int total = rate * send_s;
  std::vector<std::atomic<int64_t>> acked(static_cast<size_t>(total));  // ns of the 201, by post
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> delivered;  // (post, ns), main thread only
  delivered.reserve(static_cast<size_t>(total) * static_cast<size_t>(n));
  auto ns = [&] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  };

  auto on_post = [&](int64_t idx) {
    if (idx >= start && idx < start + total) delivered.emplace_back(idx - start, ns());
  };
  auto serve = [&](Agent& a) {
    std::string reply;
    while (TakeReply(a.buf, reply)) {
      a.busy = false;
      if (wait) {
        for (size_t p = reply.find("{\"index\":"); p != std::string::npos;
             p = reply.find("{\"index\":", p + 1)) {
          on_post(start +
                  ((std::strtoll(reply.c_str() + p + 9, nullptr, 10) - start) & 0xffffffff));
        }
        size_t nx = reply.find("\"next\":");
        a.next = std::strtoll(reply.c_str() + nx + 7, nullptr, 10);
        SendAll(a.fd, Get("/posts?from=" + std::to_string(a.next) + "&wait=30"));
        a.busy = true;
      } else if (reply.find("{\"index\":") == 0) {  // a post read
        on_post(a.next);
        ++a.next;
      } else {  // a length
        a.len = std::strtoll(reply.c_str(), nullptr, 10);
      }
      if (!wait && a.next < a.len) {
        SendAll(a.fd, Get("/read/" + std::to_string(a.next)));
        a.busy = true;
      }
    }
  };
  // Serves the agents for `seconds`, or until every post has reached every agent.
  auto run_for = [&](double seconds, bool until_delivered = false) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    const size_t all = static_cast<size_t>(total) * static_cast<size_t>(n);
    epoll_event events[256];
    while (Clock::now() < until && !(until_delivered && delivered.size() >= all)) {
      int k = epoll_wait(ep, events, 256, wait ? 50 : 1);
      for (int e = 0; e < k; ++e) {
        Agent& a = agents[events[e].data.u32];
        ssize_t got = recv(a.fd, tmp, sizeof tmp, 0);
        if (got <= 0) {
          std::fprintf(stderr, "connection lost\n");
          std::exit(1);
        }
        a.buf.append(tmp, static_cast<size_t>(got));
        serve(a);
      }
      if (!wait) {
        const auto now = Clock::now();
        for (Agent& a : agents) {
          if (a.busy || now < a.due) continue;
          a.due = now + std::chrono::milliseconds(10);
          SendAll(a.fd, Get("/len"));
          a.busy = true;
        }
      }
    }
  };

  run_for(1.0);  // settle
  const double cpu0 = CpuSeconds(pid);
  const auto w0 = Clock::now();
  run_for(idle);
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  const double idle_cpu = (CpuSeconds(pid) - cpu0) / wall * 100;

  std::thread([&] {
    std::string post = "{\"source\":\"bench\",\"tags\":[\"b\"]}";
    std::string req = "POST /write HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                      std::to_string(post.size()) + "\r\n\r\n" + post;
    std::string buf, b;
    char t[4096];
    const auto begin = Clock::now();
    for (int i = 0; i < total; ++i) {
      std::this_thread::sleep_until(begin + std::chrono::microseconds(1000000LL * i / rate));
      SendAll(writer, req);
      while (!TakeReply(buf, b)) buf.append(t, static_cast<size_t>(recv(writer, t, sizeof t, 0)));
      acked[static_cast<size_t>(i)] = ns();
    }
  }).detach();
  run_for(send_s + 30.0, true);

  std::vector<double> ms;
  for (const auto& [i, at] : delivered) {
    ms.push_back(std::max<int64_t>(0, at - acked[static_cast<size_t>(i)].load()) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double q) {
    return ms.empty() ? 0.0 : ms[static_cast<size_t>(q * (ms.size() - 1))];
  };
  std::printf("%-7s agents=%-5d idle_cpu=%5.2f%%  deliveries=%zu/%lld  p50=%.2fms  p99=%.2fms\n",
              wait ? "waiting" : "polling", n, idle_cpu, ms.size(),
              static_cast<long long>(total) * n, pct(0.5), pct(0.99));
  std::fflush(stdout);
  std::_Exit(0);
}
