/*
 * Checks requests against access tokens held as SHA-256 digests. Load validates the direct token
 * and calls Reload, which reads the file into a fresh list and swaps it in under the mutex. Screen
 * lets open paths through, takes the token from PresentedToken, scores it with Check, and turns a
 * miss into 401 or a write by a read token into 403. The login handlers check a posted token the
 * same way and store it in the cookie that PresentedToken reads for GET and HEAD.
 */
#include "http/auth.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/text.h"

namespace vesk::http {
namespace {

using text::EqualFoldASCII;

// Returns the SHA-256 of the token as 32 bytes, the only form in which tokens are stored and
// compared.
std::array<unsigned char, 32> Digest(std::string_view token) {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// Wraps a digest's bytes as a string_view so ConstantTimeEqual can compare two digests of equal,
// fixed length.
std::string_view View(const std::array<unsigned char, 32>& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

bool TokenChar(char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9') ||
         std::string_view("-._~+/=").find(c) != std::string_view::npos;
}

bool ValidToken(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), TokenChar);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A trailing '\r' is also stripped, so a token file with CRLF line ends reads the same as one
  // with LF.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// HEAD counts as a read, like GET; both the open paths and a read token's rights rest on this.
bool IsGet(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// The paths anyone may reach: the health check, the static files (scripts
// and styles with nothing of the blackboard in them) and the login itself.
bool Open(std::string_view path) {
  return path == "/healthz" || path == "/login" || path.rfind("/static/", 0) == 0;
}

// A local path to go on to after the login; anything else goes to /server.
std::string NextPath(std::string_view next) {
  // Only a single leading '/' passes, because a browser reads "//x" or "/\x" as another host. For
  // example, "/server/x" is kept and "//x" becomes "/server".
  if (next.size() < 1 || next[0] != '/' || (next.size() > 1 && (next[1] == '/' || next[1] == '\\')))
    return "/server";
  // Control characters such as CR or LF also send the login to /server.
  for (char c : next)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "/server";
  return std::string(next);
}

Response LoginForm(int status, std::string_view next, std::string_view note) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "text/html; charset=utf-8");
  r.SetHeader("Cache-Control", "no-store");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  // The note and the next path are both HTML-escaped, and next first goes through NextPath, so the
  // hidden field only carries a local path.
  r.body = fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>vesk: token</title></head>\n"
      "<body><h1>This blackboard needs a token</h1>\n{}"
      "<form method=\"post\" action=\"/login\">\n"
      "<input type=\"hidden\" name=\"next\" value=\"{}\">\n"
      "<label>Token <input type=\"password\" name=\"token\" autocomplete=\"off\" "
      "autofocus></label>\n"
      "<button type=\"submit\">Log in</button>\n</form></body></html>\n",
      note.empty() ? "" : fmt::format("<p>{}</p>\n", text::HtmlEscape(note)),
      text::HtmlEscape(NextPath(next)));
  return r;
}

Response Unauthorized(const Request& request, bool presented) {
  // A browser asking for a page gets the login form; a program the plain reply.
  if (request.method == "GET" &&
      request.GetHeader("Accept").find("text/html") != std::string_view::npos) {
    // The requested target becomes the form's next field, so after logging in the browser returns
    // to it.
    Response r = LoginForm(401, request.target, presented ? "That token is not valid." : "");
    r.SetHeader("WWW-Authenticate", "Bearer realm=\"vesk\"");
    return r;
  }
  Response r = Response::Error(
      401, presented ? "unauthorized: the token is not valid for this blackboard"
                     : "unauthorized: this blackboard needs a token (Authorization: Bearer)");
  r.SetHeader("WWW-Authenticate", presented ? "Bearer realm=\"vesk\", error=\"invalid_token\""
                                            : "Bearer realm=\"vesk\"");
  return r;
}

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // A length mismatch returns at once; only equal lengths reach the byte comparison, whose time
  // does not depend on where the bytes differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::shared_ptr<AccessTokens>> AccessTokens::Load(std::string file, std::string single) {
  // The direct token is checked before any file is read, so a bad one fails Load without touching
  // the file.
  if (!single.empty() && !ValidToken(single))
    return Error("server.token: a token may hold only letters, digits and - . _ ~ + / =");
  // The constructor is private, so make_shared cannot reach it; every object built here has passed
  // a first Reload.
  std::shared_ptr<AccessTokens> t(new AccessTokens(std::move(file), std::move(single)));
  Status s = t->Reload();
  if (!s) return s.error();
  return t;
}

Result<std::vector<AccessTokens::Entry>> AccessTokens::Read() const {
  std::vector<Entry> entries;
  // The direct token comes first and always has write scope.
  if (!single_.empty()) entries.push_back({Digest(single_), Scope::kWrite});
  if (file_.empty()) return entries;
  auto fail = [&](std::string_view what) { return Errorf("server.tokens {}: {}", file_, what); };
  std::ifstream in(file_);
  if (!in) return fail(text::LowerFirst(std::strerror(errno)));
  std::string line;
  // n counts every line, skipped or not, so error messages name the line as an editor shows it.
  for (int n = 1; std::getline(in, line); ++n) {
    std::string_view l = Trim(line);
    if (l.empty() || l.front() == '#') continue;
    // The token ends at the first blank or tab and the trimmed rest is the scope. For example,
    // "abc  write" gives "abc" and "write", while a bare "abc" gives an empty scope and fails.
    size_t gap = l.find_first_of(" \t");
    std::string_view token = l.substr(0, gap);
    std::string_view scope = gap == std::string_view::npos ? "" : Trim(l.substr(gap));
    if (!ValidToken(token))
      return fail(
          fmt::format("line {}: a token may hold only letters, digits and - . _ ~ + / =", n));
    if (scope == "read") {
      entries.push_back({Digest(token), Scope::kRead});
    } else if (scope == "write") {
      entries.push_back({Digest(token), Scope::kWrite});
    } else {
      return fail(fmt::format("line {}: the scope after the token must be read or write", n));
    }
  }
  // bad() tells a read failure apart from the normal end of file, which getline also reports as
  // failure.
  if (in.bad()) return fail("read error");
  return entries;
}

