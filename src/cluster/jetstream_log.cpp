// Every call into the client library goes through this file. The library
// reports failures as a status plus, for JetStream requests, an error code;
// Fail turns both into our error text with the library's last error detail.
#include "cluster/jetstream_log.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cluster/nats_api.h"

namespace vesk::cluster {

namespace {

// The client's functions, loaded by Open before anything calls them.
const NatsApi* nats_api = nullptr;
const NatsApi& N() { return *nats_api; }

// The library's last error detail for this thread (without the source place
// it starts with, "(jsm.c:1033): "), else the status's text.
std::string LastErrorText(natsStatus s) {
  const char* last = N().nats_GetLastError(nullptr);
  std::string_view text = last && *last ? last : N().natsStatus_GetText(s);
  if (text.size() > 1 && text.front() == '(') {
    if (size_t end = text.find("): "); end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  return std::string(text);
}

}  // namespace

std::string RedactURLs(std::string_view urls) {
  std::string out;
  size_t start = 0;
  while (start <= urls.size()) {
    size_t comma = urls.find(',', start);
    if (comma == std::string_view::npos) comma = urls.size();
    std::string_view url = urls.substr(start, comma - start);
    const size_t scheme = url.find("://");
    const size_t host_from = scheme == std::string_view::npos ? 0 : scheme + 3;
    const size_t at = url.find('@', host_from);
    const size_t slash = url.find('/', host_from);
    if (!out.empty() || start > 0) out += ',';
    if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
      out += url.substr(0, host_from);
      out += "***";
      out += url.substr(at);
    } else {
      out += url;
    }
    start = comma + 1;
  }
  return out;
}

namespace {

Error Fail(std::string_view what, natsStatus s, jsErrCode jerr = static_cast<jsErrCode>(0)) {
  std::string text = LastErrorText(s);
  // The library reports a JetStream request nobody answers as "no responders";
  // on a reachable server that means JetStream is off there.
  if (jerr == JSNotEnabledErr) text = "jetstream is not enabled on the nats server: " + text;
  if (jerr != 0) text += fmt::format(" (jetstream error {})", static_cast<int>(jerr));
  return Error(fmt::format("{}: {}", what, text));
}

std::vector<std::string> SplitURLs(std::string_view urls) {
  std::vector<std::string> out;
  while (!urls.empty()) {
    size_t comma = urls.find(',');
    std::string_view one = urls.substr(0, comma);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (!one.empty()) out.emplace_back(one);
    if (comma == std::string_view::npos) break;
    urls.remove_prefix(comma + 1);
  }
  return out;
}

bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Retried appends: a lost acknowledgement or a stream without a leader for a
// moment (a node lost, an election under way).
bool Retryable(natsStatus s, jsErrCode jerr) {
  return s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS || s == NATS_CONNECTION_CLOSED ||
         s == NATS_CONNECTION_DISCONNECTED || jerr == JSClusterNotAvailErr;
}

// Retried requests to the JetStream API while opening: the same, except that
// nobody answering means JetStream is not enabled, which waiting does not mend.
bool RetryableRequest(natsStatus s, jsErrCode jerr) {
  return s != NATS_NO_RESPONDERS && jerr != JSNotEnabledErr && Retryable(s, jerr);
}

using Clock = std::chrono::steady_clock;

// One try of a request, in milliseconds: several fit in the whole time-out.
int64_t TryWait(std::chrono::milliseconds timeout) {
  return std::clamp<int64_t>(timeout.count() / 4, 250, 2000);
}

// Milliseconds left until `until`, at least 1.
int64_t MillisLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return std::max<int64_t>(left.count(), 1);
}

// Options for one JetStream API request made before `until`: it waits one try,
// but never past `until`.
jsOptions RequestBefore(Clock::time_point until, std::chrono::milliseconds timeout) {
  jsOptions o;
  N().jsOptions_Init(&o);
  o.Wait = std::min(TryWait(timeout), MillisLeft(until));
  return o;
}

// Sleeps a moment before the next try, but not past `until`.
void PauseBefore(Clock::time_point until) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(200, MillisLeft(until))));
}

}  // namespace

bool ValidStreamName(std::string_view name) { return ValidToken(name); }

