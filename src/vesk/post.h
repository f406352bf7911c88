// The post interface: how agents, filters and commands handle a post.
// The record vornax::Post is its one implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk {

// A payload: read-only bytes shared by every copy (a post, its copies and the
// callers of its accessors hold the same bytes; nothing is copied when they
// are handed on). Like std::optional, it remembers whether it was ever given a
// value: absent and present-but-empty differ only on the wire (null versus "").
// Safe to copy and read from several threads at once.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::nullopt_t) {}  // NOLINT: absent, as with std::optional
  Bytes(std::string bytes)  // NOLINT: takes the string's buffer, no copy
      : bytes_(bytes.empty() ? Empty() : std::make_shared<const std::string>(std::move(bytes))) {}
  Bytes(const char* text) : Bytes(std::string(text)) {}  // NOLINT
  explicit Bytes(std::shared_ptr<const std::string> shared) : bytes_(std::move(shared)) {}

  bool has_value() const { return bytes_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // Only for a present value.
  const std::string& operator*() const { return *bytes_; }
  const std::string* operator->() const { return bytes_.get(); }
  // A copy of the bytes, or `absent` when there are none.
  std::string value_or(std::string_view absent) const {
    return bytes_ ? *bytes_ : std::string(absent);
  }
  void reset() { bytes_.reset(); }
  // The shared bytes themselves (null when absent).
  const std::shared_ptr<const std::string>& shared() const { return bytes_; }

  // Equal when both are absent, or both present with the same bytes.
  friend bool operator==(const Bytes& a, const Bytes& b) {
    if (!a || !b) return !a && !b;
    return a.bytes_ == b.bytes_ || *a == *b;
  }

 private:
  // Every empty value shares one string: empty metadata is common in posts.
  static const std::shared_ptr<const std::string>& Empty() {
    static const auto* empty =
        new std::shared_ptr<const std::string>(std::make_shared<const std::string>());
    return *empty;
  }

  std::shared_ptr<const std::string> bytes_;
};

// A list that remembers whether it was ever given a value: std::nullopt is
// absent, an empty value is present and empty.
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
