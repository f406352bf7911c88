/*
 * Builds the setup the control tests share: SetUp starts a server child in the temporary directory
 * and points a transporter named "tester" at it, and Run, Write and Read then reach that server
 * through the command line or the transporter. Control places --addr before any "--", so the
 * arguments after it stay positional.
 */
#include "e2e/control_fixture.h"

#include <algorithm>

namespace vesk::testing {

RunResult Control(const std::string& dir, const std::string& addr, std::vector<std::string> args) {
  std::vector<std::string> argv{"control"};
  // Example: {"read", "--", "-3"} becomes {"control", "read", "--addr", addr, "--", "-3"}; without
  // "--" the address goes last.
  auto dash = std::find(args.begin(), args.end(), "--");
  argv.insert(argv.end(), args.begin(), dash);
  argv.push_back("--addr");
  argv.push_back(addr);
  argv.insert(argv.end(), dash, args.end());
  RunOptions o;
  o.cwd = dir;
  return RunVesk(argv, o);
}

void ControlServerTest::SetUp() {
  server = std::make_unique<ServerChild>(dir);
  ASSERT_TRUE(server->ready()) << "vesk start server did not come up";
  addr = server->addr();
  bb = vornax::NewHTTPTransporter(addr);
  bb->SetName("tester");
}

RunResult ControlServerTest::Run(std::vector<std::string> args) {
  return Control(dir, addr, std::move(args));
}

void ControlServerTest::Write(TagList tags, Bytes metadata, Bytes data) {
  PostPtr p = bb->MessagePost();
  p->SetTags(std::move(tags));
  p->SetMetadata(std::move(metadata));
  p->SetData(std::move(data));
  ASSERT_TRUE(bb->Write(p));
}

std::shared_ptr<vornax::Post> ControlServerTest::Read(int64_t idx) {
  auto p = bb->Read(idx);
  EXPECT_TRUE(p) << "read " << idx;
  return p ? std::dynamic_pointer_cast<vornax::Post>(*p) : std::make_shared<vornax::Post>();
}

}  // namespace vesk::testing
