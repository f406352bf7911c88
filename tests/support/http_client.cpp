/*
 * A raw HTTP/1.1 client over loopback TCP. RequestBytes builds the exact request bytes. Conn sends
 * them and parses replies from buf_, which keeps bytes read past one reply for the next Read on
 * the same connection. Fetch wraps one exchange on a fresh connection.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace vesk::testing {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The comparison is ASCII case folding, byte by byte. Bytes are cast to unsigned char before
    // tolower.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HttpReply::Has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

std::string RequestBytes(std::string_view method, std::string_view target,
                         std::optional<std::string_view> body,
                         const std::vector<std::string>& extra) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", method, target);
  for (const std::string& line : extra) out += line + "\r\n";
  if (body) out += fmt::format("Content-Length: {}\r\n", body->size());
  out += "\r\n";
  if (body) out += *body;
  return out;
}

Conn::Conn(uint16_t port, int receive_buffer) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  // Before connecting: the window offered is settled then.
  if (receive_buffer > 0) {
    // Setting the buffer size before connect lets it shape the receive window that is offered.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  timeval tv{20, 0};
  // The 20-second timeouts make a blocked recv or send fail, which Read then reports as nullopt.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect leaves fd_ at -1, so ok() is false.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool Conn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE. The loop
    // continues until partial sends have covered all the bytes.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<HttpReply> Conn::Read(bool head) {
  auto fill = [&] {
    char chunk[65536];
    ssize_t n;
    do {
      n = recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  HttpReply reply;
  std::string_view head_text(buf_.data(), end);
  size_t line_end = head_text.find("\r\n");
  std::string_view status_line = head_text.substr(0, line_end);
  // At least 12 characters are needed to cover "HTTP/x.y NNN". The three-digit code starts at
  // offset 9.
  if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/") return std::nullopt;
  reply.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 2;
    line_end = head_text.find("\r\n", start);
    std::string_view line = head_text.substr(start, line_end - start);
    size_t colon = line.find(':');
    // A line without a colon is skipped. Only spaces before the value are stripped; trailing ones
    // are kept.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  buf_.erase(0, end + 4);
  // No body is read after HEAD, 204, 304 or any 1xx reply.
  if (head || reply.status == 204 || reply.status == 304 || reply.status / 100 == 1) {
    return reply;
  }
  // Only the exact value "chunked" selects chunked decoding.
  if (reply.Header("Transfer-Encoding") == "chunked") {
    // Chunks of "<hex size>\r\n<bytes>\r\n", ended by a chunk of size 0 and
    // an empty trailer.
    for (;;) {
      size_t line;
      while ((line = buf_.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      size_t size = std::stoull(buf_.substr(0, line), nullptr, 16);
      // A whole chunk is needed: size line, CRLF, data and CRLF. "5\r\nhello\r\n" needs 1+2+5+2 =
      // 10 bytes.
      while (buf_.size() < line + 2 + size + 2) {
        if (!fill()) return std::nullopt;
      }
      if (buf_.compare(line + 2 + size, 2, "\r\n") != 0) return std::nullopt;
      reply.body.append(buf_, line + 2, size);
      buf_.erase(0, line + 2 + size + 2);
      // The size-0 chunk ends the body only when the CRLF of the empty trailer follows it. Bytes
      // after that stay in buf_.
      if (size == 0) return reply;
    }
  }
  if (reply.Has("Content-Length")) {
    size_t length = std::stoull(reply.Header("Content-Length"));
    while (buf_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    reply.body = buf_.substr(0, length);
    buf_.erase(0, length);
  } else {
    // With no length given, the body runs until end of file or a timeout, and takes everything
    // buffered.
    while (fill()) {
    }
    reply.body = std::move(buf_);
    buf_.clear();
  }
  return reply;
}

bool Conn::ClosedByPeer() {
  // Bytes already buffered mean the peer has sent more, so it counts as open.
  if (!buf_.empty()) return false;
  char c;
  // This blocks up to the 20-second timeout when nothing arrives. A timeout or a received byte
  // both give false.
  ssize_t n = recv(fd_, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::optional<HttpReply> Conn::Do(std::string_view method, std::string_view target,
                                  std::optional<std::string_view> body,
                                  const std::vector<std::string>& extra) {
  if (!Send(RequestBytes(method, target, body, extra))) return std::nullopt;
  // Only the exact method "HEAD" makes Read expect no body.
  return Read(method == "HEAD");
}

HttpReply Fetch(uint16_t port, std::string_view method, std::string_view target,
                std::optional<std::string_view> body, const std::vector<std::string>& extra) {
  Conn conn(port);
  if (!conn.ok()) return {};
  // A failed connection or exchange returns a default reply with status 0.
  return conn.Do(method, target, body, extra).value_or(HttpReply{});
}

}  // namespace vesk::testing
