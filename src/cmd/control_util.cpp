/*
 * Helpers shared by the control commands: an agent built from the global and CLI settings, a
 * signed decimal parser whose error text depends on the parse status, and a one-line rendering of
 * a post. The rendering appends each field to one string, with byte strings written by a helper as
 * bracketed decimal values.
 */
#include "cmd/control_util.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "agent/agent.h"
#include "base/float_format.h"
#include "base/text.h"
#include "cmd/cli_config.h"
#include "config/config.h"

namespace vesk::cmd {

agent::VeskAgentPtr ControlAgent() {
  agent::VeskAgentPtr agt = agent::GetDefaultAgent(config::Globals().BlackboardHTTPAddress);
  agt->SetName(CLIGlobals().ControlSource);
  return agt;
}

Result<int64_t> ParseDecimal(std::string_view s) {
  int64_t v = 0;
  switch (text::ParseSignedDecimal(s, v)) {
    case text::DecimalStatus::kOk:
      return v;
    case text::DecimalStatus::kRange:
      return Errorf("parsing \"{}\": value out of range", s);
    // Any status other than ok or range, such as empty text or a non-digit, counts as bad syntax.
    default:
      return Errorf("parsing \"{}\": invalid syntax", s);
  }
}

namespace {

void AppendBytes(const Bytes& b, std::string& out) {
  out += '[';
  // An absent byte string prints as "[]", the same as an empty one.
  if (b) {
    for (size_t i = 0; i < b->size(); ++i) {
      if (i > 0) out += ' ';
      // The cast to unsigned char prints each byte from 0 to 255 rather than as a character or a
      // negative number.
      fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned char>((*b)[i]));
    }
  }
  out += ']';
}

}  // namespace

std::string GenericRendering(const vornax::Post& p) {
  std::string out = "&{";
  fmt::format_to(std::back_inserter(out), "{} {} {} [", p.Index_, p.Source_,
                 FormatFloatGeneral(p.Timestamp_, true));
  if (p.ReplyingTo_) out += fmt::format("{}", fmt::join(*p.ReplyingTo_, " "));
  out += "] ";
  AppendBytes(p.Metadata_, out);
  out += ' ';
  AppendBytes(p.Data_, out);
  out += " [";
  if (p.Tags_) out += fmt::format("{}", fmt::join(*p.Tags_, " "));
  // In "{}}}", the last two braces are an escaped literal "}" that closes the "&{".
  fmt::format_to(std::back_inserter(out), "] {} {} {}}}", p.Encryption_, p.metadata_retrieved,
                 p.data_retrieved);
  return out;
}

}  // namespace vesk::cmd
