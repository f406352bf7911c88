// `start server`: the blackboard server on the configured address, serving
// until the process is stopped.
#include <csignal>

#include "base/log.h"
#include "cmd/actions.h"
#include "config/config.h"
#include "server/http_api.h"

namespace vesk::cmd {

void ServerAction(const Args&) {
  const std::string addr = config::Globals().BlackboardHTTPAddress;
  log::Info("starting server on: " + addr);
  // A reader of the console table that goes away must not end the server:
  // writes to it then fail quietly instead of raising SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  server::BlackboardOptions options;
  options.settings = config::GlobalsPtr;
  auto api = server::NewHTTPBlackboard(addr, std::move(options));
  if (!api) log::Fatal(api.error().message());
  Status served = (*api)->ListenAndServe();
  log::Fatal(served ? "server stopped" : served.error().message());
}

}  // namespace vesk::cmd
