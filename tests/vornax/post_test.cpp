/*
 * Tests that a Post fetches its metadata and data lazily: a payload decoded from the wire holds a
 * locator, and the first accessor call requests that URL from a scripted HTTP server, keeps the
 * reply body in the field and sets the matching retrieved flag. A failed fetch leaves the locator
 * in place and is retried on the next call. Values stored through setters count as already
 * retrieved and are never fetched. Bytes comparison, copying and setters that store absent values
 * are covered too.
 */
#include "vornax/post.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_server.h"
#include "vornax/codec.h"

namespace vesk::vornax {
namespace {

using testing::Reply;
using testing::ScriptedReply;
using testing::ScriptedRequest;
using testing::ScriptedServer;

// A post as it comes from the wire, its payloads holding the given locators.
void FromWire(Post& p, const std::string& metadata, const std::string& data) {
  // The fields are assigned directly, marshalled, cleared and then decoded, so the locators reach
  // the post only through UnmarshalPost and both retrieved flags are left as decoding leaves them.
  p.Metadata_ = metadata;
  p.Data_ = data;
  std::string json = MarshalCompact(p);
  p.Metadata_.reset();
  p.Data_.reset();
  ASSERT_TRUE(UnmarshalPost(json, p));
}

class PostPayloadTest : public ::testing::Test {
 protected:
  PostPayloadTest()
      : server_([this](const ScriptedRequest& r) -> ScriptedReply {
          // The handler runs on server threads, so every request is counted under mu_ before the
          // reply is chosen.
          std::lock_guard lock(mu_);
          ++hits_[r.target];
          if (r.target == "/obj/meta") return Reply(200, "the metadata");
          // The explicit length keeps the embedded NUL, so the test can check that binary bodies
          // survive intact.
          if (r.target == "/obj/data") return Reply(200, std::string("the\0data", 8));
          if (r.target == "/obj/gone") return Reply(404, "");
          if (r.target == "/obj/broken") return Reply(500, "internal error\n");
          if (r.target == "/obj/slow") {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return Reply(200, "slow bytes");
          }
          // Only the first request to this path gets the broken reply, which the client reports as
          // "read: end of stream"; later requests succeed.
          if (r.target == "/obj/flaky" && hits_[r.target] == 1) return {"", true};
          if (r.target == "/obj/flaky") return Reply(200, "second time lucky");
          return Reply(404, "404 page not found\n");
        }) {}

  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

  std::mutex mu_;
  std::map<std::string, int> hits_;
  // Declared last so it is destroyed first, which stops the handler before mu_ and hits_ go away.
  ScriptedServer server_;
};

// Three rounds on both accessors with a single hit per path show that only the first call fetches.
TEST_F(PostPayloadTest, FetchesOnceThenKeepsThePayload) {
  Post p;
  FromWire(p, server_.Url("/obj/meta"), server_.Url("/obj/data"));
  for (int i = 0; i < 3; ++i) {
    auto m = p.Metadata();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m, Bytes("the metadata"));
    auto d = p.Data();
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, Bytes(std::string("the\0data", 8)));
  }
  EXPECT_EQ(Hits("/obj/meta"), 1);
  EXPECT_EQ(Hits("/obj/data"), 1);
  EXPECT_TRUE(p.metadata_retrieved);
  EXPECT_TRUE(p.data_retrieved);
  // The field now holds the fetched bytes in place of the locator.
  EXPECT_EQ(p.Data_, Bytes(std::string("the\0data", 8)));
}

// Pointer identity of shared() shows that repeated calls, a copied post and the field itself all
// refer to one buffer.
TEST_F(PostPayloadTest, FetchedBytesAreSharedNotCopied) {
  auto p = std::make_unique<Post>();
  FromWire(*p, "", server_.Url("/obj/data"));
  Result<Bytes> first = p->Data();
  ASSERT_TRUE(first) << first.error().message();
  Result<Bytes> again = p->Data();
  Post copy(*p);
  Result<Bytes> of_copy = copy.Data();
  const std::string* bytes = first->shared().get();
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(again->shared().get(), bytes);
  EXPECT_EQ(of_copy->shared().get(), bytes);
  EXPECT_EQ(p->Data_.shared().get(), bytes);
  // The bytes are still readable after the post is destroyed, so a Bytes value keeps its buffer
  // alive.
  p.reset();  // the bytes outlive the record that fetched them
  EXPECT_EQ(**first, std::string("the\0data", 8));
  EXPECT_EQ(Hits("/obj/data"), 1);
}