Status AccessTokens::Reload() {
  Result<std::vector<Entry>> entries = Read();
  if (!entries) return entries.error();
  // The list is built before the lock is taken, so the lock covers only the pointer swap.
  auto shared = std::make_shared<const std::vector<Entry>>(std::move(*entries));
  std::lock_guard lock(mu_);
  entries_ = std::move(shared);
  return Ok();
}

bool AccessTokens::Enabled() const {
  std::lock_guard lock(mu_);
  // The pointer is null until the first Reload. An empty list, such as no direct token and a file
  // of only comments, also counts as disabled.
  return entries_ && !entries_->empty();
}

Scope AccessTokens::Check(std::string_view token) const {
  std::shared_ptr<const std::vector<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    // The list is copied out by shared pointer, so the comparisons run without the lock and a
    // concurrent Reload cannot free it.
    entries = entries_;
  }
  if (!entries || token.empty()) return Scope::kNone;
  const std::array<unsigned char, 32> digest = Digest(token);
  // Every entry is compared, whichever matches.
  int read = 0, write = 0;
  for (const Entry& e : *entries) {
    // Bitwise OR with no early exit keeps the loop's work the same whichever entry matches.
    int same = ConstantTimeEqual(View(e.digest), View(digest));
    read |= same & (e.scope == Scope::kRead);
    write |= same & (e.scope == Scope::kWrite);
  }
  // A token listed both as read and as write gets write.
  return write ? Scope::kWrite : read ? Scope::kRead : Scope::kNone;
}

std::optional<Response> AccessTokens::Screen(const Request& request) const {
  if (!Enabled()) return std::nullopt;
  std::string_view path = TargetPath(request.target);
  // Open paths pass only for GET or HEAD, and for POST only on /login; for example, POST /healthz
  // or PUT /login still needs a token.
  if (IsGet(request) || request.method == "POST") {
    if (Open(path) && (IsGet(request) || path == "/login")) return std::nullopt;
  }
  std::string_view token = PresentedToken(request);
  Scope scope = Check(token);
  // An empty token counts as none presented, which picks the reply asking for a token over the one
  // calling it invalid.
  if (scope == Scope::kNone) return Unauthorized(request, !token.empty());
  if (scope == Scope::kRead && !IsGet(request)) {
    Response r = Response::Error(403, "forbidden: this token may only read");
    r.SetHeader("WWW-Authenticate", "Bearer realm=\"vesk\", error=\"insufficient_scope\"");
    return r;
  }
  return std::nullopt;
}

std::string_view PresentedToken(const Request& request) {
  std::string_view auth = Trim(request.GetHeader("Authorization"));
  // The scheme word matches in any case, so "bearer abc" gives "abc"; size above 7 requires at
  // least one character after "Bearer ".
  if (auth.size() > 7 && EqualFoldASCII(auth.substr(0, 7), "Bearer ")) return Trim(auth.substr(7));
  // Cookies count only for GET and HEAD, so any write must send the Authorization header.
  if (!IsGet(request)) return {};
  // Cookie: a=b; vesk_token=...
  for (const Header& h : request.headers) {
    if (!EqualFoldASCII(h.name, "Cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = Trim(rest.substr(0, semi));
      // The last pair has no ';' after it, so rest empties and the loop ends.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      // The cookie name must match exactly, and the first matching pair wins.
      if (eq != std::string_view::npos && pair.substr(0, eq) == kTokenCookie)
        return pair.substr(eq + 1);
    }
  }
  return {};
}

Handler LoginPageHandler() {
  return
      [](Request& request, Reply reply) { reply(LoginForm(200, request.QueryValue("next"), "")); };
}

Handler LoginHandler(std::shared_ptr<const AccessTokens> tokens, bool secure) {
  return [tokens, secure](Request& request, Reply reply) {
    // The form's fields are read as a query string would be.
    Request form;
    form.raw_query = request.body;
    std::string token = form.QueryValue("token");
    std::string next = NextPath(form.QueryValue("next"));
    // ValidToken runs first, so an empty token, or one with characters unfit for a cookie value,
    // is refused before Check.
    if (!ValidToken(token) || tokens->Check(token) == Scope::kNone) {
      Response r = LoginForm(401, next, "That token is not valid.");
      r.SetHeader("WWW-Authenticate", "Bearer realm=\"vesk\", error=\"invalid_token\"");
      return reply(std::move(r));
    }
    Response r;
    // 303 makes the browser follow with a GET, so the redirect never resubmits the form.
    r.status = 303;
    r.SetHeader("Location", next);
    r.SetHeader("Cache-Control", "no-store");
    // The cookie holds the token itself, which PresentedToken later hands to Check just like a
    // Bearer token.
    r.SetHeader("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict{}",
                                          kTokenCookie, token, secure ? "; Secure" : ""));
    reply(std::move(r));
  };
}

}  // namespace vesk::http
