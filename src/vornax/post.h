// The post record: the one implementation of vesk::Post.
//
// Payload accessors (Data, Metadata): an absent or empty field is given as it
// is (absent or empty) without fetching; a field whose flag is set gives its
// bytes; otherwise the field is a locator (the text of a URL) and is fetched
// once with getObj: the body of whatever reply arrives, error statuses
// included, becomes the payload. A failed fetch gives the client's error and
// leaves the record as it was, so the next call fetches again.
// The accessors run under the record's own lock, so one record may be shared
// by several listeners. Everything else is for one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "vesk/post.h"

namespace vesk::vornax {

class Post final : public vesk::Post {
 public:
  Post() = default;
  Post(const Post& other);
  Post& operator=(const Post&) = delete;

  Result<Bytes> Data() override;
  const std::string& Encryption() const override { return Encryption_; }
  uint32_t Index() const override { return Index_; }
  Result<Bytes> Metadata() override;
  const IndexList& ReplyingTo() const override { return ReplyingTo_; }
  void SetData(Bytes data) override;
  void SetEncryption(std::string label) override { Encryption_ = std::move(label); }
  void SetMetadata(Bytes metadata) override;
  void SetReplyingTo(IndexList replies) override { ReplyingTo_ = std::move(replies); }
  void SetSource(std::string source) override { Source_ = std::move(source); }
  void SetTags(TagList tags) override { Tags_ = std::move(tags); }
  const std::string& Source() const override { return Source_; }
  const TagList& Tags() const override { return Tags_; }
  float Timestamp() const override { return Timestamp_; }

  // The fields, in wire order; the server sets Index_ and Timestamp_ directly.
  uint32_t Index_ = 0;
  std::string Source_;
  float Timestamp_ = 0;
  IndexList ReplyingTo_;
  Bytes Metadata_;
  Bytes Data_;
  TagList Tags_;
  std::string Encryption_;
  bool metadata_retrieved = false;
  bool data_retrieved = false;

 private:
  Result<Bytes> Retrieve(Bytes& field, bool& retrieved);
  // Guards the payload fields and flags in the accessors, the payload setters
  // and the copy constructor.
  mutable std::mutex mu_;
};

using PostRef = std::shared_ptr<Post>;

// Fetches one URL with the process-wide HTTP client and gives the body,
// whatever the status. Fails when the URL is unusable or the transfer fails.
Result<std::string> getObj(const std::string& url);

}  // namespace vesk::vornax
