/*
 * Starts nats-server child processes on loopback ports for tests and stops them again. The
 * constructor finds the executable and makes a temporary directory. It picks a client port and a
 * route port for each node with FreePort, launches every node, then polls each client port with
 * Accepts until a connection succeeds. Any failed step returns early with ok_ still false. Nodes
 * that did start stay in nodes_, so the destructor still kills them and removes the directory.
 */
#include "cluster/nats_util.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vesk::clustertest {

std::string NatsServerPath() {
  auto p = process::LookPath("nats-server");
  if (p) return *p;
  // Fallback locations, checked only when nats-server is not on the search path; X_OK requires
  // that this process can execute the file.
  for (const char* c : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (access(c, X_OK) == 0) return c;
  }
  return "";
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  // The address was zero-initialised, so sin_port is 0 and bind lets the kernel choose a free
  // port, which getsockname then reads back; if either call fails the result stays 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

namespace {

bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

NatsCluster::NatsCluster(int nodes, const NatsNodeOptions& options) {
  const std::string server = NatsServerPath();
  if (server.empty()) return;
  // mkdtemp rewrites the trailing XXXXXX in place, so tmpl holds the created directory's name
  // afterwards.
  char tmpl[] = "/tmp/vesk-nats-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  const std::string config = dir_ + "/nodes.conf";
  if (!options.config.empty()) {
    std::ofstream file(config);
    file << options.config << "\n";
    // A failed write ends construction before any node starts, because every node would read this
    // file.
    if (!file.flush()) return;
  }
  std::vector<uint16_t> route_ports;
  for (int i = 0; i < nodes; ++i) {
    client_ports_.push_back(FreePort());
    route_ports.push_back(FreePort());
  }
  std::string routes;
  for (uint16_t p : route_ports) {
    routes += fmt::format("{}nats://127.0.0.1:{}", routes.empty() ? "" : ",", p);
  }
  for (int i = 0; i < nodes; ++i) {
    process::Command cmd;
    cmd.program = server;
    // The configuration file goes first so that each node reads it before the command-line flags,
    // as NatsNodeOptions describes.
    if (!options.config.empty()) cmd.args = {"-c", config};
    cmd.args.insert(cmd.args.end(), {"-a", "127.0.0.1", "-p", std::to_string(client_ports_[i]),
                                     "-n", fmt::format("n{}", i)});
    if (options.jetstream) {
      // Each node keeps its JetStream store in its own subdirectory, such as <dir>/n0, so no two
      // nodes share store files.
      cmd.args.insert(cmd.args.end(), {"-js", "-sd", fmt::format("{}/n{}", dir_, i)});
    }
    if (nodes > 1) {
      cmd.args.insert(cmd.args.end(),
                      {"--cluster_name", "vesk-test", "--cluster",
                       fmt::format("nats://127.0.0.1:{}", route_ports[i]), "--routes", routes});
    }
    cmd.out = process::Stream::Null();
    cmd.err = process::Stream::Null();
    auto p = process::Process::Start(cmd);
    if (!p) return;
    nodes_.push_back(std::move(*p));
  }
  // One 20 s deadline covers all nodes together: time spent waiting on the first port is taken
  // from the wait for the later ones.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (uint16_t port : client_ports_) {
    while (!Accepts(port)) {
      if (std::chrono::steady_clock::now() > until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ok_ = true;
}

NatsCluster::~NatsCluster() {
  // Kill skips nodes that were already killed, so a test may kill a node and still let the
  // destructor run.
  for (size_t i = 0; i < nodes_.size(); ++i) Kill(static_cast<int>(i));
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string NatsCluster::URL(int node) const {
  return fmt::format("nats://127.0.0.1:{}", client_ports_[static_cast<size_t>(node)]);
}

std::string NatsCluster::URLs() const {
  std::string out;
  for (size_t i = 0; i < client_ports_.size(); ++i) {
    if (i) out += ',';
    out += URL(static_cast<int>(i));
  }
  return out;
}

void NatsCluster::Kill(int node) {
  // node must be an index from 0 to nodes-1 of the constructor.
  auto& p = nodes_[static_cast<size_t>(node)];
  if (!p) return;
  p->Signal(SIGKILL);
  p->Wait();
  // Resetting the handle marks the node as gone, so a second Kill of it returns at once.
  p.reset();
}

}  // namespace vesk::clustertest
