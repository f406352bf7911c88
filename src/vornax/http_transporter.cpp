/*
 * Connects a blackboard client to one or more server addresses over HTTP, turning each operation
 * into a request whose base URL comes from the address list. Send walks the addresses starting
 * from the one that answered last, which is shared across threads in the atomic current_.
 * FollowEvents repeats that walk for streamed replies and feeds the bytes through EventParser.
 * Writes first upload non-empty payloads and swap them for locators, then serialize the post.
 * Replies to Len, ReadBatch and Write record the board header under board_mu_, and a 401 or 403 in
 * these operations becomes an error naming the token setting.
 */
#include "vornax/http_transporter.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "vornax/codec.h"
#include "vornax/post.h"

namespace vesk::vornax {
namespace {

// The white space ParseLength trims from both ends of a /len body.
constexpr std::string_view kSpace = " \t\n\v\f\r";

// Builds an unwritten record; passing std::nullopt, as MessagePost does, leaves the tags absent
// rather than empty.
PostPtr NewPost(const std::string& source, TagList tags) {
  auto p = std::make_shared<vornax::Post>();
  p->Source_ = source;
  p->Encryption_ = "aes-gcm";
  p->Tags_ = std::move(tags);
  return p;
}

// The wire record of `post`: the record itself when it is one, otherwise a
// copy built through the interface (its payloads have been retrieved by now).
std::shared_ptr<const vornax::Post> WireRecord(const PostPtr& post) {
  // A vornax::Post is serialized as it is, so the locators WriteIndexed stored into it are the
  // ones sent.
  if (auto rec = std::dynamic_pointer_cast<vornax::Post>(post)) return rec;
  auto rec = std::make_shared<vornax::Post>();
  rec->Index_ = post->Index();
  rec->Source_ = post->Source();
  rec->Timestamp_ = post->Timestamp();
  rec->ReplyingTo_ = post->ReplyingTo();
  if (auto m = post->Metadata()) rec->Metadata_ = *m;
  if (auto d = post->Data()) rec->Data_ = *d;
  rec->Tags_ = post->Tags();
  rec->Encryption_ = post->Encryption();
  return rec;
}

// True when the request cannot have reached the server.
bool NotSent(const Error& e) {
  // Recognises an unsent request only from the client's error text, so the wording of connect and
  // look-up failures decides which writes may fail over.
  const std::string& m = e.message();
  return m.find(": connect ") != std::string::npos || m.find(": lookup ") != std::string::npos;
}

// Empty pieces are dropped: "a:1,,b:2," gives {"a:1", "b:2"}, and a string with no non-empty
// piece, such as "" or ",", becomes the single entry, which keeps the result non-empty.
std::vector<std::string> SplitAddrs(const std::string& addr) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = addr.find(',', start);
    // With no comma left the length is npos, so substr takes the rest of the string.
    std::string one = addr.substr(start, comma == std::string::npos ? comma : comma - start);
    if (!one.empty()) out.push_back(std::move(one));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (out.empty()) out.push_back(addr);  // used verbatim, as one address
  return out;
}

// "http://<addr>" for a bare address; an https:// address as it is (without a
// trailing slash).
std::string BaseURL(std::string_view a) {
  if (a.size() > 8 && text::EqualFoldASCII(a.substr(0, 8), "https://")) {
    std::string url = "https://" + std::string(a.substr(8));
    if (url.back() == '/') url.pop_back();
    return url;
  }
  return "http://" + std::string(a);
}

// A refusal for want of a token, as an error that says which setting to set.
std::optional<Error> AccessRefused(const Result<HttpResponse>& r) {
  // A transport failure is not a refusal; it is left to the caller's own failure handling.
  if (!r) return std::nullopt;
  if (r->status == 401) {
    return Error(
        "unauthorized (401): the blackboard needs an access token; set blackboard.token (or "
        "VESK_BLACKBOARD_TOKEN) to one of its tokens");
  }
  if (r->status == 403) {
    return Error(
        "forbidden (403): the token in blackboard.token (or VESK_BLACKBOARD_TOKEN) may not do "
        "this; writing needs a write token");
  }
  return std::nullopt;
}

// The silence a request that the server holds for up to `wait` may meet: the
// client's own on top of the wait, so that a reply sent as the wait runs out
// never races it. None stays none.
std::optional<std::chrono::milliseconds> WaitingSilence(std::chrono::milliseconds wait) {
  // Example: a 200 ms silence and a 30 s wait give 30.2 s; a non-positive silence or wait gives
  // none.
  const std::chrono::milliseconds silence = GetClientTimeouts().silence;
  if (silence.count() <= 0 || wait.count() <= 0) return std::nullopt;
  return silence + wait;
}

}  // namespace

