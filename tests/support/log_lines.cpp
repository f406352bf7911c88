/*
 * Parses text-format log lines into a level and a message, unquoting a quoted message.
 */
#include "support/log_lines.h"

#include <sstream>

namespace vesk::testing {

std::vector<LogLine> LogLines(const std::string& err) {
  std::vector<LogLine> lines;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    LogLine l;
    size_t lv = line.find(" level=");
    // " level=" must follow a space, so lines without it, or with it at the very start, are
    // skipped. The level runs to the next space.
    if (lv == std::string::npos) continue;
    size_t lv_end = line.find(' ', lv + 7);
    l.level =
        line.substr(lv + 7, lv_end == std::string::npos ? std::string::npos : lv_end - lv - 7);
    size_t m = line.find(" msg=", lv);
    if (m != std::string::npos) {
      std::string v = line.substr(m + 5);
      if (!v.empty() && v.front() == '"') {
        // Escapes \n, \r, \t and \xHH are decoded, and any other escaped character is kept as
        // itself, so \" gives ". The first unescaped quote ends the message. A backslash at the
        // very end is kept as is.
        for (size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
          if (v[i] != '\\' || i + 1 >= v.size()) {
            l.msg += v[i];
            continue;
          }
          char e = v[++i];
          switch (e) {
            case 'n':
              l.msg += '\n';
              break;
            case 'r':
              l.msg += '\r';
              break;
            case 't':
              l.msg += '\t';
              break;
            case 'x':
              l.msg += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
              i += 2;
              break;
            default:
              l.msg += e;
          }
        }
      } else {
        // An unquoted message is the rest of the line.
        l.msg = v;
      }
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

}  // namespace vesk::testing