struct JetStreamLog::State {
  JetStreamOptions options;
  std::string posts_subject;   // <stream>.posts
  std::string objects_stream;  // <stream>-objects
  std::string msg_id_prefix;   // random per process, so ids never repeat across servers
  std::atomic<uint64_t> next_msg_id{0};
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* follow = nullptr;
  int64_t epoch_ns = 0;
  int64_t replicas = 0;
  int64_t max_posts = 0;
  int64_t chunk_bytes = 0;

  struct Pending {
    AppendDone done;
    Clock::time_point deadline;
  };
  std::mutex mu;  // guards pending and closed
  std::unordered_map<natsMsg*, Pending> pending;
  bool closed = false;
  // Appends to send again (guarded by mu), oldest first, and their thread.
  std::deque<std::pair<Clock::time_point, natsMsg*>> retries;
  std::condition_variable retry_wake;
  std::thread retrier;
  void RetryLoop();
  std::function<void(StreamedPost)> deliver;  // set once by Follow, before the subscription

  ~State();
  // Both give up at `until`, with the reason of the last try.
  Status Connect(Clock::time_point until);
  Status EnsureStream(const char* name, const char* subject, int64_t max_msgs, int64_t max_bytes,
                      Clock::time_point until, jsStreamInfo** info);
  Status Publish(natsMsg* msg);
  // Publishes `data` on `subject` under a fresh message id (with the header
  // Vesk-Chunks when `chunks` > 0); `done` gets the index or the error.
  void Send(const std::string& subject, std::string_view data, int64_t chunks, AppendDone done);
  void OnAck(natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae);
  // Hands `outcome` to the pending append of `msg`, and frees `msg`.
  void Finish(natsMsg* msg, Result<int64_t> outcome);
  Result<natsMsg*> LastBySubject(const std::string& subject);
};

void JetStreamLog::State::RetryLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    if (closed) return;
    if (retries.empty()) {
      retry_wake.wait(lock);
      continue;
    }
    auto [due, msg] = retries.front();
    if (Clock::now() < due) {
      retry_wake.wait_until(lock, due);
      continue;
    }
    retries.pop_front();
    lock.unlock();
    if (Status sent = Publish(msg); !sent) Finish(msg, sent.error());
    lock.lock();
  }
}

JetStreamLog::State::~State() {
  {
    std::lock_guard lock(mu);
    closed = true;
  }
  retry_wake.notify_all();
  if (retrier.joinable()) retrier.join();
  if (follow) {
    N().natsSubscription_Unsubscribe(follow);
    N().natsSubscription_Destroy(follow);
  }
  if (nc) N().natsConnection_Close(nc);
  std::unordered_map<natsMsg*, Pending> left;
  {
    std::lock_guard lock(mu);
    left.swap(pending);
    for (auto& r : retries) N().natsMsg_Destroy(r.second);  // ours again; the rest the library's
    retries.clear();
  }
  for (auto& [msg, p] : left) {
    if (p.done) p.done(Error("append failed: connection closed"));
  }
  if (js) N().jsCtx_Destroy(js);
  if (nc) N().natsConnection_Destroy(nc);
}

