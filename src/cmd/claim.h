// The work-queue commands of `vesk control` (see docs/queues.md):
//   claim --group G [--lease S] [TAG...]  waits for a post of group G and
//       prints it with its index, delivery count and claim token; with tags,
//       first makes the group with them as its filter (reading from now on)
//       unless it exists with the same settings; --lease renews the claim to
//       S seconds at once.
//   ack G INDEX TOKEN, nack G INDEX TOKEN  settle a claim.
// With --json each prints one compact JSON object and nothing else. A stale
// token, a missing group or a refused request is a fatal line (status 1).
#pragma once

#include <string>

#include "cmd/actions.h"

namespace vesk::cmd {

extern std::string ClaimGroup;  // --group
extern std::string ClaimLease;  // --lease

void ClaimAction(const Args& args);
void AckAction(const Args& args);
void NackAction(const Args& args);

}  // namespace vesk::cmd