// addrs is built from addr, so addr must stay declared before addrs for this initializer order to
// hold.
HTTPTransporter::HTTPTransporter(std::string a)
    : Client_(std::make_shared<HttpClient>()), addr(std::move(a)), addrs(SplitAddrs(addr)) {}

std::string HTTPTransporter::getURL(std::string_view path) const {
  // Uses the current address only, with no fail-over.
  std::string url = BaseURL(addrs[current_.load(std::memory_order_relaxed)]);
  url += path;
  return url;
}

Result<HttpResponse> HTTPTransporter::Send(
    bool idempotent, const std::function<Result<HttpResponse>(const std::string&)>& send,
    std::string* used) {
  // current_ is read once, so one walk keeps a fixed order even if another thread moves it; with
  // three addresses and current 1 the order is 1, 2, 0.
  const size_t first = current_.load(std::memory_order_relaxed);
  Result<HttpResponse> r = Error("no address");
  for (size_t k = 0; k < addrs.size(); ++k) {
    const size_t i = (first + k) % addrs.size();
    r = send(BaseURL(addrs[i]));
    // A refusal stops the walk at once, without trying the remaining addresses.
    if (std::optional<Error> refused = AccessRefused(r)) return *refused;
    // Any reply counts as an answer, error statuses included; only a transport failure moves on.
    if (r) {
      // Stored only when it changed, so the next call on any thread starts from the address that
      // answered.
      if (i != first) current_.store(i, std::memory_order_relaxed);
      if (used) *used = addrs[i];
      return r;
    }
    // A non-idempotent request moves on only when the error shows it never left; otherwise that
    // attempt's error is returned.
    if (!(idempotent || NotSent(r.error()))) break;
  }
  return r;
}

Result<int64_t> ParseLength(std::string_view body) {
  // Example: " 42\r\n" trims to "42"; an all-blank body leaves s empty.
  size_t first = body.find_first_not_of(kSpace);
  std::string_view s = first == std::string_view::npos
                           ? ""
                           : body.substr(first, body.find_last_not_of(kSpace) + 1 - first);
  int64_t v = 0;
  text::DecimalStatus status = text::ParseSignedDecimal(s, v);
  if (status == text::DecimalStatus::kOk) return v;
  if (status == text::DecimalStatus::kRange)
    return Errorf("invalid length \"{}\": value out of range", s);
  return Errorf("invalid length \"{}\": not a decimal integer", s);
}

Result<std::optional<PostBatch>> HTTPTransporter::ReadBatch(int64_t from, int64_t limit,
                                                            std::chrono::milliseconds wait,
                                                            const std::string& board) {
  // The wait is written as seconds with three decimals: 1500 ms gives "wait=1.500" and 30000 ms
  // "wait=30.000".
  std::string path = fmt::format("/posts?from={}&limit={}&wait={}.{:03}", from, limit,
                                 wait.count() / 1000, wait.count() % 1000);
  // An id is hexadecimal digits; anything else is not sent.
  if (!board.empty() && board.find_first_not_of("0123456789abcdef") == std::string::npos) {
    path += "&board=" + board;
  }
  // One request object serves every address; only its URL changes per attempt.
  HttpRequest request;
  request.silence_timeout = WaitingSilence(wait);
  auto r = Send(true, [&](const std::string& base) {
    request.url = base + path;
    return Client_->Do(request);
  });
  if (!r) return r.error();
  if (std::optional<Error> refused = AccessRefused(r)) return *refused;
  // Any other status, such as an older server's 302 to its dashboard, gives no batch rather than
  // an error.
  if (r->status != 200) return std::optional<PostBatch>();
  auto record = UnmarshalBatch(r->body);
  // A body that does not parse as a batch is treated the same way.
  if (!record) return std::optional<PostBatch>();
  NoteBoard(*r);
  PostBatch batch;
  batch.oldest = record->oldest;
  batch.next = record->next;
  batch.board = std::string(r->Header("Vesk-Board"));
  batch.posts.assign(record->posts.begin(), record->posts.end());
  return std::optional<PostBatch>(std::move(batch));
}

namespace {

// Splits an event stream into events as its bytes arrive.
class EventParser {
 public:
  // Keeps only a reference to on_event, so the parser must not outlive that callback; FollowEvents
  // builds one per attempt inside its loop.
  explicit EventParser(const std::function<bool(const ServerEvent&)>& on_event)
      : on_event_(on_event) {}