Status JetStreamLog::State::Connect(Clock::time_point until) {
  std::vector<std::string> urls = SplitURLs(options.urls);
  if (urls.empty()) return Error("no nats url given");
  // The first connection tries every URL once, each for its share of the time
  // left, so that servers that never answer cannot hold the start up for
  // longer than the time-out.
  const int64_t per_url =
      std::max<int64_t>(MillisLeft(until) / static_cast<int64_t>(urls.size()), 100);
  std::vector<const char*> ptrs;
  for (const std::string& u : urls) ptrs.push_back(u.c_str());
  natsOptions* opts = nullptr;
  natsStatus s = N().natsOptions_Create(&opts);
  if (s == NATS_OK)
    s = N().natsOptions_SetServers(opts, ptrs.data(), static_cast<int>(ptrs.size()));
  if (s == NATS_OK) s = N().natsOptions_SetNoRandomize(opts, true);  // tried in the order given
  if (s == NATS_OK) s = N().natsOptions_SetTimeout(opts, per_url);
  if (s == NATS_OK) s = N().natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = N().natsOptions_SetReconnectWait(opts, 250);
  if (s != NATS_OK) {
    N().natsOptions_Destroy(opts);
    return Fail("nats options", s);
  }
  // Security: each file is read now, so that a wrong path is named at start.
  struct {
    const std::string& file;
    const char* what;
    std::function<natsStatus()> load;
  } secure[] = {
      {options.ca_file, "nats ca file",
       [&] {
         natsStatus st = N().natsOptions_SetSecure(opts, true);
         return st == NATS_OK
                    ? N().natsOptions_LoadCATrustedCertificates(opts, options.ca_file.c_str())
                    : st;
       }},
      {options.cert_file, "nats client certificate",
       [&] {
         return N().natsOptions_LoadCertificatesChain(opts, options.cert_file.c_str(),
                                                      options.key_file.c_str());
       }},
      {options.creds_file, "nats credentials file",
       [&] {
         return N().natsOptions_SetUserCredentialsFromFiles(opts, options.creds_file.c_str(),
                                                            nullptr);
       }},
  };
  for (auto& [file, what, load] : secure) {
    if (file.empty()) continue;
    if (natsStatus st = load(); st != NATS_OK) {
      N().natsOptions_Destroy(opts);
      return Fail(fmt::format("{} {}", what, file), st);
    }
  }
  s = N().natsConnection_Connect(&nc, opts);
  N().natsOptions_Destroy(opts);
  if (s != NATS_OK) return Fail("cannot connect to nats at " + RedactURLs(options.urls), s);

  jsOptions jo;
  N().jsOptions_Init(&jo);
  jo.Wait = TryWait(options.timeout);
  jo.PublishAsync.AckHandler = [](jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae,
                                  void* closure) {
    static_cast<State*>(closure)->OnAck(msg, pa, pae);
  };
  jo.PublishAsync.AckHandlerClosure = this;
  jo.PublishAsync.MaxPending = 65536;
  s = N().natsConnection_JetStream(&js, nc, &jo);
  if (s != NATS_OK) return Fail("jetstream", s);
  chunk_bytes = N().natsConnection_GetMaxPayload(nc) - 4096;
  if (chunk_bytes < 4096) chunk_bytes = 4096;
  return {};
}

Status JetStreamLog::State::EnsureStream(const char* name, const char* subject, int64_t max_msgs,
                                         int64_t max_bytes, Clock::time_point until,
                                         jsStreamInfo** info) {
  // A cluster that has just started (or lost a node) answers nothing until
  // its leaders are elected: try again until `until`. Other failures (no
  // JetStream, none for this account, no room) do not pass by waiting.
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s;
  for (;;) {
    jsOptions api = RequestBefore(until, options.timeout);
    s = N().js_GetStreamInfo(info, js, name, &api, &jerr);
    if (s == NATS_OK || s == NATS_NOT_FOUND || !RetryableRequest(s, jerr) ||
        Clock::now() >= until) {
      break;
    }
    PauseBefore(until);
  }
  if (s == NATS_OK) return {};
  if (s != NATS_NOT_FOUND) return Fail(fmt::format("stream {}", name), s, jerr);
  jsStreamConfig cfg;
  N().jsStreamConfig_Init(&cfg);
  cfg.Name = name;
  const char* subjects[] = {subject};
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.Discard = js_DiscardOld;
  cfg.MaxMsgs = max_msgs;
  cfg.MaxBytes = max_bytes;
  cfg.Replicas = replicas;
  // Replicas not given: a single server takes one; a cluster that still cannot
  // place three after a while (a forming cluster learns its peers within a
  // few seconds), has fewer than three nodes or lacks the room for three
  // copies, and takes one. A stream that finds no room even then fails.
  const bool auto_replicas = options.replicas <= 0;
  const auto settle =
      Clock::now() + std::min<Clock::duration>(options.timeout / 2, std::chrono::seconds(10));
  for (;;) {
    jsOptions api = RequestBefore(until, options.timeout);
    s = N().js_AddStream(info, js, &cfg, &api, &jerr);
    if (s == NATS_OK) break;
    const std::string reason = LastErrorText(s);
    const bool no_peers = jerr == JSClusterNoPeersErr;
    const bool no_room = no_peers && reason.find("insufficient") != std::string::npos;
    if (auto_replicas && cfg.Replicas > 1 && jerr == JSStreamReplicasNotSupportedErr) {
      cfg.Replicas = 1;
      continue;
    }
    if (auto_replicas && cfg.Replicas > 1 && no_peers && Clock::now() > settle) {
      cfg.Replicas = 1;
      continue;
    }
    if (no_room && Clock::now() > settle) break;
    if (!(RetryableRequest(s, jerr) || no_peers) || Clock::now() >= until) break;
    PauseBefore(until);
  }
  // Another server may have created it meanwhile: bind to that one.
  if (s != NATS_OK && jerr == JSStreamNameExistErr) {
    jsOptions api = RequestBefore(until, options.timeout);
    s = N().js_GetStreamInfo(info, js, name, &api, &jerr);
  }
  if (s != NATS_OK) return Fail(fmt::format("cannot create stream {}", name), s, jerr);
  return {};
}

