// The files held inside the executable: the static file set served under
// /static/ and the page texts. Their bytes are read-only and live as long as
// the process; any thread may read them at any time.
#pragma once

#include <span>
#include <string_view>

#include "http/file_server.h"

namespace vesk::server::assets {

using File = http::StaticFile;

// The static file set, sorted by name.
std::span<const File> StaticFiles();

// The page text of template `name` ("vesk", "vornax", "server"); empty when
// there is no such page.
std::string_view PageText(std::string_view name);

}  // namespace vesk::server::assets