  // False once the receiver wants no more.
  bool Feed(std::string_view bytes) {
    // Bytes may split a line anywhere; the unterminated tail stays in buffer_ for the next call.
    buffer_.append(bytes);
    size_t start = 0;
    for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buffer_.data() + start, nl - start);
      // Accepts both LF and CRLF line ends.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Returning false here leaves the remaining lines of this chunk unprocessed.
      if (!Line(line)) return false;
    }
    buffer_.erase(0, start);
    return true;
  }

 private:
  bool Line(std::string_view line) {
    // A blank line ends the event: it is handed on only when it had at least one data line, so a
    // block of only id or event fields is dropped; the fields reset either way.
    if (line.empty()) {
      bool any = has_data_;
      has_data_ = false;
      ServerEvent e = std::move(event_);
      event_ = ServerEvent();
      return !any || on_event_(e);
    }
    if (line.front() == ':') return true;  // a comment
    size_t colon = line.find(':');
    // A line without a colon is a field name with an empty value.
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    // Only one leading space is removed: "data:  x" keeps " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "id") event_.id = value;
    if (field == "event") event_.event = value;
    if (field == "data") {
      // Several data lines join with newlines: "data: a" then "data: b" give "a\nb".
      if (has_data_) event_.data += '\n';
      event_.data += value;
      has_data_ = true;
    }
    return true;
  }

  const std::function<bool(const ServerEvent&)>& on_event_;
  std::string buffer_;
  ServerEvent event_;
  bool has_data_ = false;
};

}  // namespace

Result<bool> HTTPTransporter::FollowEvents(
    int64_t from, const std::function<bool(const ServerEvent&)>& on_event) {
  const std::string path = fmt::format("/events?from={}", from);
  // The same rotation as Send: from the address that answered last, wrapping round.
  const size_t first = current_.load(std::memory_order_relaxed);
  Status failed = Ok();
  // As any GET: the next address while none has answered; once one has, a
  // broken stream is the caller's to follow again (from its own cursor).
  for (size_t k = 0; k < addrs.size(); ++k) {
    const size_t i = (first + k) % addrs.size();
    // Set by the head callback; they separate a failure before any reply, which may move to the
    // next address, from one after it.
    bool answered = false;
    bool offered = false;
    int status = 0;
    // A fresh parser per address, so no partial line from a failed attempt reaches the next.
    EventParser parser(on_event);
    Status s = Client_->Stream(
        BaseURL(addrs[i]) + path, {{"Accept", "text/event-stream"}},
        [&](const HttpResponse& head) {
          answered = true;
          status = head.status;
          if (i != first) current_.store(i, std::memory_order_relaxed);
          std::string_view type = head.Header("Content-Type");
          // Only the media type before any parameters is compared, so "text/event-stream;
          // charset=utf-8" qualifies; the result is also the callback's return value.
          offered = head.status == 200 && type.substr(0, type.find(';')) == "text/event-stream";
          return offered;
        },
        [&](std::string_view bytes) { return parser.Feed(bytes); });
    // Once a head arrived, or the stream finished without error, this address is final: a later
    // break returns the client's error rather than trying another address.
    if (answered || s) {
      if (!s) return s.error();
      // A status-only response lets AccessRefused turn a 401 or 403 head into the token error.
      HttpResponse head;
      head.status = status;
      if (std::optional<Error> refused = AccessRefused(head)) return *refused;
      return offered;
    }
    // Kept so that, if no address answers, the last one's error is returned.
    failed = std::move(s);
  }
  return failed.error();
}

Result<int64_t> HTTPTransporter::Len() {
  // The status is not checked: an error reply fails only when its body is not a number.
  auto r = Send(true, [&](const std::string& base) { return Client_->Get(base + "/len"); });
  if (!r) return r.error();
  NoteBoard(*r);
  return ParseLength(r->body);
}

void HTTPTransporter::NoteBoard(const HttpResponse& r) {
  std::string_view board = r.Header("Vesk-Board");
  // A reply without the header keeps the board seen before.
  if (board.empty()) return;
  std::lock_guard lock(board_mu_);
  if (board_ != board) board_ = board;
}

std::string HTTPTransporter::Board() const {
  std::lock_guard lock(board_mu_);
  return board_;
}

PostPtr HTTPTransporter::MessageGoodbye() {
  return NewPost(name, std::vector<std::string>{"goodbye"});
}

PostPtr HTTPTransporter::MessageHello() { return NewPost(name, std::vector<std::string>{"hello"}); }

