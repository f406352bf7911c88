// The HTTP client on Boost.Beast's synchronous API. Each request borrows a
// connection (pooled or freshly dialled), writes the request bytes in one go,
// reads the whole reply with Beast's parser and hands the connection back to
// the pool when the server lets it stay open.
#include "vornax/http_client.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <new>

#include "base/text.h"

namespace vesk::vornax {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

constexpr int kMaxRedirects = 10;
constexpr size_t kMaxIdlePerHost = 8;
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
// Block size of buffered reads. Bodies with a length grow by kFillStep bytes at
// a time, each read asking for the rest of the step: small enough that making
// room (prefaulted, see Prefault) never keeps the socket waiting long (a full
// receive window stalls the sender), large enough that reads take all the
// socket holds.
constexpr size_t kReadBlock = 64 << 10;
constexpr size_t kFillStep = 4 << 20;

// System messages start with a capital ("Connection refused"); ours do not.
std::string Lower(std::string s) { return text::LowerFirst(std::move(s)); }
std::string LowerAll(std::string_view s) { return text::LowerASCII(std::string(s)); }
using text::EqualFoldASCII;

// Where a request goes: parsed from an absolute http:// or https:// URL.
struct Target {
  bool tls = false;  // https
  std::string host;  // name or address, IPv6 without brackets
  uint16_t port = 80;
  std::string host_header;  // host[:port] as the URL gives it
  std::string path;         // path and query, never empty
  std::string key;          // pool key: host_header with the port always present
};

Result<Target> ParseTarget(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return Error("not a valid url");
  urls::url_view u = *parsed;
  if (u.scheme_id() != urls::scheme::http && u.scheme_id() != urls::scheme::https)
    return Errorf("unsupported protocol scheme \"{}\"", LowerAll(u.scheme()));
  Target t;
  t.tls = u.scheme_id() == urls::scheme::https;
  if (t.tls) t.port = 443;
  std::string bracketed;
  switch (u.host_type()) {
    case urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      bracketed = "[" + t.host + "]";
      break;
    case urls::host_type::ipv4:
    case urls::host_type::name:
      t.host = u.host_address();
      bracketed = t.host;
      break;
    default:
      return Error("unsupported host in url");
  }
  if (t.host.empty()) return Error("no host in url");
  t.host_header = bracketed;
  if (u.has_port() && !u.port().empty()) {
    // Parsed here: the library's number wraps around above 65535.
    std::string_view port = u.port();
    auto r = std::from_chars(port.data(), port.data() + port.size(), t.port);
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || t.port == 0)
      return Errorf("invalid port \"{}\" in url", port);
    t.host_header += ":" + std::string(u.port());
  }
  t.key = (t.tls ? "https://" : "http://") + bracketed + ":" + std::to_string(t.port);
  t.path = u.encoded_target();
  if (t.path.empty() || t.path[0] != '/') t.path.insert(0, "/");
  return t;
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

// Header names are tokens; values may not break the request's lines.
bool ValidHeader(const HttpHeader& h) {
  if (h.name.empty()) return false;
  for (unsigned char c : h.name)
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  for (unsigned char c : h.value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool ValidMethod(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](unsigned char c) {
    return c > ' ' && c < 0x7f && c != '(' && c != ')' && c != '/' && c != ':';
  });
}

std::mutex timeouts_mu;  // guards timeouts
ClientTimeouts timeouts;

std::mutex security_mu;  // guards security and tls_context
ClientSecurity security;
std::shared_ptr<ssl::context> tls_context;  // for security.ca_file; made on first use

std::string SecurityToken() {
  std::lock_guard lock(security_mu);
  return security.token;
}

// The context that checks servers' certificates: against client.ca-file when
// set, else the system's store (which SSL_CERT_FILE and SSL_CERT_DIR may
// replace).
Result<std::shared_ptr<ssl::context>> ClientTlsContext() {
  std::lock_guard lock(security_mu);
  if (tls_context) return tls_context;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (security.ca_file.empty()) {
    ctx->set_default_verify_paths(ec);
    if (ec) return Errorf("the system's certificate store: {}", Lower(ec.message()));
  } else {
    ctx->load_verify_file(security.ca_file, ec);
    if (ec) return Errorf("client.ca-file {}: {}", security.ca_file, Lower(ec.message()));
  }
  tls_context = ctx;
  return ctx;
}

std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT); false when
// `timeout` (none when zero or less) passes first.
bool WaitReady(int fd, short events, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int ms = -1;
    if (timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // the next operation reports the error
  }
}