// The HTTP status is ignored: the reply body becomes the payload even for 404 and 500, and the
// result is cached like any other.
TEST_F(PostPayloadTest, AnyReplyBodyIsThePayload) {
  struct Case {
    const char* path;
    std::string payload;
  };
  const Case cases[] = {
      {"/obj/gone", ""},  // 404 with no body: empty bytes, no error
      {"/obj/broken", "internal error\n"},
      {"/obj/unknown", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Post p;
    FromWire(p, "", server_.Url(c.path));
    for (int i = 0; i < 2; ++i) {
      auto d = p.Data();
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(*d, Bytes(c.payload)) << c.path;
    }
    EXPECT_EQ(Hits(c.path), 1) << c.path;
  }
}

// The error names the URL, the locator stays in Data_ and the flag stays false, so the second call
// fetches again, giving two hits.
TEST_F(PostPayloadTest, FailedFetchLeavesTheRecordAndTriesAgain) {
  Post p;
  std::string url = server_.Url("/obj/flaky");
  FromWire(p, "", url);
  auto d = p.Data();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "get \"" + url + "\": read: end of stream");
  EXPECT_EQ(p.Data_, Bytes(url));
  EXPECT_FALSE(p.data_retrieved);
  d = p.Data();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, Bytes("second time lucky"));
  EXPECT_EQ(Hits("/obj/flaky"), 2);
}

// A value that is not an http URL fails on every call with the same error and is neither replaced
// nor marked retrieved.
TEST_F(PostPayloadTest, PayloadThatIsNoUrlFailsEveryTime) {
  struct Case {
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {"inline bytes", "get \"inline bytes\": not a valid url"},
      {"ftp://host/obj/1", "get \"ftp://host/obj/1\": unsupported protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    Post p;
    FromWire(p, c.payload, "");
    for (int i = 0; i < 2; ++i) {
      auto m = p.Metadata();
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c.error);
      EXPECT_EQ(p.Metadata_, Bytes(c.payload));
      EXPECT_FALSE(p.metadata_retrieved);
    }
  }
}

// Setters mark the field as retrieved, so even a URL is returned as stored without any request. A
// default post returns absent bytes from both accessors.
TEST_F(PostPayloadTest, LocallySetBytesAreNeverFetched) {
  Post p;
  p.SetData(server_.Url("/obj/data"));
  p.SetMetadata(std::string());
  EXPECT_EQ(*p.Data(), Bytes(server_.Url("/obj/data")));
  EXPECT_EQ(*p.Metadata(), Bytes(""));
  EXPECT_EQ(server_.requests(), 0);

  Post absent;
  EXPECT_EQ(*absent.Data(), Bytes());
  EXPECT_EQ(*absent.Metadata(), Bytes());
}

// The 30 ms delay on this path lets the eight concurrent calls overlap, yet only one request
// reaches the server.
TEST_F(PostPayloadTest, ThreadsSharingARecordFetchOnce) {
  Post p;
  FromWire(p, "", server_.Url("/obj/slow"));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto d = p.Data();
      if (d && *d == Bytes("slow bytes")) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 8);
  EXPECT_EQ(Hits("/obj/slow"), 1);
}

// Absent and empty bytes differ, and the comparison is checked in both orders. value_or gives
// absent values something to print.
TEST(BytesTest, AbsentEmptyAndPresentCompareAsOptionalsDo) {
  struct Case {
    Bytes a, b;
    bool equal;
  };
  const Case cases[] = {
      {Bytes(), std::nullopt, true},
      {Bytes(), Bytes(""), false},
      {Bytes(""), Bytes(std::string()), true},
      {Bytes("x"), Bytes("x"), true},
      {Bytes("x"), Bytes("y"), false},
      {Bytes(std::string("a\0b", 3)), Bytes(std::string("a\0c", 3)), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.value_or("(absent)") << " " << c.b.value_or("(absent)");
    EXPECT_EQ(c.b == c.a, c.equal);
  }
  Bytes set("kept");
  set.reset();
  EXPECT_FALSE(set.has_value());
  EXPECT_EQ(set.value_or("none"), "none");
}

// The copy keeps data_retrieved set by SetData and metadata_retrieved unset for the directly
// assigned locator. Its address is never requested because Metadata() is not called.
TEST(PostTest, CopyKeepsFieldsAndFlags) {
  Post p;
  p.Index_ = 9;
  p.Timestamp_ = 2.5f;
  p.SetSource("s");
  p.SetEncryption("aes-gcm");
  p.SetReplyingTo(std::vector<uint32_t>{1});
  p.SetTags(std::vector<std::string>{"t"});
  p.SetData(std::string("d"));
  p.Metadata_ = "http://127.0.0.1:1/obj/x";
  Post copy(p);
  EXPECT_EQ(MarshalCompact(copy), MarshalCompact(p));
  EXPECT_TRUE(copy.data_retrieved);
  EXPECT_FALSE(copy.metadata_retrieved);
  EXPECT_EQ(copy.Index(), 9u);
  EXPECT_EQ(copy.Timestamp(), 2.5f);
}

// Setting nullopt stores an absent value, which marshals as null. SetData(nullopt) still marks
// data as retrieved.
TEST(PostTest, SettersStoreAbsentToo) {
  Post p;
  p.SetTags(std::vector<std::string>{"a"});
  p.SetTags(std::nullopt);
  p.SetReplyingTo(std::nullopt);
  p.SetData(std::nullopt);
  EXPECT_FALSE(p.Tags().has_value());
  EXPECT_FALSE(p.ReplyingTo().has_value());
  EXPECT_TRUE(p.data_retrieved);
  EXPECT_NE(MarshalCompact(p).find(R"("data":null,"tags":null)"), std::string::npos);
}

}  // namespace
}  // namespace vesk::vornax
