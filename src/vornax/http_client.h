// A small synchronous HTTP/1.1 client for http:// and https:// URLs.
//
// Connections are kept alive and reused through a small pool per host:port;
// a pooled connection that the server has closed meanwhile is replaced by a
// fresh one without the caller noticing (the request is sent again only when
// nothing of a response had arrived). Redirects (301, 302, 303, 307, 308 with
// a Location) are followed up to 10 in a row, relative locations resolved;
// 301/302/303 turn any method but GET and HEAD into a GET without body.
// Bodies of any size, chunked or with a length, are read whole; a body with a
// length is read straight into the reply's string in blocks of 64 KiB or
// more, without passing through another buffer. A reply too large for the
// memory left fails its request ("read: out of memory").
//
// Time-outs (ClientTimeouts): a connection must be made within the connect
// time-out, and while a request is sent or its reply is due the server may
// stay silent no longer than the silence time-out, which a request may set
// for itself (a long poll that is meant to wait). They fail the request with
//   get "http://10.0.0.1:80/len": connect 10.0.0.1:80: no answer within 5s
//   get "http://127.0.0.1:8080/len": read: no data from the server for 30s
//
// https: the server's certificate is checked against the system's store, or
// against the CA file of ClientSecurity, and must name the URL's host; else
//   get "https://127.0.0.1:8443/len": tls handshake with 127.0.0.1:8443:
//   certificate verify failed: self-signed certificate; the server's ...
// The access token of ClientSecurity goes with every request as
// "Authorization: Bearer <token>" (unless the request has its own), but not to
// another host:port that a redirect leads to.
//
// Failures (a URL that does not parse, a scheme other than http(s), a failed
// look-up or connection, a broken reply, an 11th redirect) give an error that
// names the operation and the address, e.g.
//   get "http://127.0.0.1:1/len": connect 127.0.0.1:1: connection refused
// Any status code is a successful exchange; callers look at it themselves.
//
// Threads: every member function may be called from any number of threads at
// once; each request uses a connection of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vesk::vornax {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;  // Host and Content-Length are set by the client
  std::string body;
  // This request's silence time-out; unset means the client's. Zero or less
  // means none.
  std::optional<std::chrono::milliseconds> silence_timeout;
};

// Zero or less means no time-out.
struct ClientTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds silence{30000};
};

// The time-outs of every client's requests from now on (any thread).
void SetClientTimeouts(ClientTimeouts timeouts);
ClientTimeouts GetClientTimeouts();

// The token sent to servers ("": none) and the file of certificates that
// https servers are checked against ("": the system's store).
struct ClientSecurity {
  std::string token;
  std::string ca_file;
};

// The security of every client's requests from now on (any thread).
void SetClientSecurity(ClientSecurity security);

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  std::string url;  // where the final reply came from, after redirects

  // The first value of the header `name` (letter case ignored), or "".
  std::string_view Header(std::string_view name) const;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request, following redirects, and gives the final reply.
  Result<HttpResponse> Do(const HttpRequest& request);

  Result<HttpResponse> Get(std::string url);
  Result<HttpResponse> Head(std::string url);
  // The body is sent from the caller's bytes, without a copy.
  Result<HttpResponse> Post(std::string url, std::string content_type, std::string_view body);
  // POSTs the values URL-encoded (keys sorted) as application/x-www-form-urlencoded.
  Result<HttpResponse> PostForm(std::string url,
                                std::vector<std::pair<std::string, std::string>> values);

  // Sends a GET for `url` with `headers` on a connection of its own and hands
  // the reply over as it arrives: `on_head` gets the status and headers
  // (its body empty) and says whether to read the body; `on_body` then gets
  // each piece of the body as it comes (chunked coding removed) and returns
  // false to stop. Returns when the body ends, a callback says stop, or the
  // connection breaks (that error, in the form above). No redirect is
  // followed and the connection is not reused. For endless replies such as
  // an event stream.
  Status Stream(const std::string& url, const std::vector<HttpHeader>& headers,
                const std::function<bool(const HttpResponse&)>& on_head,
                const std::function<bool(std::string_view)>& on_body);

  // Closes the pooled connections that no request is using.
  void CloseIdleConnections();

 private:
  Result<HttpResponse> Send(std::string method, std::string url, std::vector<HttpHeader> headers,
                            std::string_view body,
                            std::optional<std::chrono::milliseconds> silence_timeout);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client that payload fetches share; made on first use and
// never destroyed.
HttpClient& DefaultClient();

}  // namespace vesk::vornax
