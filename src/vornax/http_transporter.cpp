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

constexpr std::string_view kSpace = " \t\n\v\f\r";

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

}  // namespace

HTTPTransporter::HTTPTransporter(std::string a)
    : Client_(std::make_shared<HttpClient>()), addr(std::move(a)) {}

std::string HTTPTransporter::getURL(std::string_view path) const {
  std::string url = "http://";
  url += addr;
  url += path;
  return url;
}

Result<int64_t> ParseLength(std::string_view body) {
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
                                                            std::chrono::milliseconds wait) {
  auto r = Client_->Get(getURL(fmt::format("/posts?from={}&limit={}&wait={}.{:03}", from, limit,
                                           wait.count() / 1000, wait.count() % 1000)));
  if (!r) return r.error();
  if (r->status != 200) return std::optional<PostBatch>();
  auto record = UnmarshalBatch(r->body);
  if (!record) return std::optional<PostBatch>();
  PostBatch batch;
  batch.oldest = record->oldest;
  batch.next = record->next;
  batch.posts.assign(record->posts.begin(), record->posts.end());
  return std::optional<PostBatch>(std::move(batch));
}

namespace {

// Splits an event stream into events as its bytes arrive.
class EventParser {
 public:
  explicit EventParser(const std::function<bool(const ServerEvent&)>& on_event)
      : on_event_(on_event) {}

  // False once the receiver wants no more.
  bool Feed(std::string_view bytes) {
    buffer_.append(bytes);
    size_t start = 0;
    for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buffer_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!Line(line)) return false;
    }
    buffer_.erase(0, start);
    return true;
  }

 private:
  bool Line(std::string_view line) {
    if (line.empty()) {
      bool any = has_data_;
      has_data_ = false;
      ServerEvent e = std::move(event_);
      event_ = ServerEvent();
      return !any || on_event_(e);
    }
    if (line.front() == ':') return true;  // a comment
    size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "id") event_.id = value;
    if (field == "event") event_.event = value;
    if (field == "data") {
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
  bool offered = false;
  EventParser parser(on_event);
  Status s = Client_->Stream(
      getURL(fmt::format("/events?from={}", from)), {{"Accept", "text/event-stream"}},
      [&](const HttpResponse& head) {
        std::string_view type = head.Header("Content-Type");
        offered = head.status == 200 && type.substr(0, type.find(';')) == "text/event-stream";
        return offered;
      },
      [&](std::string_view bytes) { return parser.Feed(bytes); });
  if (!s) return s.error();
  return offered;
}

Result<int64_t> HTTPTransporter::Len() {
  auto r = Client_->Get(getURL("/len"));
  if (!r) return r.error();
  return ParseLength(r->body);
}

PostPtr HTTPTransporter::MessageGoodbye() {
  return NewPost(name, std::vector<std::string>{"goodbye"});
}

PostPtr HTTPTransporter::MessageHello() { return NewPost(name, std::vector<std::string>{"hello"}); }

PostPtr HTTPTransporter::MessagePost() { return NewPost(name, std::nullopt); }

Result<PostPtr> HTTPTransporter::Read(int64_t idx) {
  auto r = Client_->Get(getURL("/read/" + std::to_string(idx)));
  if (!r) return r.error();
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
  Result<Bytes> metadata = post->Metadata();
  if (!metadata) return metadata.error();
  if (*metadata && !(*metadata)->empty()) {
    Result<std::string> id = PutObj(**metadata);
    if (!id) return id.error();
    post->SetMetadata(getURL("/obj/" + *id));
  }
  Result<Bytes> data = post->Data();
  if (!data) return data.error();
  if (*data && !(*data)->empty()) {
    Result<std::string> id = PutObj(**data);
    if (!id) return id.error();
    post->SetData(getURL("/obj/" + *id));
  }

  std::string json = MarshalCompact(*WireRecord(post));
  log::Debug("sending packet: " + json);
  auto r = Client_->Post(getURL("/write"), "application/json", json);
  if (!r) return r.error();
  if (r->status == 201) return Ok();
  // The reason is the body verbatim, its line end included.
  return Errorf("write failed: {} ({})", r->status, r->body);
}

Result<std::string> HTTPTransporter::PutObj(std::string_view data) {
  auto r = Client_->Post(getURL("/obj"), "application/octet-stream", data);
  if (!r) return r.error();
  return std::move(r->body);
}

Result<std::string> HTTPTransporter::GetObj(const std::string& url) {
  auto r = Client_->Get(url);
  if (!r) return r.error();
  return std::move(r->body);
}

HTTPTransporterPtr NewHTTPTransporter(std::string addr) {
  return std::make_shared<HTTPTransporter>(std::move(addr));
}

}  // namespace vesk::vornax