PostPtr HTTPTransporter::MessagePost() { return NewPost(name, std::nullopt); }

Result<PostPtr> HTTPTransporter::Read(int64_t idx) {
  const std::string path = "/read/" + std::to_string(idx);
  auto r = Send(true, [&](const std::string& base) { return Client_->Get(base + path); });
  if (!r) return r.error();
  // Example: a 400 with body "message not available in ring\n" fails with "message not available
  // in ring"; an empty body gives "read failed: 400".
  if (r->status != 200) {
    // The server says why in a line of text ("out of bounds").
    std::string_view why = r->body;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.remove_suffix(1);
    if (why.empty()) return Errorf("read failed: {}", r->status);
    return Error(std::string(why));
  }
  auto post = std::make_shared<vornax::Post>();
  Status s = UnmarshalPost(r->body, *post);
  if (!s) return s.error();
  return PostPtr(std::move(post));
}

Status HTTPTransporter::Write(const PostPtr& post) {
  // The index is discarded; only success or failure is kept.
  Result<int64_t> idx = WriteIndexed(post);
  if (!idx) return idx.error();
  return Ok();
}

Result<int64_t> HTTPTransporter::WriteIndexed(const PostPtr& post) {
  // An error from the post's payload accessor fails the write before anything is sent.
  Result<Bytes> metadata = post->Metadata();
  if (!metadata) return metadata.error();
  // Absent and empty payloads are sent as they are; others are replaced by the locator, which on a
  // vornax::Post also marks the field retrieved so it is not fetched back.
  if (*metadata && !(*metadata)->empty()) {
    Result<std::string> locator = Upload(**metadata);
    if (!locator) return locator.error();
    post->SetMetadata(*locator);
  }
  Result<Bytes> data = post->Data();
  if (!data) return data.error();
  if (*data && !(*data)->empty()) {
    Result<std::string> locator = Upload(**data);
    if (!locator) return locator.error();
    post->SetData(*locator);
  }

  // Serialized after the uploads, so the JSON carries locators rather than payload bytes.
  std::string json = MarshalCompact(*WireRecord(post));
  log::Debug("sending packet: " + json);
  // Sent to another server only when it cannot have reached this one: a write
  // must never be stored twice.
  auto r = Send(false, [&](const std::string& base) {
    return Client_->Post(base + "/write", "application/json", json);
  });
  if (!r) return r.error();
  if (r->status != 201) {
    // The reason is the body verbatim, its line end included.
    return Errorf("write failed: {} ({})", r->status, r->body);
  }
  NoteBoard(*r);
  int64_t idx = -1;
  constexpr std::string_view kRead = "/read/";
  std::string_view location = r->Header("Location");
  // Example: "Location: /read/17" gives 17; a header without that prefix, or with no valid number
  // after it, gives -1, as does a negative index.
  if (location.substr(0, kRead.size()) == kRead &&
      text::ParseSignedDecimal(location.substr(kRead.size()), idx) != text::DecimalStatus::kOk) {
    idx = -1;
  }
  // -1 is returned as success, leaving the post's index unchanged.
  if (idx < 0) return int64_t{-1};
  if (auto rec = std::dynamic_pointer_cast<vornax::Post>(post)) {
    // An index beyond the uint32_t range keeps only its low 32 bits.
    rec->Index_ = static_cast<uint32_t>(idx);
  }
  return idx;
}

Result<std::string> HTTPTransporter::PutObj(std::string_view data) {
  // An upload sent twice leaves at most an object nobody names.
  auto r = Send(true, [&](const std::string& base) {
    return Client_->Post(base + "/obj", "application/octet-stream", data);
  });
  if (!r) return r.error();
  return std::move(r->body);
}

Result<std::string> HTTPTransporter::Upload(std::string_view data) {
  std::string used;
  auto r = Send(
      true,
      [&](const std::string& base) {
        return Client_->Post(base + "/obj", "application/octet-stream", std::string(data));
      },
      &used);
  if (!r) return r.error();
  return BaseURL(used) + "/obj/" + r->body;
}

Result<std::string> HTTPTransporter::GetObj(const std::string& url) {
  // Fetched from url itself, with no fail-over to other addresses.
  auto r = Client_->Get(url);
  if (!r) return r.error();
  // Only 401 and 403 are errors; with any other status the body is returned as the object.
  if (std::optional<Error> refused = AccessRefused(r)) return *refused;
  return std::move(r->body);
}

HTTPTransporterPtr NewHTTPTransporter(std::string addr) {
  return std::make_shared<HTTPTransporter>(std::move(addr));
}

}  // namespace vesk::vornax
