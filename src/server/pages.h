// The three pages held in the executable: the about page ("vesk"), the
// protocol page ("vornax") and the dashboard ("server"). Their texts hold no
// placeholder, so rendering gives each text unchanged, whatever the settings.
#pragma once

#include <string_view>

#include "http/router.h"

namespace vesk::server {

// The page of template `name` as a 200 response with no content type, so the
// router sniffs "text/html; charset=utf-8". Aborts on an unknown name (a
// programming error). Thread-safe.
http::Response RenderPage(std::string_view name);

}  // namespace vesk::server
