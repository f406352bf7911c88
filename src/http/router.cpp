// The router keeps its patterns in a tree: one subtree per method (plus one for
// patterns without a method), and below it one level per path segment. At
// every level a literal child is tried before a single-segment wildcard, and
// that before a rest-of-path wildcard, backtracking when a branch fails; this
// order is what makes the most specific pattern win.
#include "http/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "base/text.h"
#include "http/sniff.h"

namespace vesk::http {
namespace {

// Registration errors in a pattern are treated as programming errors, so the message goes to
// standard error and the process aborts instead of returning a failure the caller could ignore.
[[noreturn]] void BadPattern(std::string_view pattern, std::string_view why) {
  std::fprintf(stderr, "router: pattern \"%.*s\": %.*s\n", static_cast<int>(pattern.size()),
               pattern.data(), static_cast<int>(why.size()), why.data());
  std::abort();
}

// Compares ASCII case-insensitively, as header names need. Only 'A'–'Z' are folded, so every other
// byte must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if ('A' <= x && x <= 'Z') x += 'a' - 'A';
    if ('A' <= y && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// Gives the value of one hex digit in either case. -1 marks a byte that is not a hex digit, which
// Unescape treats as a malformed escape.
int HexValue(char c) {
  if ('0' <= c && c <= '9') return c - '0';
  if ('a' <= c && c <= 'f') return c - 'a' + 10;
  if ('A' <= c && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes (and '+' as a blank when `plus` is set). False on a
// malformed escape; `out` is then unspecified.
bool Unescape(std::string_view s, bool plus, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside `s`. For "%4" at the end of the input, i + 2 equals the size
      // and the escape is rejected.
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // Example: "%2F" gives hi 2 and lo 15, so the byte is 0x2F ('/').
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// A path segment decoded for matching; a segment that does not decode is
// matched as it stands.
std::string SegmentValue(std::string_view s) {
  std::string out;
  // Segments are split on the escaped path and then decoded one by one, so a "%2F" inside a
  // segment yields a slash that cannot start a new segment. A segment without '%' skips Unescape.
  if (s.find('%') == std::string_view::npos) return std::string(s);
  // A bad escape such as "%zz" falls back to the raw text, so the segment can still match a
  // literal pattern segment spelled the same way.
  if (!Unescape(s, false, out)) return std::string(s);
  return out;
}

// These are the token characters of HTTP; a method in a pattern must consist of them.
bool IsTokenChar(char c) {
  if ('a' <= c && c <= 'z') return true;
  if ('A' <= c && c <= 'Z') return true;
  if ('0' <= c && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Names start with a letter or '_' and may continue with digits, so "id2" passes and "2id" fails.
// A "..." suffix is stripped before this check.
bool IsWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '_';
    bool digit = '0' <= c && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Location values carry only visible ASCII: other bytes are %-escaped.
std::string EscapeNonAscii(std::string_view url) {
  std::string out;
  for (unsigned char c : url) {
    // Control bytes, space, DEL and every byte at or above 0x80 become %XX in upper-case hex (a
    // space becomes "%20"). '%' itself passes through, so escapes already in the URL stay as they
    // are.
    if (c <= 0x20 || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

using text::HtmlEscape;

// Statuses 1xx, 204 and 304 carry no body, so Finish neither sniffs nor sets a content type for
// them.
bool BodyAllowed(int status) {
  return !((100 <= status && status < 200) || status == 204 || status == 304);
}

// Status 200 when none was written; a sniffed content type for a body whose
// handler named none.
void Finish(Response& r) {
  if (r.status == 0) r.status = 200;
  if (!BodyAllowed(r.status) || !r.GetHeader("Content-Type").empty()) return;
  // GetHeader returns "" both for an absent header and for an empty one. This loop tells them
  // apart, so an empty Content-Type set by the handler suppresses sniffing.
  for (const Header& h : r.headers) {
    if (EqualFold(h.name, "Content-Type")) return;  // set, even if empty
  }
  const std::string_view tail = r.TailBody();
  if (r.body.empty() && tail.empty()) return;
  std::string_view head = r.body;
  std::string joined;
  // The sniffer looks at the first kSniffLen bytes. When `body` holds fewer, the start of the tail
  // makes up the difference; substr clamps the count to the tail's length.
  if (head.size() < kSniffLen && !tail.empty()) {
    joined.assign(r.body);
    joined.append(tail.substr(0, kSniffLen - joined.size()));
    head = joined;
  }
  r.SetHeader("Content-Type", std::string(DetectContentType(head)));
}

}  // namespace

// ---- Request and Response ----

std::string_view Request::PathValue(std::string_view name) const {
  // Returns the first value bound to `name`, or an empty view when no wildcard of that name
  // matched. The view points into this request.
  for (const auto& [key, value] : path_values) {
    if (key == name) return value;
  }
  return {};
}

// Parses raw_query on each call and keeps every value of `name` in order. For "a=1&a=2&b", "a"
// gives ["1", "2"] and "b" gives [""].
std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> values;
  std::string_view q = raw_query;
  std::string key, value;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty pairs (as in "a=1&&b=2") and pairs holding a ';' are skipped, and so are pairs whose
    // key or value has a malformed escape.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Keys are compared after decoding with '+' as a blank, so "my+key" and "my%20key" both match
    // "my key".
    if (!Unescape(k, true, key) || key != name) continue;
    if (!Unescape(v, true, value)) continue;
    values.push_back(value);
  }
  return values;
}

std::string Request::QueryValue(std::string_view name) const {
  std::vector<std::string> values = QueryValues(name);
  // Returns empty both when the parameter is absent and when its first value is empty.
  return values.empty() ? std::string() : std::move(values.front());
}

std::string_view Request::GetHeader(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

// Replaces the value of the first header whose name matches case-insensitively, keeping that
// header's spelling; otherwise appends a new header. Later duplicates are left as they are.
void Response::SetHeader(std::string_view name, std::string value) {
  for (Header& h : headers) {
    if (EqualFold(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::string(name), std::move(value)});
}

std::string_view Response::GetHeader(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

// Builds a plain-text body with a trailing newline. The Content-Type set here also keeps Finish
// from sniffing, and nosniff tells browsers not to guess another type.
Response Response::Error(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.headers.push_back({"X-Content-Type-Options", "nosniff"});
  r.body.reserve(message.size() + 1);
  r.body.append(message);
  r.body.push_back('\n');
  return r;
}

// GET gets a small HTML body linking to the target. HEAD gets the same Content-Type but no body.
// Other methods get only Location.
Response Response::Redirect(std::string_view method, std::string_view url, int status) {
  Response r;
  r.status = status;
  // The escaped form goes into Location and, HTML-escaped, into the link, so both show the same
  // URL.
  std::string location = EscapeNonAscii(url);
  if (method == "GET" || method == "HEAD") {
    r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  }
  if (method == "GET") {
    r.body = fmt::format("<a href=\"{}\">{}</a>.\n\n", HtmlEscape(location), StatusText(status));
  }
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

// Gives reason phrases for the status line; an unlisted status gives an empty string.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// Example: "/a/./b/../c/" goes "/" → "/a/" → "/a/b/" → "/a/" → "/a/c/", then drops its last slash
// to "/a/c" and gets it back from the input's trailing slash, giving "/a/c/". A path without a
// leading slash, such as "a", becomes "/a".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Rooted: every segment is resolved against "/"; ".." at the root stays there.
  std::string out = "/";
  size_t i = p[0] == '/' ? 1 : 0;
  while (i < p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(i, end - i);
    i = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Removes the last segment: "/a/b/" first loses its final slash, then everything after the
      // preceding slash, leaving "/a/".
      if (out.size() > 1) {
        out.pop_back();  // the slash after the last segment
        out.erase(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(seg);
    out.push_back('/');
  }
  if (out.size() > 1) out.pop_back();
  // A trailing slash (or a last segment that was "." or "..") keeps the slash form.
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

// ---- Patterns and the tree ----

namespace {

// One step of a pattern's path. "GET /files/{id}/" parses to literal "files", wildcard "id", and a
// nameless kMulti for the trailing slash. "/{path...}" gives a kMulti named "path".
struct Segment {
  enum Kind { kLiteral, kWild, kMulti } kind;
  std::string text;  // literal text (decoded), or wildcard name ("" for a trailing slash)
};

struct Pattern {
  std::string text;
  std::string method;  // "" matches every method
  std::vector<Segment> segments;
  Handler handler;
};

// A tree level holds the pattern that ends exactly here, if any, plus child nodes for a literal
// segment, for a single-segment wildcard and for a rest-of-path wildcard.
struct Node {
  const Pattern* pattern = nullptr;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> wild;
  std::unique_ptr<Node> multi;
};

struct Match {
  const Node* node = nullptr;
  std::vector<std::string> values;  // one per named wildcard, in path order
};

// Any malformed pattern ends in BadPattern, so every Pattern returned has a method of token
// characters (if any), a clean rooted path, unique wildcard names, and a rest-of-path segment only
// in last place.
Pattern ParsePattern(std::string_view text) {
  Pattern p;
  p.text = std::string(text);
  std::string_view rest = text;
  // The method ends at the first blank and the blanks after it are dropped, so "GET  /x" has
  // method "GET" and path "/x".
  size_t space = rest.find_first_of(" \t");
  if (space != std::string_view::npos) {
    p.method = std::string(rest.substr(0, space));
    rest = rest.substr(space);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    if (p.method.empty() || !std::all_of(p.method.begin(), p.method.end(), IsTokenChar)) {
      BadPattern(text, "bad method");
    }
  }
  if (rest.empty() || rest[0] != '/') BadPattern(text, "path must start with \"/\"");
  // Rejects paths with empty, "." or ".." segments, such as "/a//b", because Serve redirects every
  // unclean request path before matching it.
  if (CleanPath(rest) != rest) BadPattern(text, "path is not clean");
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the slash
    // A path ending in "/" takes everything below it: the trailing slash becomes a nameless
    // rest-of-path segment.
    if (rest.empty()) {
      p.segments.push_back({Segment::kMulti, ""});
      break;
    }
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p.segments.push_back({Segment::kLiteral, SegmentValue(seg)});
      continue;
    }
    // A wildcard must fill a whole segment, so "/x{id}" and "/{id}x" are rejected.
    if (brace != 0 || seg.back() != '}') BadPattern(text, "bad wildcard segment");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) BadPattern(text, "{$} not at end");
      // "{$}" anchors a trailing slash. The literal "/" matches only the trailing-slash segment
      // that FirstSegment yields, so "/a/{$}" takes "/a/" but not "/a/b".
      p.segments.push_back({Segment::kLiteral, "/"});
      break;
    }
    bool multi = name.size() >= 3 && name.substr(name.size() - 3) == "...";
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) BadPattern(text, "{...} wildcard not at end");
    if (!IsWildcardName(name)) BadPattern(text, "bad wildcard name");
    if (!names.insert(std::string(name)).second) BadPattern(text, "duplicate wildcard name");
    p.segments.push_back({multi ? Segment::kMulti : Segment::kWild, std::string(name)});
  }
  return p;
}

// Splits the first segment off `path` (which starts with "/"): "/" alone is the
// trailing-slash segment "/".
std::pair<std::string, std::string_view> FirstSegment(std::string_view path) {
  // "/a/b" splits into "a" and "/b"; "/b" splits into "b" and ""; "/" gives the trailing-slash
  // segment "/" and "". The first segment comes back decoded, while the rest stays escaped.
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) slash = path.size();
  return {SegmentValue(path.substr(0, slash)), path.substr(slash)};
}

// Searches depth-first: literal child, then single wildcard, then rest-of-path wildcard, returning
// at the first branch that takes the whole path. Values pushed for a failed wildcard branch are
// popped, so on success `m.values` holds only the bound ones.
bool MatchPath(const Node* n, std::string_view path, Match& m) {
  if (n == nullptr) return false;
  // The path is used up, so this node matches only if a pattern ends here.
  if (path.empty()) {
    if (n->pattern == nullptr) return false;
    m.node = n;
    return true;
  }
  auto [seg, rest] = FirstSegment(path);
  if (auto it = n->literals.find(seg); it != n->literals.end()) {
    if (MatchPath(it->second.get(), rest, m)) return true;
  }
  // A single wildcard never takes the trailing-slash segment, so "/a/{id}" does not match "/a/".
  if (seg != "/" && n->wild) {
    m.values.push_back(seg);
    if (MatchPath(n->wild.get(), rest, m)) return true;
    m.values.pop_back();
  }
  if (!n->multi) return false;
  // ParsePattern keeps kMulti last, so the multi child always carries a pattern and takes whatever
  // remains of the path.
  const Segment& last = n->multi->pattern->segments.back();
  // A named rest wildcard binds the remaining path without its leading slash, decoded as a whole:
  // at "/b/c" it gets "b/c". The nameless trailing-slash segment binds nothing.
  if (!last.text.empty()) m.values.push_back(SegmentValue(path.substr(1)));
  m.node = n->multi.get();
  return true;
}

// True when the match takes the whole path: no rest-of-path wildcard, or one
// that matched nothing at a trailing slash.
bool ExactMatch(const Node* n, std::string_view path) {
  if (n == nullptr) return false;
  const auto& segs = n->pattern->segments;
  if (segs.back().kind != Segment::kMulti) return true;
  if (!path.empty() && path.back() != '/') return false;
  // The segment count must equal the path's slash count. "/a/" has two segments and "/a/" has two
  // slashes, so it is exact; "/a/b/" has three slashes, so it counts as a subtree match.
  return segs.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

// Owns the patterns; nodes in `by_method` and `any_method` point at them, so the patterns must
// live as long as the trees.
struct Router::Impl {
  std::vector<std::unique_ptr<Pattern>> patterns;
  std::map<std::string, Node, std::less<>> by_method;
  Node any_method;
  RequestObserver observer;     // may be empty
  std::vector<Header> headers;  // added to every reply

  // A router header is added only where GetHeader finds no non-empty value of that name, so a
  // handler's own value wins.
  void AddHeaders(Response& r) const {
    for (const Header& h : headers) {
      if (r.GetHeader(h.name).empty()) r.headers.push_back(h);
    }
  }

  // Grows the tree along the segments and marks the last node. Single wildcards share one child
  // whatever their names, so "/a/{x}" and "/a/{y}" abort as registered twice, as do two rest
  // wildcards under one node.
  void Add(std::unique_ptr<Pattern> p) {
    Node* n = p->method.empty() ? &any_method : &by_method[p->method];
    for (const Segment& s : p->segments) {
      std::unique_ptr<Node>& child = s.kind == Segment::kLiteral ? n->literals[s.text]
                                     : s.kind == Segment::kWild  ? n->wild
                                                                 : n->multi;
      if (s.kind == Segment::kMulti && child) BadPattern(p->text, "registered twice");
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
    if (n->pattern != nullptr) BadPattern(p->text, "registered twice");
    n->pattern = p.get();
    patterns.push_back(std::move(p));
  }

  // A method's own tree wins over the method-free one even when the latter is more specific: for
  // GET "/a", "GET /{x}" beats "/a". HEAD falls back to GET patterns before trying the method-free
  // tree.
  bool Find(std::string_view method, std::string_view path, Match& m) const {
    if (auto it = by_method.find(method); it != by_method.end()) {
      m = {};
      if (MatchPath(&it->second, path, m)) return true;
    }
    if (method == "HEAD") {
      if (auto it = by_method.find("GET"); it != by_method.end()) {
        m = {};
        if (MatchPath(&it->second, path, m)) return true;
      }
    }
    m = {};
    return MatchPath(&any_method, path, m);
  }

  // The methods whose patterns take `path` (or, failing a trailing slash,
  // `path` + "/"), sorted; HEAD goes with GET.
  std::vector<std::string> AllowedMethods(const std::string& path) const {
    // Each method's tree is tried with the path and with its slash form. The set sorts and removes
    // duplicates, so GET and POST patterns give "GET, HEAD, POST".
    std::set<std::string> methods;
    for (const std::string& candidate : {path, path.back() == '/' ? path : path + "/"}) {
      for (const auto& [method, node] : by_method) {
        Match m;
        if (MatchPath(&node, candidate, m)) methods.insert(method);
      }
    }
    if (methods.count("GET")) methods.insert("HEAD");
    return {methods.begin(), methods.end()};
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

// Parses the pattern (aborting on a bad one) and registers it. Matching goes by the tree's
// literal-before-wildcard order, not by the order of Handle calls.
void Router::Handle(std::string_view pattern, Handler handler) {
  auto p = std::make_unique<Pattern>(ParsePattern(pattern));
  p->handler = std::move(handler);
  impl_->Add(std::move(p));
}

namespace {

using Clock = std::chrono::steady_clock;

// Sends `r` through `reply`, then tells the observer about it (after the
// reply, so that a slow observer never delays it).
void Report(const RequestObserver& observer, Clock::time_point start, std::string_view route,
            Response r, const Reply& reply) {
  // The route is the pattern text, or "" for answers no pattern gave. A status still 0 is reported
  // as 200, and the duration runs from the start of Serve.
  RequestReport report{route, r.status == 0 ? 200 : r.status, Clock::now() - start};
  reply(std::move(r));
  observer(report);
}

// Splits a request target into its escaped path and its query. Accepts an
// absolute path or an absolute URL ("http://host/path?q").
bool SplitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  // Accepts origin form ("/x?y") or absolute form whose scheme has only letters, digits, '+', '-'
  // and '.'. Anything else, such as "*", fails and gets 400.
  if (target.empty()) return false;
  if (target[0] != '/') {
    size_t colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (char c : target.substr(0, colon)) {
      bool ok = ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9') ||
                c == '+' || c == '-' || c == '.';
      if (!ok) return false;
    }
    target.remove_prefix(colon + 3);
    size_t start = target.find_first_of("/?");
    target = start == std::string_view::npos ? std::string_view() : target.substr(start);
  }
  size_t q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return true;
}

}  // namespace

// Empty for a target that SplitTarget rejects; otherwise the path is returned still escaped.
std::string_view TargetPath(std::string_view target) {
  std::string_view path, query;
  if (!SplitTarget(target, path, query)) return {};
  return path;
}

void Router::Observe(RequestObserver observer) { impl_->observer = std::move(observer); }

void Router::AddHeader(std::string name, std::string value) {
  impl_->headers.push_back({std::move(name), std::move(value)});
}

// Answers in this order: 400 for an unusable target or escape, 301 to the slash form of a subtree,
// 301 to the clean path, 404 or 405 when nothing matches, and otherwise the matched handler.
void Router::Serve(Request& request, Reply reply) const {
  const RequestObserver* observer = impl_->observer ? &impl_->observer : nullptr;
  // The clock is read only when an observer will use it.
  const auto start = observer ? std::chrono::steady_clock::now() : Clock::time_point();
  // The answers that no route gives.
  const Impl* impl = impl_.get();
  // Answers that no route gives get the router's headers but skip Finish, and their route is
  // reported as "".
  auto answer = [&](Response r) {
    impl->AddHeaders(r);
    if (observer) return Report(*observer, start, "", std::move(r), reply);
    reply(std::move(r));
  };
  std::string_view escaped, query;
  request.path_values.clear();
  if (!SplitTarget(request.target, escaped, query)) {
    answer(Response::Error(400, "invalid request target"));
    return;
  }
  request.raw_query.assign(query);
  // request.path gets the decoded path for handlers, while matching below works on the escaped
  // form, decoding segment by segment.
  if (!Unescape(escaped, false, request.path)) {
    answer(Response::Error(400, "invalid URL escape in path"));
    return;
  }
  std::string clean = CleanPath(escaped);
  auto with_query = [&](std::string url) {
    if (!request.raw_query.empty()) url += "?" + request.raw_query;
    return url;
  };

  Match match;
  const bool found = impl_->Find(request.method, clean, match);
  // With "/docs/" registered, "/docs" has no exact match but "/docs/" does, so the client goes to
  // "/docs/" with its query kept. A null match.node counts as not exact.
  if (!ExactMatch(match.node, clean) && clean.back() != '/') {
    // A subtree's bare path: send the client to the slash form.
    Match slash;
    if (impl_->Find(request.method, clean + "/", slash) && ExactMatch(slash.node, clean + "/")) {
      answer(Response::Redirect(request.method, with_query(clean + "/"), 301));
      return;
    }
  }
  // Compares against the escaped path, so "/a/../b" gets a 301 to "/b" and "/a//b" gets a 301 to
  // "/a/b".
  if (clean != escaped) {
    answer(Response::Redirect(request.method, with_query(clean), 301));
    return;
  }
  if (!found) {
    // A path that some method's pattern takes gets 405 with an Allow header listing those methods;
    // otherwise the answer is 404.
    std::vector<std::string> allowed = impl_->AllowedMethods(clean);
    if (allowed.empty()) {
      answer(Response::Error(404, "404 page not found"));
      return;
    }
    Response r = Response::Error(405, "Method Not Allowed");
    r.SetHeader("Allow", fmt::format("{}", fmt::join(allowed, ", ")));
    answer(std::move(r));
    return;
  }

  const Pattern& p = *match.node->pattern;
  size_t v = 0;
  for (const Segment& s : p.segments) {
    // Pairs named wildcards with match.values in path order. The nameless trailing-slash segment
    // binds no value in MatchPath and is skipped here as well.
    if (s.kind != Segment::kLiteral && !s.text.empty() && v < match.values.size()) {
      request.path_values.emplace_back(s.text, std::move(match.values[v++]));
    }
  }
  if (observer) {
    // The reply wrapper holds raw pointers to the router's impl and observer, so the Router must
    // outlive every reply a handler may still send, even from another thread.
    p.handler(request, [reply = std::move(reply), observer, start, impl,
                        route = std::string_view(p.text)](Response r) {
      // Finish fills in the status and sniffed content type first; AddHeaders then adds only
      // router headers the handler left unset.
      Finish(r);
      impl->AddHeaders(r);
      Report(*observer, start, route, std::move(r), reply);
    });
    return;
  }
  p.handler(request, [reply = std::move(reply), impl](Response r) {
    Finish(r);
    impl->AddHeaders(r);
    reply(std::move(r));
  });
}

}  // namespace vesk::http
