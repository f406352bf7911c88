// A `vesk start server` child on the JetStream backend: its own project
// directory (removed afterwards), a free loopback address, its console and log
// collected in memory; stopped when destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/process.h"

namespace vesk::clustertest {

class VeskServer {
 public:
  // Starts the server on stream `stream` of the NATS nodes `nats_urls`, with
  // a ring of `size` posts (0: the default), and waits until it answers
  // GET /len. ok() is false when it did not.
  VeskServer(const std::string& nats_urls, const std::string& stream = "vesk", int64_t size = 0);
  ~VeskServer();
  VeskServer(const VeskServer&) = delete;
  VeskServer& operator=(const VeskServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& addr() const { return addr_; }  // 127.0.0.1:<port>
  std::string Url(const std::string& path) const { return "http://" + addr_ + path; }
  std::string Output() const;  // standard output and standard error so far
  void Kill();                 // SIGKILL, as a lost machine

 private:
  struct Capture;
  std::shared_ptr<Capture> out_;
  std::string dir_;
  std::string addr_;
  std::unique_ptr<process::Process> proc_;
  bool ok_ = false;
};

}  // namespace vesk::clustertest
