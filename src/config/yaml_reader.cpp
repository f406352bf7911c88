// The one place where yaml-cpp is used: it parses the text into nodes, and we
// type the scalars ourselves (yaml-cpp leaves typing to its caller; Tag() is
// "?" for a plain scalar and "!" for a quoted or block one).
#include "config/yaml_reader.h"

#include <yaml-cpp/yaml.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "config/key_case.h"
#include "config/yaml_scalar.h"

namespace vesk::config {
namespace {

constexpr int kMaxNodes = 100000;
constexpr int kMaxDepth = 200;

const char* const kTagPrefix = "tag:yaml.org,2002:";

class Converter {
 public:
  Status Top(const YAML::Node& node, Value::Map& out) {
    if (node.Type() == YAML::NodeType::Null) return Ok();
    if (node.Type() == YAML::NodeType::Scalar && node.Tag() == "?" &&
        ResolvePlainScalar(node.Scalar()).kind == Value::Kind::kNull)
      return Ok();
    if (node.Type() != YAML::NodeType::Map) return Error("top level is not a mapping");
    return Mapping(node, 1, /*split_dots=*/true, out);
  }

 private:
  Status Count(int depth) {
    if (++nodes_ > kMaxNodes) return Error("too many nodes");
    if (depth > kMaxDepth) return Error("nested too deeply");
    return Ok();
  }

  // The value of a scalar node, typed by its tag.
  Result<Value> Scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string& text = node.Scalar();
    if (tag == "?") return ResolvePlainScalar(text);
    if (tag.rfind(kTagPrefix, 0) != 0) return Value::String(text);  // "!" or a local tag
    std::string_view name = std::string_view(tag).substr(std::string_view(kTagPrefix).size());
    Value out;
    if (name == "str") return Value::String(text);
    if (name == "null") return Value::Null();
    if (name == "binary") {
      std::string bytes;
      size_t bad = 0;
      if (!vesk::text::DecodeBase64(text, bytes, bad, vesk::text::Base64Skip::kBlanksAndLineBreaks))
        return Errorf("cannot read !!binary value: invalid base64");
      return Value::String(std::move(bytes));
    }
    if (name == "int") {
      if (ResolveIntScalar(text, out)) return out;
      return Errorf("cannot read {:?} as !!int", text);
    }
    if (name == "float") {
      out = ResolvePlainScalar(text);
      if (out.kind == Value::Kind::kInt) return Value::Float(static_cast<double>(out.i));
      if (out.kind == Value::Kind::kUint64) return Value::Float(static_cast<double>(out.u));
      if (out.kind == Value::Kind::kFloat) return out;
      return Errorf("cannot read {:?} as !!float", text);
    }
    if (name == "bool") {
      out = ResolvePlainScalar(text);
      if (out.kind == Value::Kind::kBool) return out;
      return Errorf("cannot read {:?} as !!bool", text);
    }
    return Value::String(text);
  }

  Result<std::string> Key(const YAML::Node& node) {
    if (node.Type() == YAML::NodeType::Null) return std::string();
    if (node.Type() != YAML::NodeType::Scalar) return Error("a mapping key is not a scalar");
    Result<Value> v = Scalar(node);
    if (!v) return v.error();
    // A key is a name: a typed key (8080, true) keeps the text it was written with.
    return LowerKey(v->kind == Value::Kind::kString ? v->s : node.Scalar());
  }

  Result<Value> Node(const YAML::Node& node, int depth) {
    if (Status s = Count(depth); !s) return s.error();
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        return Scalar(node);
      case YAML::NodeType::Sequence: {
        Value::List list;
        for (const YAML::Node& item : node) {
          Result<Value> v = Node(item, depth + 1);
          if (!v) return v.error();
          list.push_back(std::move(*v));
        }
        return Value::OfList(std::move(list));
      }
      case YAML::NodeType::Map: {
        Value::Map map;
        if (Status s = Mapping(node, depth + 1, /*split_dots=*/false, map); !s) return s.error();
        return Value::OfMap(std::move(map));
      }
      default:
        return Value::Null();
    }
  }

  // Sections (split_dots) nest at the dots of their keys; mappings inside
  // lists are plain data and keep their keys whole.
  Status Mapping(const YAML::Node& node, int depth, bool split_dots, Value::Map& out) {
    std::set<std::string> seen;
    std::map<std::string, std::string> folded;  // lower-cased key -> key as written
    for (YAML::const_iterator it = node.begin(); it != node.end(); ++it) {
      if (Status s = Count(depth); !s) return s;
      Result<std::string> key = Key(it->first);
      if (!key) return key.error();
      std::string raw = it->first.Type() == YAML::NodeType::Scalar ? it->first.Scalar() : "";
      if (!seen.insert(raw).second) return Errorf("mapping key {:?} already defined", raw);
      // Keys are read lower-cased: two that differ only in case would become
      // one, and a save would drop the other.
      if (auto [at, fresh] = folded.emplace(*key, raw); !fresh)
        return Errorf("mapping keys {:?} and {:?} differ only in case", at->second, raw);
      // A section's key is a dotted name: an empty one, or an empty part
      // ("a..b", ".x"), would make keys that no dotted key can address.
      if (split_dots && (key->empty() || key->front() == '.' || key->back() == '.' ||
                         key->find("..") != std::string::npos))
        return Errorf("invalid key {:?}: a key is a dotted name without empty parts", raw);
      Value value;
      if (it->second.Type() == YAML::NodeType::Map && split_dots) {
        value = Value::OfMap({});
        if (Status s = Mapping(it->second, depth + 1, true, value.map); !s) return s;
      } else {
        Result<Value> v = Node(it->second, depth + 1);
        if (!v) return v.error();
        value = std::move(*v);
      }
      if (value.kind == Value::Kind::kNull) continue;
      Put(out, *key, std::move(value), split_dots);
    }
    return Ok();
  }

  static void Merge(Value& into, Value&& from) {
    if (into.IsMap() && from.IsMap()) {
      for (auto& [k, v] : from.map) {
        auto it = into.map.find(k);
        if (it == into.map.end())
          into.map.emplace(k, std::move(v));
        else
          Merge(it->second, std::move(v));
      }
      return;
    }
    into = std::move(from);
  }

  static void Put(Value::Map& out, const std::string& key, Value&& value, bool split_dots) {
    if (split_dots) {
      size_t dot = key.find('.');
      if (dot != std::string::npos) {
        Value section = Value::OfMap({});
        Put(section.map, key.substr(dot + 1), std::move(value), true);
        value = std::move(section);
        return Put(out, key.substr(0, dot), std::move(value), false);
      }
    }
    auto it = out.find(key);
    if (it == out.end())
      out.emplace(key, std::move(value));
    else
      Merge(it->second, std::move(value));
  }

  int nodes_ = 0;
};

}  // namespace

Result<Value::Map> ParseSettingsYaml(std::string_view text) {
  Value::Map out;
  try {
    // A save writes one document: a second one would be lost without a word.
    std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
    if (docs.size() > 1) return Error("the file holds more than one YAML document");
    Converter c;
    if (Status s = c.Top(docs.empty() ? YAML::Node() : docs[0], out); !s) return s.error();
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
  return out;
}

}  // namespace vesk::config
