#include "support/blackboard_server.h"

#include <stdexcept>

#include "server/terminal.h"

namespace vesk::testing {

InProcessBlackboard::InProcessBlackboard(int64_t ring_size,
                                         std::shared_ptr<const config::Config> settings) {
  // The size goes in as an option: changing the settings while earlier
  // servers' recorder threads read them would be a race.
  server::BlackboardOptions options;
  options.ring_size = ring_size;
  options.settings = config::FixedConfig(std::move(settings));
  options.console = std::make_shared<server::ConsoleTable>(console_.fd());
  auto api = server::NewHTTPBlackboard("127.0.0.1:0", options);
  if (!api) throw std::runtime_error(api.error().message());
  api_ = *api;
  auto server = api_->Start("127.0.0.1:0");
  if (!server) throw std::runtime_error(server.error().message());
  server_ = std::move(*server);
  port_ = server_->Port();
}

InProcessBlackboard::~InProcessBlackboard() { server_->Stop(); }

}  // namespace vesk::testing