// A non-blocking socket seen as a blocking stream whose every read and write
// waits at most `silence` for the server; when that passes, the operation
// fails with timed_out and `silent` is set.
struct TimedStream {
  tcp::socket& socket;
  std::chrono::milliseconds silence;
  bool silent = false;

  using executor_type = tcp::socket::executor_type;
  executor_type get_executor() { return socket.get_executor(); }
  // What a TLS stream on top of this one needs of it.
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  lowest_layer_type& lowest_layer() { return socket.lowest_layer(); }

  template <class Buffers>
  size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    return Io(POLLIN, ec, [&] { return socket.read_some(b, ec); });
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    boost::system::error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    return Io(POLLOUT, ec, [&] { return socket.write_some(b, ec); });
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    boost::system::error_code ec;
    size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  template <class Op>
  size_t Io(short events, boost::system::error_code& ec, Op op) {
    for (;;) {
      size_t n = op();
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!WaitReady(socket.native_handle(), events, silence)) {
        silent = true;
        ec = asio::error::timed_out;
        return 0;
      }
    }
  }
};

// A connection: the socket, seen through `timed` with the time-out of the
// request at hand, and for https a TLS stream over that.
struct Connection {
  explicit Connection(asio::io_context& io) : socket(io), timed{socket, {}} {}
  tcp::socket socket;
  TimedStream timed;
  std::unique_ptr<ssl::stream<TimedStream&>> tls;
  std::shared_ptr<ssl::context> tls_context;  // lives as long as `tls`
  boost::beast::flat_buffer buffer;

  // Runs `op` with the stream requests go through, its time-out set to `silence`.
  template <class Op>
  auto With(std::chrono::milliseconds silence, Op op) {
    timed.silence = silence;
    timed.silent = false;
    if (tls) return op(*tls);
    return op(timed);
  }
};
using ConnectionPtr = std::unique_ptr<Connection>;

// An idle connection is usable when nothing is waiting on it: a pending end of
// stream, reset or stray bytes all mean the server gave up on it.
bool StillOpen(Connection& c) {
  pollfd p{c.socket.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// The request's bytes up to the body.
std::string RequestHead(std::string_view method, const Target& t,
                        const std::vector<HttpHeader>& headers, size_t body_size, bool send_length,
                        std::string_view token = {}) {
  std::string h;
  h.reserve(128 + t.path.size());
  h.append(method).append(" ").append(t.path).append(" HTTP/1.1\r\nHost: ");
  h.append(t.host_header).append("\r\n");
  bool agent = false, auth = false;
  for (const auto& x : headers) {
    if (EqualFoldASCII(x.name, "Host") || EqualFoldASCII(x.name, "Content-Length")) continue;
    agent = agent || EqualFoldASCII(x.name, "User-Agent");
    auth = auth || EqualFoldASCII(x.name, "Authorization");
    h.append(x.name).append(": ").append(x.value).append("\r\n");
  }
  if (!agent) h.append("User-Agent: vesk\r\n");
  if (!auth && !token.empty()) h.append("Authorization: Bearer ").append(token).append("\r\n");
  if (send_length) h.append("Content-Length: ").append(std::to_string(body_size)).append("\r\n");
  h.append("\r\n");
  return h;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Makes the fresh memory of [begin, begin + n) ready in one call where the
// system offers it: taking it page fault by page fault costs several times as
// much, on virtual machines above all. Only a hint; the contents stay as they are.
void Prefault(char* begin, size_t n) {
#ifdef MADV_POPULATE_WRITE
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(begin) + n) & ~(page - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
  (void)begin;
  (void)n;
#endif
}

// Asks that [begin, begin + n) be backed by huge pages where the system
// offers them (transparent huge pages on request): a large body then takes one
// fault per 2 MiB instead of one per page, which on virtual machines costs
// more than the copy of the bytes themselves. Only a hint, and only for the
// whole huge pages inside the range; small ranges are left alone.
void AskHugePages(char* begin, size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = 2 << 20;
  if (n < 2 * kHuge) return;
  uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(begin) + n) & ~(kHuge - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)n;
#endif
}

// Exchange failed on a connection: whether the reply had started to arrive.
struct ExchangeError {
  Error error;
  bool nothing_received;
};

}  // namespace

std::string_view HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualFoldASCII(h.name, name)) return h.value;
  return {};
}

