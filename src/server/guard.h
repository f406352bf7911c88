// What the blackboard asks of its HTTP transport to stay safe from hostile
// clients: the limits and time-outs from the settings, and the screen against
// cross-site requests and DNS rebinding.
//
// A blackboard bound to a loopback address serves only requests whose Host is
// a loopback name or address (localhost, 127.0.0.1 and the rest of 127/8,
// [::1], each with or without a port), or none (HTTP/1.0): any other Host is
// a page that reached it through a rebound name and gets 421. On other binds every Host is served,
// since the server cannot know every name it is reached by. Wherever it is
// bound, a POST whose Origin is not the server's own ("http://" and the Host)
// gets 403: a web page of another site may not write to the blackboard.
// Then, when access tokens are set, the request must carry one (see
// http/auth.h): 401 without a valid one, 403 for a read token on a write.
//
// Threads: the screen and the body limit are called on the I/O threads and
// only read what they were made with.
#pragma once

#include <memory>
#include <string_view>

#include "config/config.h"
#include "http/auth.h"
#include "http/listener.h"

namespace vesk::server {

// Whether `host` (a Host header value or the host of an address, port and
// brackets optional) names the loopback interface.
bool IsLoopbackHost(std::string_view host);

// Whether the listen address "host:port" binds only the loopback interface.
bool BindsLoopback(std::string_view addr);

// The transport's options for a blackboard listening on `addr`: limits,
// time-outs and the TLS certificate from `settings` as they are when called,
// and the screen above with `tokens` (null or empty: no token needed).
http::ListenOptions GuardedOptions(std::string_view addr, const config::Config& settings,
                                   std::shared_ptr<const http::AccessTokens> tokens = nullptr);

}  // namespace vesk::server
