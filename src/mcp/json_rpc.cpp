/*
 * Turns one JSON text into a classified Message, and builds the three kinds of reply text MCP
 * sends. ParseMessage checks in a fixed order: JSON syntax, then batch or non-object, then the
 * jsonrpc version, then the id's type, then method or result/error. It returns at the first
 * failure as a kInvalid message carrying the code and text to answer with. The other three
 * functions each assemble a fresh "2.0" object and serialize it.
 */
#include "mcp/json_rpc.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace vesk::mcp {
namespace json = boost::json;
namespace {

// Only strings and integers count as ids. A double, boolean, null, array or object is not kept, so
// the error reply for such a message carries a null id.
bool UsableId(const json::value& id) { return id.is_string() || id.is_int64() || id.is_uint64(); }

Message Invalid(int code, std::string text, json::value id = nullptr) {
  Message m;
  m.error_code = code;
  m.error_text = std::move(text);
  m.id = std::move(id);
  return m;
}

}  // namespace

Message ParseMessage(std::string_view text) {
  json::parse_options options;
  options.max_depth = 64;
  boost::system::error_code ec;
  // Passing an error_code makes a syntax error, a truncated body or nesting past max_depth come
  // back in ec instead of as an exception.
  json::value v = json::parse(text, ec, json::storage_ptr(), options);
  if (ec) return Invalid(kParseError, "parse error: " + ec.message());
  if (v.is_array()) return Invalid(kInvalidRequest, "invalid request: batches are not supported");
  if (!v.is_object()) return Invalid(kInvalidRequest, "invalid request: not a JSON-RPC message");
  json::object& o = v.as_object();
  json::value id = nullptr;
  bool has_id = false;
  // An id that is present but unusable is remembered through has_id, so that it is refused only
  // after the version check; the version error still carries whatever id was usable.
  if (const json::value* i = o.if_contains("id")) {
    has_id = true;
    if (UsableId(*i)) id = *i;
  }
  const json::value* version = o.if_contains("jsonrpc");
  if (!version || !version->is_string() || version->as_string() != "2.0") {
    return Invalid(kInvalidRequest, "invalid request: jsonrpc must be \"2.0\"", id);
  }
  // At this point, has_id with a null id means the id was present but of an unusable type, an
  // explicit null included. This error reports id null.
  if (has_id && id.is_null()) {
    return Invalid(kInvalidRequest, "invalid request: id must be a string or an integer");
  }
  Message m;
  m.id = id;
  // A method makes a request or a notification, even when result or error fields are also present.
  // An absent params is accepted; a present one must be an object.
  if (const json::value* method = o.if_contains("method")) {
    if (!method->is_string()) {
      return Invalid(kInvalidRequest, "invalid request: method must be a string", id);
    }
    if (const json::value* p = o.if_contains("params"); p && !p->is_object()) {
      return Invalid(kInvalidRequest, "invalid request: params must be an object", id);
    }
    m.method = std::string(method->as_string());
    m.kind = has_id ? MessageKind::kRequest : MessageKind::kNotification;
  } else if (has_id && (o.contains("result") || o.contains("error"))) {
    m.kind = MessageKind::kResponse;
  } else {
    return Invalid(kInvalidRequest, "invalid request: no method", id);
  }
  // The whole object is moved into the message, so callers read params or result from m.object.
  m.object = std::move(o);
  return m;
}

std::string ResultText(const json::value& id, json::value result) {
  json::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["result"] = std::move(result);
  return json::serialize(o);
}

std::string ErrorText(const json::value& id, int code, std::string_view message,
                      const json::value* data) {
  json::object error;
  error["code"] = code;
  error["message"] = message;
  if (data) error["data"] = *data;
  json::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["error"] = std::move(error);
  return json::serialize(o);
}

std::string NotificationText(std::string_view method, json::object params) {
  json::object o;
  o["jsonrpc"] = "2.0";
  o["method"] = method;
  o["params"] = std::move(params);
  return json::serialize(o);
}

}  // namespace vesk::mcp
