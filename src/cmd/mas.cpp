// start mas: runs a multi-agent controller written in Python and waits for it.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cstdlib>

#include "base/log.h"
#include "base/process.h"
#include "cmd/actions.h"
#include "config/config.h"

namespace vesk::cmd {
namespace {

// `python`, else `python3`: a stock Debian has only the latter. With neither,
// "python" fails to start with the usual not-found error.
std::string Interpreter() {
  if (!process::LookPath("python") && process::LookPath("python3")) return "python3";
  return "python";
}

bool Imports(const std::string& python, const char* module) {
  process::Command probe;
  probe.program = python;
  probe.args = {"-c", std::string("import ") + module};
  probe.out = process::Stream::Null();
  probe.err = process::Stream::Null();
  return static_cast<bool>(process::Run(probe));
}

}  // namespace

void OfferPythonPackage(const std::string& python) {
#ifdef VESK_PYTHON_DIR
  // The client package of the checkout this executable was built from.
  const std::string dir = VESK_PYTHON_DIR;
  if (::access((dir + "/vesk/__init__.py").c_str(), R_OK) != 0) return;
  if (!python.empty() && Imports(python, "vesk")) return;  // installed: use that one
  const char* old = std::getenv("PYTHONPATH");
  std::string path = old && *old ? dir + ":" + old : dir;
  ::setenv("PYTHONPATH", path.c_str(), 1);
#else
  (void)python;
#endif
}

void MasAction(const Args& args) {
  if (args.empty()) log::Fatal("not enough arguments; must pass at least controller script name");
  log::Infof("launching controller as python script: [{}]", fmt::join(args, " "));
  log::Info("ensure you've given your agents a suitable environment!");

  // The controller talks to the user through our own output streams; its
  // arguments go to the interpreter as they are, never through a shell.
  process::Command controller;
  controller.program = Interpreter();
  controller.args = args;
  controller.out = process::Stream::Inherit();
  controller.err = process::Stream::Inherit();
  OfferPythonPackage(controller.program);
  // The controller's agents find the blackboard this command would use,
  // unless their environment already names one.
  if (const char* given = std::getenv("VESK_BLACKBOARD_ADDR"); given == nullptr || *given == 0)
    ::setenv("VESK_BLACKBOARD_ADDR", config::Globals().BlackboardHTTPAddress.c_str(), 1);
  if (Status s = process::Run(controller); !s)
    log::Fatal("controller failed:" + s.error().message());
  log::Info("mas mode (python controller) completed");
}

}  // namespace vesk::cmd
