// tests integration: runs the example project against a blackboard server of
// its own, showing the output of every program it starts.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "cmd/actions.h"
#include "cmd/child_server.h"

namespace vesk::cmd {
namespace {

// Where the example project is cloned from. The environment variable names
// another repository (a URL or a local path), e.g. a local copy for tests.
const char kExampleRepo[] = "https://github.com/vesk-project/vesk-example.git";
const char kExampleRepoEnv[] = "VESK_EXAMPLE_REPO";
const char kExampleDir[] = "vesk-example";
const char kServerAddr[] = "localhost:9999";

std::string ExampleRepo() {
  const char* repo = std::getenv(kExampleRepoEnv);
  if (!repo || !*repo) return kExampleRepo;
  // git would read a leading "-" as one of its options.
  if (repo[0] == '-')
    log::Fatalf("{} must name a repository, not an option: {}", kExampleRepoEnv, repo);
  return repo;
}

process::Command Child(std::string program, std::vector<std::string> args, std::string dir,
                       const std::shared_ptr<process::Writer>& out) {
  process::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.dir = std::move(dir);
  c.out = process::Stream::To(out);
  c.err = process::Stream::To(out);
  return c;
}

// Runs `c`; on failure stops the server first, so that no run leaves one
// behind on the fixed port.
void RunOrDie(const process::Command& c, ChildServer& server) {
  if (Status s = process::Run(c); !s) {
    server.Stop();
    log::Fatal(s.error().message());
  }
}

}  // namespace

void IntegrationAction(const Args&) {
  std::shared_ptr<process::Writer> fan_out =
      std::make_shared<process::FanOut>(std::vector<std::shared_ptr<process::Writer>>{
          std::make_shared<process::FdWriter>(STDOUT_FILENO)});

  const std::string repo = ExampleRepo();  // checked before anything starts
  // The server runs until the test run ends, however it ends; whatever ends
  // the server early (a port already taken, for one) ends the test run too.
  std::shared_ptr<ChildServer> server = ChildServer::Start(
      Child("vesk", {"start", "server", "--addr", kServerAddr}, "", fan_out), "");
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // Cloned into the folder the next steps use, whatever the source is called.
  RunOrDie(Child("git", {"clone", repo, kExampleDir}, "", fan_out), *server);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  RunOrDie(Child("micromamba", {"create", "-f", "env.yaml", "-y"}, kExampleDir, fan_out), *server);
  OfferPythonPackage("");  // the example's controller imports the client package
  RunOrDie(Child("micromamba",
                 {"run", "-n", "smvesk", "python", "controller.py", "config.yaml", "--addr",
                  kServerAddr},
                 kExampleDir, fan_out),
           *server);
  server->Stop();
}

}  // namespace vesk::cmd
