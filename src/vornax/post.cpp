/*
 * Holds one post's fields and turns payload locators into their bytes on first access, fetching
 * them with getObj. The mutex mu_ is shared by the copy constructor, the payload setters and
 * Retrieve.
 */
#include "vornax/post.h"

#include "vornax/http_client.h"

namespace vesk::vornax {

Post::Post(const Post& other) {
  // Only the source's lock is taken; the new record gets its own fresh mutex.
  std::lock_guard lock(other.mu_);
  Index_ = other.Index_;
  Source_ = other.Source_;
  Timestamp_ = other.Timestamp_;
  ReplyingTo_ = other.ReplyingTo_;
  Metadata_ = other.Metadata_;
  Data_ = other.Data_;
  Tags_ = other.Tags_;
  Encryption_ = other.Encryption_;
  metadata_retrieved = other.metadata_retrieved;
  data_retrieved = other.data_retrieved;
}

Result<Bytes> Post::Data() { return Retrieve(Data_, data_retrieved); }

Result<Bytes> Post::Metadata() { return Retrieve(Metadata_, metadata_retrieved); }

void Post::SetData(Bytes data) {
  std::lock_guard lock(mu_);
  Data_ = std::move(data);
  data_retrieved = true;
}

void Post::SetMetadata(Bytes metadata) {
  std::lock_guard lock(mu_);
  Metadata_ = std::move(metadata);
  metadata_retrieved = true;
}

Result<Bytes> Post::Retrieve(Bytes& field, bool& retrieved) {
  // Held across the fetch: one record may be in the hands of several
  // listeners, and the payload is to be fetched once.
  std::lock_guard lock(mu_);
  // An unset or empty field, or one already fetched or set, is returned without a request.
  if (!field || field->empty() || retrieved) return field;
  auto body = getObj(*field);
  if (!body) return body.error();
  // The body replaces the locator only on success, so a failed fetch leaves the locator for the
  // next call to try.
  field = std::move(*body);
  retrieved = true;
  return field;
}

Result<std::string> getObj(const std::string& url) {
  auto r = DefaultClient().Get(url);
  if (!r) return r.error();
  // A refusal's text is no payload.
  if (r->status == 401 || r->status == 403) {
    return Errorf(
        "get \"{}\": {}: the blackboard wants an access token that may read; set "
        "blackboard.token (or VESK_BLACKBOARD_TOKEN)",
        url, r->status);
  }
  return std::move(r->body);
}

}  // namespace vesk::vornax