Status JetStreamLog::State::Publish(natsMsg* msg) {
  jsPubOptions po;
  N().jsPubOptions_Init(&po);
  // Several tries fit in one append's time-out.
  po.MaxWait = TryWait(options.timeout);
  natsMsg* m = msg;
  natsStatus s = N().js_PublishMsgAsync(js, &m, &po);
  if (s != NATS_OK) return Fail("append failed", s);
  return {};
}

void JetStreamLog::State::Send(const std::string& subject, std::string_view data, int64_t chunks,
                               AppendDone done) {
  natsMsg* msg = nullptr;
  natsStatus s = N().natsMsg_Create(&msg, subject.c_str(), nullptr, data.data(),
                                    static_cast<int>(data.size()));
  const std::string id = fmt::format("{}-{}", msg_id_prefix, next_msg_id.fetch_add(1));
  if (s == NATS_OK) s = N().natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str());
  if (s == NATS_OK && chunks > 0) {
    s = N().natsMsgHeader_Set(msg, "Vesk-Chunks", std::to_string(chunks).c_str());
  }
  if (s != NATS_OK) {
    N().natsMsg_Destroy(msg);
    done(Fail("append failed", s));
    return;
  }
  {
    std::lock_guard lock(mu);
    if (!closed) {
      pending.emplace(msg, Pending{std::move(done), Clock::now() + options.timeout});
    }
  }
  if (done) {  // not queued: the log is closed
    N().natsMsg_Destroy(msg);
    done(Error("append failed: connection closed"));
    return;
  }
  if (Status sent = Publish(msg); !sent) Finish(msg, sent.error());
}

void JetStreamLog::State::Finish(natsMsg* msg, Result<int64_t> outcome) {
  Pending p;
  {
    std::lock_guard lock(mu);
    auto it = pending.find(msg);
    if (it != pending.end()) {
      p = std::move(it->second);
      pending.erase(it);
    }
  }
  N().natsMsg_Destroy(msg);
  if (p.done) p.done(std::move(outcome));
}

void JetStreamLog::State::OnAck(natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae) {
  if (!pae) {
    Finish(msg, static_cast<int64_t>(pa->Sequence) - 1);
    return;
  }
  bool retry = false;
  if (Retryable(pae->Err, pae->ErrCode)) {
    std::lock_guard lock(mu);
    auto it = pending.find(msg);
    retry = !closed && it != pending.end() && Clock::now() < it->second.deadline;
  }
  if (retry) {
    // Sent again shortly by the retry thread: the same message under the same
    // id, which the stream stores once whichever try arrives.
    std::lock_guard lock(mu);
    retries.emplace_back(Clock::now() + std::chrono::milliseconds(100), msg);
    retry_wake.notify_one();
    return;
  }
  std::string text = pae->ErrText ? pae->ErrText : N().natsStatus_GetText(pae->Err);
  Finish(msg, Error("append failed: " + text));
}

Result<natsMsg*> JetStreamLog::State::LastBySubject(const std::string& subject) {
  natsMsg* msg = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s =
      N().js_GetLastMsg(&msg, js, objects_stream.c_str(), subject.c_str(), nullptr, &jerr);
  if (s == NATS_NOT_FOUND) return static_cast<natsMsg*>(nullptr);
  if (s != NATS_OK) return Fail("object read failed", s, jerr);
  return msg;
}

