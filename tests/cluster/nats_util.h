// nats-server nodes for tests: a single node or a cluster, each with
// JetStream, on free loopback ports, its store in a temporary directory that
// is removed when the nodes are stopped (also when a test fails).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"

namespace vesk::clustertest {

// The nats-server executable, or "" when it is not installed.
std::string NatsServerPath();

// A free TCP port on 127.0.0.1 (bound, read, released).
uint16_t FreePort();

// How the nodes are set up, beyond the defaults.
struct NatsNodeOptions {
  bool jetstream = true;  // false: the nodes run without JetStream
  // Written to a configuration file that every node reads before its command
  // line (e.g. "jetstream { max_file_store: 1MB }"); "" for none.
  std::string config;
};

class NatsCluster {
 public:
  // Starts `nodes` nodes (1: a single server; more: one cluster) and waits
  // until each accepts connections. ok() is false when a node did not start.
  explicit NatsCluster(int nodes, const NatsNodeOptions& options = {});
  ~NatsCluster();  // kills every node, removes the store
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  bool ok() const { return ok_; }
  // nats://127.0.0.1:<port> of every node, comma-separated.
  std::string URLs() const;
  std::string URL(int node) const;
  // Stops node `node` at once (SIGKILL), as a lost machine would.
  void Kill(int node);

 private:
  std::string dir_;
  std::vector<uint16_t> client_ports_;
  std::vector<std::unique_ptr<process::Process>> nodes_;
  bool ok_ = false;
};

}  // namespace vesk::clustertest