struct HttpClient::Impl {
  asio::io_context io;  // only hosts the sockets; every operation is synchronous
  std::mutex mu;
  std::map<std::string, std::vector<ConnectionPtr>> idle;  // guarded by mu

  ConnectionPtr TakeIdle(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      ConnectionPtr c = std::move(list.back());
      list.pop_back();
      if (StillOpen(*c)) return c;
    }
    return nullptr;
  }

  void PutIdle(const std::string& key, ConnectionPtr c) {
    std::lock_guard lock(mu);
    auto& list = idle[key];
    if (list.size() < kMaxIdlePerHost) list.push_back(std::move(c));
  }

  // Connects `socket` to `ep` within `timeout`; the socket is left non-blocking.
  static void Connect(tcp::socket& socket, const tcp::endpoint& ep,
                      std::chrono::milliseconds timeout, boost::system::error_code& ec) {
    socket.open(ep.protocol(), ec);
    if (ec) return;
    socket.non_blocking(true, ec);
    if (ec) return;
    // Asio's connect waits without end even on a non-blocking socket.
    if (::connect(socket.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
      return;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return;
    }
    if (!WaitReady(socket.native_handle(), POLLOUT, timeout)) {
      ec = asio::error::timed_out;
      return;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    ec = err == 0 ? boost::system::error_code()
                  : boost::system::error_code(err, boost::system::system_category());
  }

  Result<ConnectionPtr> Dial(const Target& t, std::chrono::milliseconds connect_timeout) {
    auto c = std::make_unique<Connection>(io);
    boost::system::error_code ec;
    std::vector<tcp::endpoint> endpoints;
    // A literal address needs no look-up.
    auto address = asio::ip::make_address(t.host, ec);
    if (!ec) {
      endpoints.emplace_back(address, t.port);
    } else {
      tcp::resolver resolver(io);
      auto found = resolver.resolve(t.host, std::to_string(t.port), ec);
      if (ec) return Errorf("lookup {}: {}", t.host, Lower(ec.message()));
      for (const auto& e : found) endpoints.push_back(e.endpoint());
    }
    tcp::endpoint tried;
    ec = asio::error::host_not_found;
    for (const auto& ep : endpoints) {
      boost::system::error_code ignored;
      c->socket.close(ignored);
      tried = ep;
      Connect(c->socket, ep, connect_timeout, ec);
      if (!ec) break;
    }
    if (ec == asio::error::timed_out) {
      return Errorf("connect {}: no answer within {}", EndpointText(tried),
                    Seconds(connect_timeout));
    }
    if (ec) return Errorf("connect {}: {}", EndpointText(tried), Lower(ec.message()));
    c->socket.set_option(tcp::no_delay(true), ec);
    if (t.tls) {
      Status s = Handshake(*c, t, tried, connect_timeout);
      if (!s) return s.error();
    }
    return c;
  }

  // Starts TLS on a fresh connection and checks the server's certificate and name.
  static Status Handshake(Connection& c, const Target& t, const tcp::endpoint& ep,
                          std::chrono::milliseconds timeout) {
    auto ctx = ClientTlsContext();
    if (!ctx) return ctx.error();
    c.tls_context = *ctx;
    c.tls = std::make_unique<ssl::stream<TimedStream&>>(c.timed, *c.tls_context);
    boost::system::error_code ec;
    asio::ip::make_address(t.host, ec);
    if (ec) SSL_set_tlsext_host_name(c.tls->native_handle(), t.host.c_str());  // SNI: names only
    ec = {};
    c.tls->set_verify_callback(ssl::host_name_verification(t.host), ec);
    c.timed.silence = timeout;
    c.timed.silent = false;
    c.tls->handshake(ssl::stream_base::client, ec);
    if (!ec) return Ok();
    const std::string where = "tls handshake with " + EndpointText(ep);
    if (c.timed.silent) return Errorf("{}: no answer within {}", where, Seconds(timeout));
    long verify = SSL_get_verify_result(c.tls->native_handle());
    if (verify != X509_V_OK) {
      return Errorf(
          "{}: certificate verify failed: {}; the server's certificate is not trusted (set "
          "client.ca-file to the certificate of the authority that signed it)",
          where, X509_verify_cert_error_string(verify));
    }
    return Errorf("{}: {}", where, Lower(ec.message()));
  }

  // One request and its reply over `c`; `reusable` tells whether the server
  // lets the connection carry another request.
  boost::system::result<HttpResponse, ExchangeError> Exchange(
      Connection& c, std::string_view method, const std::string& head, std::string_view body,
      std::chrono::milliseconds silence, bool& reusable) {
    return c.With(silence, [&](auto& stream) {
      return ExchangeOn(stream, c, method, head, body, silence, reusable);
    });
  }

  template <class Stream>
  boost::system::result<HttpResponse, ExchangeError> ExchangeOn(
      Stream& stream, Connection& c, std::string_view method, const std::string& head,
      std::string_view body, std::chrono::milliseconds silence, bool& reusable) {
    boost::system::error_code ec;
    auto silent = [&] { return Errorf("no data from the server for {}", Seconds(silence)); };
    std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
    asio::write(stream, out, ec);
    if (c.timed.silent) return ExchangeError{Errorf("write: {}", silent().message()), false};
    if (ec) return ExchangeError{Errorf("write: {}", Lower(ec.message())), true};
    // Reads of the header and of chunked bodies take up to a block at once.
    c.buffer.reserve(kReadBlock);
    while (true) {
      http::response_parser<http::string_body> parser;
      parser.body_limit(boost::none);  // payloads have no size limit
      parser.header_limit(kMaxHeaderBytes);
      if (method == "HEAD") parser.skip(true);
      try {
        http::read_header(stream, c.buffer, parser, ec);
        if (!ec && !parser.is_done()) {
          if (parser.content_length() && !parser.chunked()) {
            ReadBody(stream, c.buffer, *parser.content_length(), parser.get().body(), ec);
          } else {
            http::read(stream, c.buffer, parser, ec);
          }
        }
      } catch (const std::bad_alloc&) {
        // A reply larger than the memory left: this request fails.
        c.buffer.clear();
        c.buffer.shrink_to_fit();
        return ExchangeError{Error("read: out of memory"), false};
      }
      if (c.timed.silent) {
        // A reply that never comes is not sent again on a fresh connection.
        return ExchangeError{Errorf("read: {}", silent().message()), false};
      }
      if (ec) {
        bool nothing = !parser.got_some() && c.buffer.size() == 0;
        return ExchangeError{Errorf("read: {}", Lower(ec.message())), nothing};
      }
      auto& msg = parser.get();
      int status = static_cast<int>(msg.result_int());
      // Interim replies (100 Continue and the like) precede the real one.
      if (status >= 100 && status < 200 && status != 101) continue;
      HttpResponse r;
      r.status = status;
      for (const auto& f : msg)
        r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      r.body = std::move(msg.body());
      reusable = parser.keep_alive() && c.buffer.size() == 0;
      return r;
    }
  }

  // Reads a body of `length` bytes into `body`: what the header's read already
  // brought, then the rest straight from the socket into the string, so large
  // payloads are neither copied nor grown step by step. The string's room is
  // reserved at once (in huge pages where the system gives them) but filled,
  // and so touched, only as bytes arrive.
  // Throws std::bad_alloc when that room cannot be had.
  template <class Stream>
  static void ReadBody(Stream& stream, boost::beast::flat_buffer& buffer, uint64_t length,
                       std::string& body, boost::system::error_code& ec) {
    if (length > body.max_size()) throw std::bad_alloc();
    body.reserve(length);
    AskHugePages(body.data(), length);
    size_t have = std::min<uint64_t>(buffer.size(), length);
    body.assign(static_cast<const char*>(buffer.data().data()), have);
    buffer.consume(have);
    while (have < length) {
      // Each read asks for the rest of the step: as much as the socket holds.
      if (have == body.size()) {
        size_t step = static_cast<size_t>(std::min<uint64_t>(length - have, kFillStep));
        Prefault(body.data() + have, step);
        body.resize(have + step);
      }
      have += stream.read_some(asio::buffer(body.data() + have, body.size() - have), ec);
      if (ec) {
        if (ec == asio::error::eof) ec = http::error::partial_message;
        body.resize(have);
        return;
      }
    }
  }

  // One request without redirects, over a pooled or new connection.
  Result<HttpResponse> RoundTrip(std::string_view method, const Target& t,
                                 const std::vector<HttpHeader>& headers, std::string_view body,
                                 std::optional<std::chrono::milliseconds> silence_timeout,
                                 std::string_view token) {
    ClientTimeouts limits = GetClientTimeouts();
    std::chrono::milliseconds silence = silence_timeout.value_or(limits.silence);
    bool send_length = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    std::string head = RequestHead(method, t, headers, body.size(), send_length, token);
    ConnectionPtr c = TakeIdle(t.key);
    bool reused = c != nullptr;
    while (true) {
      if (!c) {
        auto dialled = Dial(t, limits.connect);
        if (!dialled) return dialled.error();
        c = std::move(*dialled);
      }
      bool reusable = false;
      auto r = Exchange(*c, method, head, body, silence, reusable);
      if (!r) {
        // The server may have closed a kept connection just as we sent on it;
        // a fresh connection is tried once, if no reply had begun.
        if (reused && r.error().nothing_received) {
          reused = false;
          c.reset();
          continue;
        }
        return r.error().error;
      }
      if (reusable) PutIdle(t.key, std::move(c));
      return std::move(*r);
    }
  }
};

void SetClientTimeouts(ClientTimeouts t) {
  std::lock_guard lock(timeouts_mu);
  timeouts = t;
}

ClientTimeouts GetClientTimeouts() {
  std::lock_guard lock(timeouts_mu);
  return timeouts;
}

void SetClientSecurity(ClientSecurity s) {
  std::lock_guard lock(security_mu);
  if (s.ca_file != security.ca_file) tls_context.reset();
  security = std::move(s);
}

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Do(const HttpRequest& request) {
  return Send(request.method, request.url, request.headers, request.body, request.silence_timeout);
}

Result<HttpResponse> HttpClient::Send(std::string method, std::string url,
                                      std::vector<HttpHeader> headers, std::string_view body,
                                      std::optional<std::chrono::milliseconds> silence_timeout) {
  auto fail = [&](const Error& e) {
    return Errorf("{} \"{}\": {}", LowerAll(method), url, e.message());
  };
  if (!ValidMethod(method)) return fail(Error("invalid method"));
  for (const auto& h : headers)
    if (!ValidHeader(h)) return fail(Errorf("invalid header \"{}\"", h.name));
  const std::string token = SecurityToken();
  std::string first_key;  // the token goes only where the request was first sent
  for (int redirects = 0;; ++redirects) {
    auto target = ParseTarget(url);
    if (!target) return fail(target.error());
    if (redirects == 0) first_key = target->key;
    auto r = impl_->RoundTrip(method, *target, headers, body, silence_timeout,
                              target->key == first_key ? std::string_view(token) : "");
    if (!r) return fail(r.error());
    std::string_view location = r->Header("Location");
    if (!IsRedirect(r->status) || location.empty()) {
      r->url = url;
      return r;
    }
    if (redirects == kMaxRedirects)
      return fail(Errorf("stopped after {} redirects", kMaxRedirects));
    auto ref = urls::parse_uri_reference(location);
    urls::url next;
    if (!ref || !urls::resolve(*urls::parse_uri(url), *ref, next))
      return fail(Errorf("invalid redirect location \"{}\"", location));
    next.remove_fragment();
    url = std::string(next.buffer());
    int s = r->status;
    if ((s == 301 || s == 302 || s == 303) && method != "GET" && method != "HEAD") {
      // The redirected request is a GET without the body.
      method = "GET";
      body = {};
      std::erase_if(headers,
                    [](const HttpHeader& h) { return EqualFoldASCII(h.name, "Content-Type"); });
    }
  }
}

Result<HttpResponse> HttpClient::Get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return Do(r);
}

