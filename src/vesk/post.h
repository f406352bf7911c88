// The post interface: how agents, filters and commands handle a post.
// The record vornax::Post is its one implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vesk {

// A byte string or list that remembers whether it was ever given a value:
// std::nullopt is absent, an empty value is present and empty. The two differ
// only on the wire (null versus "" or []).
using Bytes = std::optional<std::string>;
using IndexList = std::optional<std::vector<uint32_t>>;
using TagList = std::optional<std::vector<std::string>>;

class Post {
 public:
  virtual ~Post() = default;

  // The payloads, fetched through their locator on first use (see vornax::Post).
  virtual Result<Bytes> Data() = 0;
  virtual const std::string& Encryption() const = 0;
  virtual uint32_t Index() const = 0;
  virtual Result<Bytes> Metadata() = 0;
  virtual const IndexList& ReplyingTo() const = 0;
  virtual void SetData(Bytes data) = 0;
  virtual void SetEncryption(std::string label) = 0;
  virtual void SetMetadata(Bytes metadata) = 0;
  virtual void SetReplyingTo(IndexList replies) = 0;
  virtual void SetSource(std::string source) = 0;
  virtual void SetTags(TagList tags) = 0;
  virtual const std::string& Source() const = 0;
  virtual const TagList& Tags() const = 0;
  virtual float Timestamp() const = 0;
};

using PostPtr = std::shared_ptr<Post>;

}  // namespace vesk
