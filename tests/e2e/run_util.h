// Runs the vesk executable (or any program) as a child and collects what it
// printed and how it ended. For end-to-end tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::testing {

struct RunOptions {
  std::string cwd;                                        // "" = the test's own
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  std::string stdin_data;                                 // fed to standard input, then EOF
};

struct RunResult {
  int status = -1;  // exit status; 128 + signal number when killed
  std::string out;
  std::string err;
};

// Runs VESK_BIN with `args` and waits for it.
RunResult RunVesk(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs `argv[0]` (looked up on PATH) with the rest as its arguments.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// A fresh empty directory under the system's temporary directory.
std::string MakeTempDir();

}  // namespace vesk::testing
