// Access tokens: who may read and who may write. A request proves itself with
// "Authorization: Bearer <token>"; a GET or HEAD may instead carry the token
// in the login cookie (kTokenCookie), which the login route sets for browsers.
// A write token may do everything, a read token only GET and HEAD.
//
// Tokens come from a file (one per line: the token, blanks, then its scope
// "read" or "write"; blank lines and lines starting with '#' are skipped) and
// from one write token given directly. Only SHA-256 digests of the tokens are
// held, and a presented token is compared with every one of them in constant
// time, so neither its content nor which entry it matched shows in the time
// taken. Tokens never appear in replies or error texts; a file's error names
// the line, never its content.
//
// Threads: every member may be called from any thread; Reload swaps the whole
// set at once.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/router.h"

namespace vesk::http {

inline constexpr std::string_view kTokenCookie = "vesk_token";

enum class Scope { kNone, kRead, kWrite };

// Whether `a` and `b` hold the same bytes, in a time that depends only on
// their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

class AccessTokens {
 public:
  // Reads `file` (may be empty: none) and adds `single` (may be empty) as a
  // write token. Fails on a file that cannot be read, a line without a valid
  // scope, or a token with characters other than letters, digits and
  // - . _ ~ + / = ("server.tokens <file>: line 3: ...").
  static Result<std::shared_ptr<AccessTokens>> Load(std::string file, std::string single);

  // Reads the file again; on failure the tokens in use stay as they were.
  Status Reload();

  // Whether any token is set: without one every request is let through.
  bool Enabled() const;

  // The scope of `token`; kNone when it is no token of this set.
  Scope Check(std::string_view token) const;

  // The refusal of a request that may not go through, or none: 401 with
  // WWW-Authenticate (a browser's GET gets the login form), 403 for a read
  // token on anything but GET and HEAD. GET /healthz, GET /static/... and
  // /login are always let through.
  std::optional<Response> Screen(const Request& request) const;

 private:
  struct Entry {
    std::array<unsigned char, 32> digest;
    Scope scope;
  };
  AccessTokens(std::string file, std::string single)
      : file_(std::move(file)), single_(std::move(single)) {}
  Result<std::vector<Entry>> Read() const;

  const std::string file_;
  const std::string single_;
  mutable std::mutex mu_;  // guards entries_ (the pointer; the list itself is never changed)
  std::shared_ptr<const std::vector<Entry>> entries_;
};

// The token a request presents: its Bearer token, else (for GET and HEAD
// only) its login cookie; "" when none.
std::string_view PresentedToken(const Request& request);

// The login routes for browsers: GET /login shows a form asking for the
// token; POST /login (form field "token", optional "next" path) sets the
// HttpOnly, SameSite=Strict login cookie and sends the browser on to `next`
// (default /server) with 303, or answers 401 with the form again.
Handler LoginPageHandler();
Handler LoginHandler(std::shared_ptr<const AccessTokens> tokens, bool secure);

}  // namespace vesk::http
