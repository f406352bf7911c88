// A small blocking HTTP/1.1 client for servers on the loopback interface: the
// exact bytes of a request go out, the reply comes back as status, headers and
// body, so that tests can check what a real client would never send or show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of the first header of that name (any case); "" when absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// The bytes of a request: request line, Host, the extra header lines (each
// "Name: value"), Content-Length when `body` is given, and the body.
std::string RequestBytes(std::string_view method, std::string_view target,
                         std::optional<std::string_view> body = std::nullopt,
                         const std::vector<std::string>& extra = {});

// One client connection to 127.0.0.1:port. Reads give up after 20 seconds.
class Conn {
 public:
  // `receive_buffer` > 0: the socket's receive buffer in bytes (SO_RCVBUF),
  // for a peer that lets little wait on its side.
  explicit Conn(uint16_t port, int receive_buffer = 0);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(std::string_view bytes);
  // Reads one reply; `head` for the reply to a HEAD request (no body follows).
  // A chunked body is given decoded.
  // nullopt when the connection ends (or times out) before a whole reply.
  std::optional<HttpReply> Read(bool head = false);
  // True when the server has closed the connection (reads give end of file).
  bool ClosedByPeer();
  // Sends one request and reads its reply.
  std::optional<HttpReply> Do(std::string_view method, std::string_view target,
                              std::optional<std::string_view> body = std::nullopt,
                              const std::vector<std::string>& extra = {});
  void Close();

 private:
  int fd_ = -1;
  std::string buf_;  // read but not yet consumed
};

// One request on a connection of its own. A failed exchange gives status 0.
HttpReply Fetch(uint16_t port, std::string_view method, std::string_view target,
                std::optional<std::string_view> body = std::nullopt,
                const std::vector<std::string>& extra = {});

}  // namespace vesk::testing
