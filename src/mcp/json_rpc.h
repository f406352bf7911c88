// JSON-RPC 2.0 messages as MCP carries them: one message per HTTP body or
// stdio line (batches are refused), read with Boost.JSON.
//
// Threads: plain functions, safe from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::mcp {

// The error codes of JSON-RPC and the one MCP adds.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kServerError = -32000;  // transport-level refusals (no session...)
inline constexpr int kResourceNotFound = -32002;

enum class MessageKind { kRequest, kNotification, kResponse, kInvalid };

struct Message {
  MessageKind kind = MessageKind::kInvalid;
  boost::json::object object;  // the whole message (requests, notifications, responses)
  boost::json::value id;       // requests: the id (string or number); else null
  std::string method;          // requests and notifications
  // kInvalid: the error to answer and its text.
  int error_code = 0;
  std::string error_text;
};

// Reads one message. Text that is no JSON gives kInvalid with kParseError;
// an array (a batch) or anything that is no well-formed request, notification
// or response gives kInvalid with kInvalidRequest (its id kept when it has a
// usable one). Nesting deeper than 64 levels counts as a parse error.
Message ParseMessage(std::string_view text);

// The serialized response to request `id`.
std::string ResultText(const boost::json::value& id, boost::json::value result);
std::string ErrorText(const boost::json::value& id, int code, std::string_view message,
                      const boost::json::value* data = nullptr);
// A notification without an id.
std::string NotificationText(std::string_view method, boost::json::object params);

}  // namespace vesk::mcp
