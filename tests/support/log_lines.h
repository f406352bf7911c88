// A reader of the text-format log lines that vesk writes on standard error.
#pragma once

#include <string>
#include <vector>

namespace vesk::testing {

struct LogLine {
  std::string level;
  std::string msg;
};

// The level and the unquoted message of each text-format log line.
std::vector<LogLine> LogLines(const std::string& err);

}  // namespace vesk::testing
