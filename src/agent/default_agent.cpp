// GetDefaultAgent lives apart from the agent itself so that programs and tests
// that drive an agent over another connection do not link the HTTP client.
#include "agent/agent.h"
#include "vornax/http_transporter.h"

namespace vesk::agent {

VeskAgentPtr GetDefaultAgent(const std::string& bb_addr) {
  return NewVeskAgent(vornax::NewHTTPTransporter(bb_addr));
}

}  // namespace vesk::agent
