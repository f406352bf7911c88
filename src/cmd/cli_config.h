// The command-line record: values that come from the command line, plus the
// control agent's source name. Created once at start-up, filled while the
// command line is parsed, only read once an action runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::cmd {

struct CLIConfig {
  bool StartQuickly = false;
  std::string BBOverride;
  int64_t ChannelBufferSize = 0;
  std::string ControlSource;
  std::string ControlData;
  std::string ControlMetadata;
  std::optional<std::vector<std::string>> ControlTags;
  std::string ControlOutfile;
  bool ControlMetaDownload = false;
  std::string ServerDataDir;  // `start server --data-dir`; empty: the settings decide
};

// A new record: every field empty, ControlSource "vesk-control-" and the host
// name ("missing-hostname" when it cannot be read).
std::shared_ptr<CLIConfig> DefaultConfig();

CLIConfig& CLIGlobals();

// "1.1.0\n"
extern const char* const VERSION_string;
// Written by `control --user`, read by nothing.
extern std::string GLOBAL_control_user;

}  // namespace vesk::cmd