Result<std::unique_ptr<JetStreamLog>> JetStreamLog::Open(const JetStreamOptions& options) {
  if (!ValidStreamName(options.stream)) {
    return Errorf("invalid stream name \"{}\": use letters, digits, - and _", options.stream);
  }
  Result<const NatsApi*> api = LoadNats();
  if (!api) return api.error();
  nats_api = *api;
  auto st = std::make_shared<State>();
  st->options = options;
  st->posts_subject = options.stream + ".posts";
  st->objects_stream = options.stream + "-objects";
  unsigned char rnd[8];
  if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
    return Error("no random bytes for message ids");
  }
  for (unsigned char c : rnd) st->msg_id_prefix += fmt::format("{:02x}", c);
  // Connecting and finding or creating both streams share one time-out.
  const auto until = Clock::now() + options.timeout;
  if (Status s = st->Connect(until); !s) return s.error();

  // Unset: three replicas, unless the cluster cannot place them (see EnsureStream).
  st->replicas = options.replicas > 0 ? options.replicas : 3;
  jsStreamInfo* posts = nullptr;
  const int64_t max_posts = options.max_posts > 0 ? options.max_posts : 1;
  if (Status s = st->EnsureStream(options.stream.c_str(), st->posts_subject.c_str(), max_posts, -1,
                                  until, &posts);
      !s) {
    return s.error();
  }
  st->epoch_ns = posts->Created;
  st->replicas = posts->Config->Replicas;
  st->max_posts = posts->Config->MaxMsgs;
  N().jsStreamInfo_Destroy(posts);

  jsStreamInfo* objects = nullptr;
  const std::string objects_subject = options.stream + ".obj.>";
  if (Status s =
          st->EnsureStream(st->objects_stream.c_str(), objects_subject.c_str(), -1,
                           options.object_bytes > 0 ? options.object_bytes : 1, until, &objects);
      !s) {
    return s.error();
  }
  N().jsStreamInfo_Destroy(objects);
  st->retrier = std::thread([raw = st.get()] { raw->RetryLoop(); });
  return std::unique_ptr<JetStreamLog>(new JetStreamLog(std::move(st)));
}

JetStreamLog::~JetStreamLog() = default;

int64_t JetStreamLog::EpochNs() const { return state_->epoch_ns; }
int64_t JetStreamLog::Replicas() const { return state_->replicas; }
int64_t JetStreamLog::MaxPosts() const { return state_->max_posts; }

void JetStreamLog::Append(std::string wire, AppendDone done) {
  state_->Send(state_->posts_subject, wire, 0, std::move(done));
}

Result<int64_t> JetStreamLog::AppendBlocking(std::string wire) {
  std::promise<Result<int64_t>> promise;
  auto reply = promise.get_future();
  Append(std::move(wire), [&promise](Result<int64_t> r) { promise.set_value(std::move(r)); });
  return reply.get();
}

Result<LogBounds> JetStreamLog::Bounds() {
  jsStreamInfo* info = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s =
      N().js_GetStreamInfo(&info, state_->js, state_->options.stream.c_str(), nullptr, &jerr);
  if (s != NATS_OK) return Fail("stream " + state_->options.stream, s, jerr);
  LogBounds b;
  b.next = static_cast<int64_t>(info->State.LastSeq);
  b.first = info->State.Msgs == 0 ? b.next : static_cast<int64_t>(info->State.FirstSeq) - 1;
  N().jsStreamInfo_Destroy(info);
  return b;
}

