// What the tests of the control commands share: running `vesk control`
// against an address, and a fixture with a real `vesk start server` in a
// temporary directory and a transporter on it, named "tester".
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"
#include "vesk/post.h"
#include "vornax/http_transporter.h"
#include "vornax/post.h"

namespace vesk::testing {

// Runs `vesk control <args> --addr <addr>` in `dir`; the address goes before
// a "--" among the arguments, so that what follows it stays positional.
RunResult Control(const std::string& dir, const std::string& addr, std::vector<std::string> args);

// The server is stopped and the directory removed when the test ends, also
// when it fails.
class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Runs a control command against the server, in the directory.
  RunResult Run(std::vector<std::string> args);

  // Writes a post through the transporter, as another agent would.
  void Write(TagList tags, Bytes metadata = std::nullopt, Bytes data = std::nullopt);

  // The post the server holds at `idx`; a failed read fails the test and
  // gives an empty post.
  std::shared_ptr<vornax::Post> Read(int64_t idx);

  TempDir tmp;
  std::string dir = tmp.path();
  std::unique_ptr<ServerChild> server;
  std::string addr;
  vornax::HTTPTransporterPtr bb;
};

}  // namespace vesk::testing
