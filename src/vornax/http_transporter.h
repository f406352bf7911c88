// HTTPTransporter: the blackboard connection over the server's HTTP API.
//
// Requests go to "http://" + addr + path (an address given as
// "https://host:port" is used with TLS): GET /len, GET /read/<idx>,
// POST /write, POST /obj. Before it sends a post, Write uploads each non-empty
// payload to the object store and puts the object's locator,
// http://<addr>/obj/<id>, in the payload's place, in the caller's own post.
// Only Write looks at the status code (201 is success); Len and Read fail on an
// error reply only because its body does not parse, PutObj and GetObj never.
// Transport failures give the HTTP client's error unchanged; a 401 or 403 (the
// server wants an access token, or a write token) fails every operation with
// an error that names blackboard.token. Nothing is logged but Write's debug line.
//
// Fail-over: `addr` may list several addresses separated by commas (servers
// of one blackboard). Requests go to the address that answered last (at first
// the first one); when it cannot be reached, the next ones are tried in turn,
// and the first that answers is kept. So do batch reads and event streams. A request is sent to
// another address only when it cannot have reached the server: a failed look-up or connection, or,
// for GET, any transport failure. A payload's locator names the address that stored it. With one
// address nothing is retried.
//
// Threads: every operation may run on any number of threads at once once the
// name is set (SetName is called before the transporter is shared). The post
// given to Write is changed by it and must not be used elsewhere meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "vesk/post.h"
#include "vesk/transit.h"
#include "vornax/http_client.h"

namespace vesk::vornax {

// One event of GET /events: its id, its name ("" for a post, "gap") and data.
struct ServerEvent {
  std::string id;
  std::string event;
  std::string data;
};

class HTTPTransporter final : public vesk::VeskBlackboard,
                              public vesk::BatchReader,
                              public vesk::BoardInfo {
 public:
  // `addr` is host:port without a scheme (or with https://), used verbatim,
  // or several of them separated by commas.
  explicit HTTPTransporter(std::string addr);

  // The number of posts: the trimmed body of GET /len as a signed decimal.
  Result<int64_t> Len() override;
  // New unwritten posts with source Name() and encryption "aes-gcm"; tags
  // ["goodbye"], ["hello"], or absent.
  PostPtr MessageGoodbye() override;
  PostPtr MessageHello() override;
  PostPtr MessagePost() override;
  std::string Name() const override { return name; }
  // The post decoded from GET /read/<idx>; an error reply fails with the JSON
  // reader's error.
  Result<PostPtr> Read(int64_t idx) override;
  void SetName(std::string n) override { name = std::move(n); }
  // Uploads the non-empty payloads, stores their locators into `post`, logs
  // "sending packet: <json>" at debug level and POSTs the compact JSON to
  // /write. Fails with the first error met, or with
  // "write failed: <status> (<body>)" on any status but 201.
  Status Write(const PostPtr& post) override;
  // As Write; gives the index from the 201's "Location: /read/<index>" (-1
  // without one) and stores its low 32 bits as the post's index when the post
  // is a vornax::Post.
  Result<int64_t> WriteIndexed(const PostPtr& post) override;
  // The Vesk-Board header of the last reply to Len, ReadBatch or Write that
  // carried one; "" before.
  std::string Board() const override;

  // GET /posts?from=<from>&limit=<limit>&wait=<seconds>[&board=<board>]: the batch, or
  // nullopt when the reply is not one (a server without the route redirects
  // to its dashboard); a transport failure gives the client's error. The
  // request may stay silent for `wait` on top of the client's silence
  // time-out, so a reply that comes as the wait runs out is never cut off.
  Result<std::optional<PostBatch>> ReadBatch(int64_t from, int64_t limit,
                                             std::chrono::milliseconds wait,
                                             const std::string& board = "") override;

  // Follows GET /events?from=<from>, calling `on_event` for every event as it
  // arrives (comments are skipped) until it returns false or the stream ends.
  // Gives false when the server offers no event stream (any reply but 200
  // text/event-stream), true when the stream ended or was stopped, and the
  // client's error when the connection fails or breaks. Fails over like any
  // GET until an address answers; a stream that breaks later is not followed
  // elsewhere (the caller follows again from where it stopped).
  Result<bool> FollowEvents(int64_t from, const std::function<bool(const ServerEvent&)>& on_event);

  // Uploads one object and gives its id (the reply body, whatever the status).
  Result<std::string> PutObj(std::string_view data);
  // Fetches `url` with this transporter's client; the body, whatever the status.
  Result<std::string> GetObj(const std::string& url);

  // The client's own request operations, acting on this transporter's client.
  HttpClient& Client() { return *Client_; }
  Result<HttpResponse> Do(const HttpRequest& r) { return Client_->Do(r); }
  Result<HttpResponse> Get(std::string url) { return Client_->Get(std::move(url)); }
  Result<HttpResponse> Head(std::string url) { return Client_->Head(std::move(url)); }
  Result<HttpResponse> Post(std::string url, std::string content_type, std::string body) {
    return Client_->Post(std::move(url), std::move(content_type), std::move(body));
  }
  Result<HttpResponse> PostForm(std::string url,
                                std::vector<std::pair<std::string, std::string>> values) {
    return Client_->PostForm(std::move(url), std::move(values));
  }
  void CloseIdleConnections() { Client_->CloseIdleConnections(); }

 private:
  std::string getURL(std::string_view path) const;
  // Sends `send(base)` with base "http://<address>" to the current address,
  // then to the others in turn while a failure allows it (see above). The
  // address that answered becomes the current one and is stored in `used`.
  Result<HttpResponse> Send(bool idempotent,
                            const std::function<Result<HttpResponse>(const std::string&)>& send,
                            std::string* used = nullptr);
  // Uploads one object; gives the locator http://<address>/obj/<id>.
  Result<std::string> Upload(std::string_view data);
  // Remembers the reply's Vesk-Board header, when it has one.
  void NoteBoard(const HttpResponse& r);

  std::shared_ptr<HttpClient> Client_;
  std::string addr;
  std::vector<std::string> addrs;   // addr split at its commas; never empty
  std::atomic<size_t> current_{0};  // index into addrs of the address that answered last
  std::string name;                 // set before sharing, only read afterwards
  mutable std::mutex board_mu_;
  std::string board_;  // guarded by board_mu_
};

using HTTPTransporterPtr = std::shared_ptr<HTTPTransporter>;

// A transporter with a new client of default settings and an empty name.
HTTPTransporterPtr NewHTTPTransporter(std::string addr);

// Parses a blackboard length: white space around it is removed, then an
// optional sign and decimal digits within 64 bits.
Result<int64_t> ParseLength(std::string_view body);

}  // namespace vesk::vornax