Status JetStreamLog::Follow(int64_t from, std::function<void(StreamedPost)> deliver) {
  State& st = *state_;
  if (st.follow) return Error("already following");
  st.deliver = std::move(deliver);
  jsSubOptions so;
  N().jsSubOptions_Init(&so);
  so.Stream = st.options.stream.c_str();
  so.Ordered = true;
  if (from > 0) {
    so.Config.DeliverPolicy = js_DeliverByStartSequence;
    so.Config.OptStartSeq = static_cast<uint64_t>(from) + 1;
  } else {
    so.Config.DeliverPolicy = js_DeliverAll;
  }
  auto on_msg = [](natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    State& st = *static_cast<State*>(closure);
    jsMsgMetaData* meta = nullptr;
    if (N().natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
      StreamedPost p;
      p.idx = static_cast<int64_t>(meta->Sequence.Stream) - 1;
      p.time_ns = meta->Timestamp;
      p.wire.assign(N().natsMsg_GetData(msg), static_cast<size_t>(N().natsMsg_GetDataLength(msg)));
      N().jsMsgMetaData_Destroy(meta);
      st.deliver(std::move(p));
    }
    N().natsMsg_Destroy(msg);
  };
  // A cluster that lost a node answers nothing while it elects a new leader:
  // try again until the time-out.
  const auto until = Clock::now() + st.options.timeout;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s;
  while ((s = N().js_Subscribe(&st.follow, st.js, st.posts_subject.c_str(), on_msg, &st, nullptr,
                               &so, &jerr)) != NATS_OK &&
         Clock::now() < until) {
    st.follow = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (s != NATS_OK) {
    st.follow = nullptr;
    return Fail("cannot follow stream " + st.options.stream, s, jerr);
  }
  return {};
}

Status JetStreamLog::PutObject(std::string_view id, std::string_view bytes) {
  std::promise<Status> promise;
  auto stored = promise.get_future();
  PutObjectAsync(std::string(id), std::make_shared<const std::string>(bytes),
                 [&promise](Status s) { promise.set_value(std::move(s)); });
  return stored.get();
}

void JetStreamLog::PutObjectAsync(std::string id, std::shared_ptr<const std::string> bytes,
                                  Stored done) {
  State& st = *state_;
  if (!ValidToken(id)) {
    done(Errorf("invalid object id \"{}\"", id));
    return;
  }
  const size_t chunk = static_cast<size_t>(st.chunk_bytes);
  const size_t chunks = bytes->empty() ? 1 : (bytes->size() + chunk - 1) / chunk;
  std::string_view all(*bytes);
  auto subject = [&st, id](size_t k) {
    return fmt::format("{}.obj.{}.{}", st.options.stream, id, k);
  };
  // Chunk 0 last, once every other chunk is stored: a reader that finds it
  // finds the whole object.
  auto last = [state = state_, subject0 = subject(0), bytes, chunks, chunk,
               done = std::move(done)](Result<int64_t> r) mutable {
    if (!r) {
      done(Error("object write failed: " + r.error().message()));
      return;
    }
    state->Send(subject0, std::string_view(*bytes).substr(0, chunk), static_cast<int64_t>(chunks),
                [bytes, done = std::move(done)](Result<int64_t> r) {
                  if (!r) {
                    done(Error("object write failed: " + r.error().message()));
                  } else {
                    done(Status());
                  }
                });
  };
  if (chunks == 1) {
    last(int64_t{0});
    return;
  }
  // Counts the other chunks' acknowledgements; the first failure wins.
  struct Join {
    std::mutex mu;
    size_t left = 0;
    std::optional<Error> failed;
    std::function<void(Result<int64_t>)> then;
  };
  auto join = std::make_shared<Join>();
  join->left = chunks - 1;
  join->then = std::move(last);
  for (size_t k = 1; k < chunks; ++k) {
    st.Send(subject(k), all.substr(k * chunk, chunk), 0, [join, bytes](Result<int64_t> r) {
      std::unique_lock lock(join->mu);
      if (!r && !join->failed) join->failed = r.error();
      if (--join->left > 0) return;
      lock.unlock();
      if (join->failed) {
        join->then(*join->failed);
      } else {
        join->then(int64_t{0});
      }
    });
  }
}

Result<std::optional<std::string>> JetStreamLog::GetObject(std::string_view id) {
  State& st = *state_;
  if (!ValidToken(id)) return std::optional<std::string>();
  const std::string base = fmt::format("{}.obj.{}.", st.options.stream, id);
  auto head = st.LastBySubject(base + "0");
  if (!head) return head.error();
  if (!*head) return std::optional<std::string>();
  const char* count_text = nullptr;
  int64_t chunks = 1;
  if (N().natsMsgHeader_Get(*head, "Vesk-Chunks", &count_text) == NATS_OK && count_text) {
    chunks = std::strtoll(count_text, nullptr, 10);
  }
  std::string out(N().natsMsg_GetData(*head),
                  static_cast<size_t>(N().natsMsg_GetDataLength(*head)));
  N().natsMsg_Destroy(*head);
  for (int64_t k = 1; k < chunks; ++k) {
    auto part = st.LastBySubject(base + std::to_string(k));
    if (!part) return part.error();
    if (!*part) return std::optional<std::string>();  // older chunks already discarded
    out.append(N().natsMsg_GetData(*part), static_cast<size_t>(N().natsMsg_GetDataLength(*part)));
    N().natsMsg_Destroy(*part);
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace vesk::cluster
