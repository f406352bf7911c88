// A plain in-memory post for tests: fields only, no fetching.
#pragma once

#include <memory>
#include <string>

#include "vesk/post.h"

namespace vesk::testing {

class PlainPost final : public vesk::Post {
 public:
  Result<Bytes> Data() override { return data_; }
  const std::string& Encryption() const override { return encryption_; }
  uint32_t Index() const override { return index_; }
  Result<Bytes> Metadata() override { return metadata_; }
  const IndexList& ReplyingTo() const override { return replying_to_; }
  void SetData(Bytes d) override { data_ = std::move(d); }
  void SetEncryption(std::string e) override { encryption_ = std::move(e); }
  void SetMetadata(Bytes m) override { metadata_ = std::move(m); }
  void SetReplyingTo(IndexList r) override { replying_to_ = std::move(r); }
  void SetSource(std::string s) override { source_ = std::move(s); }
  void SetTags(TagList t) override { tags_ = std::move(t); }
  const std::string& Source() const override { return source_; }
  const TagList& Tags() const override { return tags_; }
  float Timestamp() const override { return 0; }

  uint32_t index_ = 0;

 private:
  std::string source_, encryption_;
  IndexList replying_to_;
  Bytes metadata_, data_;
  TagList tags_;
};

// A post with index `index` and the given tags (absent when `tags` is nullopt).
PostPtr MakePost(uint32_t index, TagList tags);

}  // namespace vesk::testing
