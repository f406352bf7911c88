// Errors of file-system calls, in the form "<operation> <path>: <reason>",
// for example "mkdir /home/u/proj/.vesk: file exists". The reason is the
// system's description of errno with a lower-case first letter.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::config {

Error OsError(std::string_view operation, std::string_view path, int err);

}  // namespace vesk::config
