/*
 * Builds the listener's limits and per-request screen from configuration. GuardedOptions copies
 * size, field-count and timeout settings into http::ListenOptions and picks the body limit per
 * request by path. It also installs a screen closure that holds whether the address is loopback,
 * whether TLS is on, and the access tokens. Screen checks Host for loopback listeners, then Origin
 * on POST, then the tokens; the first refusal becomes the reply.
 */
#include "server/guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

namespace vesk::server {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The host part of "host", "host:port", "[v6]" or "[v6]:port".
std::string_view HostPart(std::string_view h) {
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    // [::1]:8080 gives ::1. An unclosed bracket, or text after ']' not starting with ':', gives
    // empty, which IsLoopbackHost rejects.
    if (close == std::string_view::npos) return {};
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return {};
    return h.substr(1, close - 1);
  }
  size_t colon = h.find(':');
  // example.com:80 gives example.com, and an unbracketed host with two colons, such as ::1, is
  // kept whole.
  if (colon != std::string_view::npos && h.find(':', colon + 1) != std::string_view::npos) {
    return h;  // a bare IPv6 address
  }
  return h.substr(0, colon);
}

std::chrono::milliseconds Millis(double seconds) {
  // Zero, negatives and NaN give 0 ms; the 1e9-second cap keeps the millisecond count within
  // int64, and 2.5 gives 2500 ms.
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds, 1e9) * 1000));
}

uint64_t Bytes(int64_t n) { return n > 0 ? static_cast<uint64_t>(n) : 0; }

std::optional<http::Response> Screen(bool loopback, bool tls, const http::AccessTokens* tokens,
                                     const http::Request& request) {
  std::string_view host = request.GetHeader("Host");
  // An HTTP/1.0 request may come without Host; a browser always sends one.
  if (loopback && !host.empty() && !IsLoopbackHost(host)) {
    return http::Response::Error(421, "misdirected request: this blackboard serves localhost only");
  }
  if (request.method == "POST") {
    std::string_view origin = request.GetHeader("Origin");
    if (!origin.empty() && !EqualFold(origin, (tls ? "https://" : "http://") + std::string(host))) {
      return http::Response::Error(403, "forbidden: cross-origin request");
    }
  }
  if (tokens) return tokens->Screen(request);
  return std::nullopt;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string h(HostPart(host));
  if (h.empty()) return false;
  // Dropping one trailing dot lets localhost. match; every 127.x.x.x address counts, but of IPv6
  // addresses only ::1.
  if (h.back() == '.') h.pop_back();
  if (EqualFold(h, "localhost")) return true;
  unsigned char addr[16];
  if (inet_pton(AF_INET, h.c_str(), addr) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), addr) == 1) {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(addr, addr + 16, kLoopback6);
  }
  return false;
}

bool BindsLoopback(std::string_view addr) {
  size_t colon = addr.rfind(':');
  // The last colon separates the port: "[::1]:8080" leaves "[::1]" for HostPart to unwrap, and
  // ":8080" leaves an empty host, which is not loopback.
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  return !host.empty() && IsLoopbackHost(host);
}

http::ListenOptions GuardedOptions(std::string_view addr, const config::Config& settings,
                                   std::shared_ptr<const http::AccessTokens> tokens) {
  http::ListenOptions options;
  http::Limits& l = options.limits;
  // Clamping to the range 1 through 1048576 keeps the uint32 cast from wrapping.
  l.max_header_fields =
      static_cast<uint32_t>(std::clamp<int64_t>(settings.ServerMaxHeaderFields, 1, 1 << 20));
  uint64_t max_post = Bytes(settings.ServerMaxPostBytes);
  uint64_t max_object = Bytes(settings.ServerMaxObjectBytes);
  // Objects may be large; every other body is a post or nothing the
  // blackboard needs.
  l.body_limit = [max_post, max_object](const http::Request& request) {
    return http::TargetPath(request.target) == "/obj" ? max_object : max_post;
  };
  l.head_timeout = Millis(settings.ServerHeadTimeout);
  l.body_timeout = Millis(settings.ServerBodyTimeout);
  l.idle_timeout = Millis(settings.ServerIdleTimeout);
  bool loopback = BindsLoopback(addr);
  options.tls_cert = settings.ServerTlsCert;
  options.tls_key = settings.ServerTlsKey;
  bool tls = !options.tls_cert.empty();
  options.screen = [loopback, tls, tokens](const http::Request& request) {
    return Screen(loopback, tls, tokens.get(), request);
  };
  return options;
}

}  // namespace vesk::server
