// The executable's build-information record, as "GET /metrics?name=build"
// answers it: one JSON object, followed by a newline,
//   {"Compiler":"gcc 12.2.0",
//    "Path":"/usr/local/bin/vesk",
//    "Main":{"Path":"vesk","Version":"1.1.0","Revision":"0123456789ab"},
//    "Deps":[{"Path":"boost","Version":"1.81.0"},{"Path":"fmt","Version":"9.1.0"},
//            {"Path":"yaml-cpp","Version":"0.7.0"},{"Path":"libstdc++","Version":"12 (20220819)"}],
//    "Settings":[{"Key":"build-type","Value":"Release"},{"Key":"c++-standard","Value":"20"},
//                {"Key":"c++-flags","Value":"-O3 -DNDEBUG -Wall -Wextra"}, ...]}
// (on one line). "Revision" is left out when the source revision was not
// known at build time, a library version when it was not known either.
// Fails when the program's own path cannot be read. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vesk::server {

Result<std::string> BuildInfoJson();

// The short form for metric labels, in this order and without the empty ones:
// version, revision, compiler, build_type ({"version","1.1.0"}, ...).
std::vector<std::pair<std::string_view, std::string>> BuildLabels();

}  // namespace vesk::server
