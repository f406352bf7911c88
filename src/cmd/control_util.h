// What the control commands share: the control agent, index parsing, and the
// generic one-line rendering of a post that `control listenfor` prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "base/error.h"
#include "vornax/post.h"

namespace vesk::cmd {

// A new agent over an HTTP transporter for the settings' blackboard address,
// named with the control source name. Writes nothing.
agent::VeskAgentPtr ControlAgent();

// A decimal integer with an optional sign, within 64 bits. Errors read
// `parsing "x": invalid syntax` or `parsing "x": value out of range`.
Result<int64_t> ParseDecimal(std::string_view text);

// "&{" + the ten fields of the record in declared order, separated by blanks,
// + "}": byte strings and lists in brackets, the timestamp as the shortest
// float32 text (exponent form below 1e-4 and from 1e6 on), e.g.
//   &{5 vesk-control-host1 3.25 [] [] [] [hello] aes-gcm false false}
std::string GenericRendering(const vornax::Post& post);

}  // namespace vesk::cmd
