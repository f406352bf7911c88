/*
 * Builds a response whose body is a copy of the named page's text, ending the process when that
 * text comes back empty.
 */
#include "server/pages.h"

#include <string>

#include "base/log.h"
#include "server/static/assets.h"

namespace vesk::server {

http::Response RenderPage(std::string_view name) {
  const std::string_view text = assets::PageText(name);
  if (text.empty()) log::Fatal("no page named " + std::string(name));
  http::Response response;
  // Copied, so the response owns its body.
  response.body = std::string(text);
  return response;
}

}  // namespace vesk::server
