/*
 * Assembles the build record as hand-written JSON from three sources: compile-time macros (empty
 * unless the build sets them), the compiler's version macros and the running program's path.
 * Members are appended to one growing string through the JSON string escaper. Pairs with empty
 * values are dropped from Deps and Settings, and BuildLabels reuses the same macros for metric
 * labels.
 */
#include "server/build_info.h"

#include <fmt/core.h>
#include <unistd.h>

#include <boost/version.hpp>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "vornax/codec.h"

// Set for this file by the build; empty when unknown.
#ifndef VESK_VERSION
#define VESK_VERSION ""
#endif
#ifndef VESK_GIT_REVISION
#define VESK_GIT_REVISION ""
#endif
#ifndef VESK_YAML_CPP_VERSION
#define VESK_YAML_CPP_VERSION ""
#endif
#ifndef VESK_BUILD_TYPE
#define VESK_BUILD_TYPE ""
#endif
#ifndef VESK_CXX_STANDARD
#define VESK_CXX_STANDARD ""
#endif
#ifndef VESK_CXX_FLAGS
#define VESK_CXX_FLAGS ""
#endif
#ifndef VESK_SYSTEM
#define VESK_SYSTEM ""
#endif

namespace vesk::server {
namespace {

using Pairs = std::vector<std::pair<std::string_view, std::string>>;

// clang is tested first because it also defines __GNUC__.
std::string Compiler() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}", __VERSION__);
#else
  return "unknown";
#endif
}

Result<std::string> ProgramPath() {
  // readlink returns a byte count and writes no terminating NUL, so the string starts large and is
  // cut to exactly n bytes.
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return Errorf("unable to read the program's path: {}", std::strerror(errno));
  path.resize(static_cast<size_t>(n));
  return path;
}

// The library versions the executable was compiled against.
Pairs Deps() {
  // Boost encodes its version as major*100000 + minor*100 + patch (108100 gives 1.81.0), and fmt
  // as major*10000 + minor*100 + patch (90100 gives 9.1.0).
  Pairs deps = {
      {"boost", fmt::format("{}.{}.{}", BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000,
                            BOOST_VERSION % 100)},
      {"fmt",
       fmt::format("{}.{}.{}", FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100)},
      {"yaml-cpp", VESK_YAML_CPP_VERSION},
  };
#if defined(_GLIBCXX_RELEASE)
  deps.emplace_back("libstdc++", fmt::format("{} ({})", _GLIBCXX_RELEASE, __GLIBCXX__));
#endif
  return deps;
}

void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  vornax::AppendJsonString(key, out);
  out += ':';
  vornax::AppendJsonString(value, out);
}

// [{"<first>":..,"<second>":..},...], leaving out pairs without a value.
void AppendPairs(std::string& out, std::string_view first, std::string_view second,
                 const Pairs& pairs) {
  out += '[';
  bool any = false;
  for (const auto& [name, value] : pairs) {
    // An empty value drops its whole object; `any` puts commas only between objects actually
    // written, so an all-empty list yields [].
    if (value.empty()) continue;
    if (any) out += ',';
    any = true;
    out += '{';
    AppendMember(out, first, name);
    out += ',';
    AppendMember(out, second, value);
    out += '}';
  }
  out += ']';
}

}  // namespace

Result<std::string> BuildInfoJson() {
  Result<std::string> path = ProgramPath();
  if (!path) return path.error();
  std::string out = "{";
  AppendMember(out, "Compiler", Compiler());
  out += ',';
  AppendMember(out, "Path", *path);
  out += ",\"Main\":{";
  AppendMember(out, "Path", "vesk");
  out += ',';
  AppendMember(out, "Version", VESK_VERSION);
  // Revision appears only when non-empty, whereas Version is written even when empty.
  if (std::string_view(VESK_GIT_REVISION).size()) {
    out += ',';
    AppendMember(out, "Revision", VESK_GIT_REVISION);
  }
  out += "},\"Deps\":";
  AppendPairs(out, "Path", "Version", Deps());
  out += ",\"Settings\":";
  AppendPairs(out, "Key", "Value",
              {{"build-type", VESK_BUILD_TYPE},
               {"c++-standard", VESK_CXX_STANDARD},
               {"c++-flags", VESK_CXX_FLAGS},
               {"system", VESK_SYSTEM}});
  out += "}\n";
  return out;
}

std::vector<std::pair<std::string_view, std::string>> BuildLabels() {
  Pairs all = {{"version", VESK_VERSION},
               {"revision", VESK_GIT_REVISION},
               {"compiler", Compiler()},
               {"build_type", VESK_BUILD_TYPE}};
  Pairs labels;
  for (auto& pair : all) {
    // Only non-empty pairs move across, in the listed order; the keys are literals, so the views
    // stay valid after return.
    if (!pair.second.empty()) labels.push_back(std::move(pair));
  }
  return labels;
}

}  // namespace vesk::server
