// Standard base64 (RFC 4648, with "=" padding), for !!binary values in the
// settings file: texts that are not UTF-8 are written that way. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::config {

std::string EncodeBase64(std::string_view bytes);

// Blanks and line breaks between the characters are skipped; nullopt for any
// other character outside the alphabet or a wrong length or padding.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace vesk::config