Result<HttpResponse> HttpClient::Head(std::string url) {
  HttpRequest r;
  r.method = "HEAD";
  r.url = std::move(url);
  return Do(r);
}

Result<HttpResponse> HttpClient::Post(std::string url, std::string content_type,
                                      std::string_view body) {
  std::vector<HttpHeader> headers{{"Content-Type", std::move(content_type)}};
  return Send("POST", std::move(url), std::move(headers), body, std::nullopt);
}

namespace {

void AppendFormEscaped(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

Result<HttpResponse> HttpClient::PostForm(std::string url,
                                          std::vector<std::pair<std::string, std::string>> values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string body;
  for (const auto& [k, v] : values) {
    if (!body.empty()) body += '&';
    AppendFormEscaped(k, body);
    body += '=';
    AppendFormEscaped(v, body);
  }
  return Post(std::move(url), "application/x-www-form-urlencoded", std::move(body));
}

namespace {

// Stream() on the connection's stream (plain or TLS).
template <class S>
Status StreamOn(S& stream, Connection& c, const Target& target, const std::string& url,
                std::chrono::milliseconds silence, const std::vector<HttpHeader>& headers,
                const std::function<bool(const HttpResponse&)>& on_head,
                const std::function<bool(std::string_view)>& on_body) {
  auto fail = [&](const Error& e) { return Errorf("get \"{}\": {}", url, e.message()); };
  auto silent = [&] { return Errorf("no data from the server for {}", Seconds(silence)); };
  boost::system::error_code ec;
  asio::write(stream, asio::buffer(RequestHead("GET", target, headers, 0, false, SecurityToken())),
              ec);
  if (c.timed.silent) return fail(Errorf("write: {}", silent().message()));
  if (ec) return fail(Errorf("write: {}", Lower(ec.message())));
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(kMaxHeaderBytes);
  http::read_header(stream, c.buffer, parser, ec);
  if (c.timed.silent) return fail(Errorf("read: {}", silent().message()));
  if (ec) return fail(Errorf("read: {}", Lower(ec.message())));
  HttpResponse head;
  head.status = static_cast<int>(parser.get().result_int());
  head.url = url;
  for (const auto& f : parser.get())
    head.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  if (!on_head(head)) return Ok();
  std::array<char, 16 * 1024> piece;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    http::read_some(stream, c.buffer, parser, ec);
    if (c.timed.silent) return fail(Errorf("read: {}", silent().message()));
    if (ec == http::error::need_buffer) ec = {};
    size_t n = piece.size() - parser.get().body().size;
    if (n > 0 && !on_body(std::string_view(piece.data(), n))) return Ok();
    if (ec == http::error::end_of_stream || ec == asio::error::eof) return Ok();
    if (ec) return fail(Errorf("read: {}", Lower(ec.message())));
  }
  return Ok();
}

}  // namespace

Status HttpClient::Stream(const std::string& url, const std::vector<HttpHeader>& headers,
                          const std::function<bool(const HttpResponse&)>& on_head,
                          const std::function<bool(std::string_view)>& on_body) {
  auto fail = [&](const Error& e) { return Errorf("get \"{}\": {}", url, e.message()); };
  for (const auto& h : headers)
    if (!ValidHeader(h)) return fail(Errorf("invalid header \"{}\"", h.name));
  auto target = ParseTarget(url);
  if (!target) return fail(target.error());
  ClientTimeouts limits = GetClientTimeouts();
  auto dialled = impl_->Dial(*target, limits.connect);
  if (!dialled) return fail(dialled.error());
  Connection& c = **dialled;
  // A stream carries a keep-alive comment every 15 s, so a silence shorter
  // than 20 s would cut healthy streams; 0 (no time-out) stays 0.
  std::chrono::milliseconds silence = limits.silence;
  if (silence.count() > 0) silence = std::max(silence, std::chrono::milliseconds(20000));
  return c.With(silence, [&](auto& stream) {
    return StreamOn(stream, c, *target, url, silence, headers, on_head, on_body);
  });
}

void HttpClient::CloseIdleConnections() {
  std::map<std::string, std::vector<ConnectionPtr>> closing;
  {
    std::lock_guard lock(impl_->mu);
    closing.swap(impl_->idle);
  }
}

HttpClient& DefaultClient() {
  static HttpClient* client = new HttpClient();  // outlives every thread that uses it
  return *client;
}

}  // namespace vesk::vornax
