// `vesk mcp`'s transport in this process: lines in through one pipe, answers
// out through another, against a blackboard in this process.
#include "mcp/stdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>
#include <string>
#include <thread>

#include "support/blackboard_server.h"
#include "support/http_client.h"

namespace vesk::mcp {
namespace {

namespace json = boost::json;

// Feeds `input` to ServeStdio and gives every line it wrote.
std::vector<std::string> Serve(const std::string& addr, const std::string& input,
                               std::shared_ptr<const config::Config> settings = nullptr) {
  // `in` carries the test's input into ServeStdio, and `out` carries ServeStdio's output back to
  // the test.
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  // The writer runs on its own thread because a pipe's buffer is bounded, and the input is over
  // 10000 bytes. Writing it all before ServeStdio reads could block. Closing the write end
  // afterwards gives the reading side end-of-input.
  std::thread writer([fd = in[1], input] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  });
  std::string got;
  // The reader drains the output for the same reason: if nobody reads, ServeStdio's own writes
  // could block once the pipe fills.
  std::thread reader([fd = out[0], &got] {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  Status served = ServeStdio(in[0], out[1], addr, config::FixedConfig(std::move(settings)));
  EXPECT_TRUE(served) << served.error().message();
  // Closed only after ServeStdio returns, so the reader sees end-of-file and its join can finish.
  // Closing later than the joins would hang them.
  close(out[1]);
  writer.join();
  reader.join();
  close(in[0]);
  close(out[0]);
  std::vector<std::string> lines;
  // Splits the output on '\n' and drops each newline, so each JSON line becomes one entry.
  for (size_t at = 0; at < got.size();) {
    size_t nl = got.find('\n', at);
    lines.push_back(got.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

TEST(McpStdioTest, EveryLineGetsItsAnswerOrError) {
  testing::InProcessBlackboard bb;
  auto settings = std::make_shared<config::Config>();
  // A 4096-byte limit, so the line with 10000 leading spaces is too long.
  settings->McpMaxRequestBytes = 4096;
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"pipe","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"pi)"
      "\n"
      R"([{"jsonrpc":"2.0","id":4,"method":"ping"}])"
      "\n" +
      std::string(10000, ' ') + R"({"jsonrpc":"2.0","id":5,"method":"ping"})" +
      "\n"
      "\r\n"
      R"({"jsonrpc":"2.0","id":6,"method":"ping"})"
      "\r\n"
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"post","arguments":{"text":"hi","tags":["x"]}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"status"}})";
  // The input yields 8 answers: ids 1, 2, 6, 7 and 8, plus three errors with a null id. The
  // notification, the blank "\r\n" line and the too-long id 5 get none. Id 6 is still read despite
  // its "\r\n" ending, and id 8 despite having no final newline.
  std::vector<std::string> lines = Serve(bb.Addr(), input, settings);
  // By id (null for the errors of messages without a usable one); answers
  // of different requests may come in any order.
  std::multimap<std::string, json::object> by_id;
  for (const std::string& l : lines) {
    json::object o = json::parse(l).as_object();
    EXPECT_EQ(o.at("jsonrpc"), "2.0");
    // Ids are keyed by their serialized form, so numeric 1 becomes "1" and a missing id becomes
    // "null". A multimap is used because three answers share "null".
    by_id.emplace(json::serialize(o.at("id")), o);
  }
  ASSERT_EQ(by_id.count("1"), 1u);
  EXPECT_EQ(by_id.find("1")->second.at("error").at("code"), -32600);  // not initialized
  EXPECT_EQ(by_id.find("2")->second.at("result").at("protocolVersion"), "2025-06-18");
  ASSERT_EQ(by_id.count("null"), 3u);  // truncated, batch, too long
  std::vector<int64_t> codes;
  for (auto [it, end] = by_id.equal_range("null"); it != end; ++it) {
    codes.push_back(it->second.at("error").at("code").as_int64());
  }
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int64_t>{-32700, -32600, -32600}));
  EXPECT_EQ(by_id.count("5"), 0u);  // skipped with its too long line
  EXPECT_EQ(by_id.find("6")->second.at("result"), json::object());
  json::object written = by_id.find("7")->second.at("result").at("structuredContent").as_object();
  EXPECT_EQ(written.at("source"), "pipe");
  EXPECT_EQ(written.at("index"), 0);
  EXPECT_EQ(lines.size(), 8u);
  // Only id 7 posted, so the board holds one entry, and its source is the clientInfo name "pipe".
  EXPECT_EQ(testing::Fetch(bb.port(), "GET", "/len").body, "1");
}

TEST(McpStdioTest, BlackboardOutOfReachIsAToolError) {
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"status"}})"
      "\n";
  // Nothing is expected to listen on port 1 of 127.0.0.1. Initialize is still answered, and the
  // status call expects "connection refused" inside a result with isError, not a JSON-RPC error.
  std::vector<std::string> lines = Serve("127.0.0.1:1", input);
  ASSERT_EQ(lines.size(), 2u);
  json::object status = json::parse(lines[1]).as_object();
  EXPECT_EQ(status.at("id"), 2);
  EXPECT_EQ(status.at("result").at("isError"), true);
  EXPECT_NE(json::serialize(status).find("connection refused"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace vesk::mcp
