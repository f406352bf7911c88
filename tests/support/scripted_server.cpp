/*
 * Runs the fake HTTP server. LoopbackAcceptor hands each accepted descriptor to Accepted, which
 * marks it idle in open_ and starts Serve on a thread of its own. Serve loops over requests on one
 * connection: it reads a head, then exactly Content-Length body bytes, and passes the parsed
 * request to the handler. It writes back whatever bytes the handler returns and keeps any extra
 * bytes buffered for the next request. open_ maps each live descriptor to whether it waits for a
 * request; CloseIdle and the destructor shut descriptors down through it under mu_, while only
 * Serve erases and closes them.
 */
#include "support/scripted_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "support/net.h"

namespace vesk::testing {

// The reason phrase is always "Status". extra_headers must end each line with CRLF, since only the
// blank line that ends the head is added after them.
ScriptedReply Reply(int status, std::string_view body, std::string_view extra_headers) {
  std::string r = "HTTP/1.1 " + std::to_string(status) +
                  " Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  r += extra_headers;
  r += "\r\n";
  r += body;
  return {r, false};
}

ScriptedServer::ScriptedServer(Handler handler)
    : handler_(std::move(handler)), acceptor_([this](int fd) { Accepted(fd); }) {}

ScriptedServer::~ScriptedServer() {
  // Shutting down every open connection wakes Serve threads blocked in read, so the joins inside
  // Stop can finish.
  acceptor_.Stop([this] {
    std::lock_guard lock(mu_);
    for (auto& [fd, idle] : open_) ::shutdown(fd, SHUT_RDWR);
  });
}

std::string ScriptedServer::Addr() const { return "127.0.0.1:" + std::to_string(port()); }

std::string ScriptedServer::Url(std::string_view path) const {
  return "http://" + Addr() + std::string(path);
}

void ScriptedServer::CloseIdle() {
  std::lock_guard lock(mu_);
  for (auto& [fd, idle] : open_)
    if (idle) ::shutdown(fd, SHUT_RDWR);
}

void ScriptedServer::Accepted(int fd) {
  // Counted before taking the lock, so the first accepted connection gets number 1 and later ones
  // count up from there.
  int number = ++connections_;
  std::lock_guard lock(mu_);
  // A new connection has not sent anything yet, so it starts out as idle and CloseIdle may cut it.
  open_[fd] = true;
  acceptor_.Spawn([this, fd, number] { Serve(fd, number); });
}

namespace {

// Reads until `buf` holds `n` bytes; false when the peer is gone.
bool Fill(int fd, std::string& buf, size_t n) {
  char chunk[16384];
  while (buf.size() < n) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return false;
    buf.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

bool ReadHead(int fd, std::string& buf, size_t& end) {
  char chunk[16384];
  // Bytes left over from the previous request are searched first. On success `end` points just
  // past the blank line that ends the head.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return false;
    buf.append(chunk, static_cast<size_t>(got));
  }
  end += 4;
  return true;
}

ScriptedRequest ParseHead(std::string_view head) {
  ScriptedRequest r;
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    std::string_view h = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(h.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view v = h.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    r.headers[name] = std::string(v);
  }
  return r;
}

}  // namespace

void ScriptedServer::Serve(int fd, int number) {
  std::string buf;
  while (true) {
    size_t end = 0;
    bool ok = ReadHead(fd, buf, end);
    {
      std::lock_guard lock(mu_);
      // Marked busy as soon as a head arrives or the peer goes, so CloseIdle cannot cut a request
      // that is being served.
      open_[fd] = false;
    }
    if (!ok) break;
    // end - 2 drops only the last CRLF, so the final header line still ends in CRLF as ParseHead's
    // loop expects.
    ScriptedRequest req = ParseHead(std::string_view(buf).substr(0, end - 2));
    req.connection = number;
    size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end())
      length = std::strtoul(it->second.c_str(), nullptr, 10);
    if (!Fill(fd, buf, end + length)) break;
    req.body = buf.substr(end, length);
    // Any bytes beyond this request stay in buf for the next request on the connection.
    buf.erase(0, end + length);
    ++requests_;
    ScriptedReply reply = handler_(req);
    if (!reply.close) {
      // Idle from here on, before the client can see the reply and act on it.
      std::lock_guard lock(mu_);
      open_[fd] = true;
    }
    if (!reply.bytes.empty())
      (void)!::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
    if (reply.close) break;
  }
  std::lock_guard lock(mu_);
  open_.erase(fd);
  ::close(fd);
}

}  // namespace vesk::testing
