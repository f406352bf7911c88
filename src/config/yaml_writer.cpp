#include "config/yaml_writer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/float_format.h"
#include "base/text.h"
#include "config/yaml_scalar.h"

namespace vesk::config {
namespace {

constexpr int kIndent = 4;
constexpr size_t kMaxImplicitKey = 1000;

// ---- UTF-8 -----------------------------------------------------------------

// Decodes the code point at `i`, advancing `i`; returns -1 on invalid UTF-8
// (overlong forms, surrogates and values beyond U+10FFFF included).
long DecodeUtf8(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return -1;
  long cp = c & (0x3F >> (len - 1));
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  static const long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += static_cast<size_t>(len);
  return cp;
}

std::vector<long> CodePoints(std::string_view s) {
  std::vector<long> out;
  for (size_t i = 0; i < s.size();) {
    long cp = DecodeUtf8(s, i);
    if (cp < 0) {
      out.push_back(static_cast<unsigned char>(s[i]));
      ++i;
    } else {
      out.push_back(cp);
    }
  }
  return out;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (DecodeUtf8(s, i) < 0) return false;
  return true;
}

// Characters that may stand unescaped in a file: printable ones, tab and line
// feed handled by the caller. NEL, LS and PS are escaped too, so that no
// reader can take them for line breaks.
bool Printable(long cp) {
  if (cp == '\n') return true;
  if (cp >= 0x20 && cp <= 0x7E) return true;
  if (cp >= 0xA0 && cp <= 0xD7FF) return cp != 0x2028 && cp != 0x2029;
  if (cp >= 0xE000 && cp <= 0xFFFD) return cp != 0xFEFF;
  return cp >= 0x10000 && cp <= 0x10FFFF;
}

// ---- choosing how a text is written ----------------------------------------

enum class Style { kPlain, kSingle, kDouble, kLiteral, kBinary };

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// YAML 1.1 readers (still common among other tools) read these plain texts as
// booleans, sexagesimal numbers, dates or merge keys; they are quoted so that
// every reader sees a text.
bool SpecialForOtherReaders(std::string_view s) {
  if (OneOf(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off",
                "Off", "OFF", "<<"}))
    return true;
  // Sexagesimal: [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
  {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i < s.size() && IsDigit(s[i])) {
      while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
      int groups = 0;
      while (i < s.size() && s[i] == ':') {
        size_t start = ++i;
        while (i < s.size() && IsDigit(s[i]) && i - start < 2) ++i;
        size_t n = i - start;
        if (n == 0 || (n == 2 && s[start] > '5')) {
          groups = -1;
          break;
        }
        ++groups;
      }
      if (groups > 0 && i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
      }
      if (groups > 0 && i == s.size()) return true;
    }
  }
  // Dates and timestamps begin with YYYY-M-D.
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i != 4 || i >= s.size() || s[i] != '-') return false;
  size_t m = ++i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i - m < 1 || i - m > 2 || i >= s.size() || s[i] != '-') return false;
  size_t d = ++i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i - d < 1 || i - d > 2) return false;
  return i == s.size() || s[i] == 'T' || s[i] == 't' || s[i] == ' ' || s[i] == '\t';
}

struct Analysis {
  bool plain_allowed = true;
  bool single_allowed = true;
  bool literal_allowed = true;
  bool line_breaks = false;
};

Analysis Analyze(std::string_view s) {
  Analysis a;
  std::vector<long> cps = CodePoints(s);
  auto blank_at = [&](size_t k) {
    return k >= cps.size() || cps[k] == ' ' || cps[k] == '\t' || cps[k] == '\n';
  };
  if (s.rfind("---", 0) == 0 || s.rfind("...", 0) == 0) a.plain_allowed = false;
  bool prev_space = false, prev_break = false, prev_blank = true;
  for (size_t k = 0; k < cps.size(); ++k) {
    long c = cps[k];
    bool followed_by_blank = blank_at(k + 1);
    if (k == 0) {
      if (OneOf(std::string(1, static_cast<char>(c < 0x80 ? c : 'a')),
                {"#", ",", "[", "]", "{", "}", "&", "*", "!", "|", ">", "'", "\"", "%", "@", "`"}))
        a.plain_allowed = false;
      if ((c == '?' || c == ':' || c == '-') && followed_by_blank) a.plain_allowed = false;
    } else {
      if (c == ':' && followed_by_blank) a.plain_allowed = false;
      if (c == '#' && prev_blank) a.plain_allowed = false;
    }
    if (c == '\t') {
      a.plain_allowed = a.single_allowed = false;
    } else if (!Printable(c)) {
      a.plain_allowed = a.single_allowed = a.literal_allowed = false;
    }
    if (c == ' ') {
      if (k == 0 || k + 1 == cps.size()) a.plain_allowed = false;
      if (k + 1 == cps.size()) a.literal_allowed = false;
      if (prev_break) a.plain_allowed = a.single_allowed = false;
      prev_space = true;
      prev_break = false;
    } else if (c == '\n') {
      a.line_breaks = true;
      a.plain_allowed = false;
      if (prev_space) a.plain_allowed = a.single_allowed = a.literal_allowed = false;
      prev_space = false;
      prev_break = true;
    } else {
      prev_space = prev_break = false;
    }
    prev_blank = c == ' ' || c == '\t' || c == '\n';
  }
  // A literal block's indentation is found from its first line, so a text that
  // begins with a blank or a line break is double-quoted instead.
  if (!cps.empty() && (cps[0] == ' ' || cps[0] == '\t' || cps[0] == '\n'))
    a.literal_allowed = false;
  return a;
}

Style ChooseStyle(std::string_view s, bool is_key) {
  if (!ValidUtf8(s)) return Style::kBinary;
  Value resolved = ResolvePlainScalar(s);
  bool reads_as_text = resolved.kind == Value::Kind::kString && !SpecialForOtherReaders(s);
  Analysis a = Analyze(s);
  if (a.line_breaks) return !is_key && a.literal_allowed ? Style::kLiteral : Style::kDouble;
  if (!reads_as_text) return Style::kDouble;
  if (a.plain_allowed) return Style::kPlain;
  return a.single_allowed ? Style::kSingle : Style::kDouble;
}

// ---- scalar texts ----------------------------------------------------------

std::string Hex(long v, int width) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(static_cast<size_t>(width), '0');
  for (int k = width - 1; k >= 0; --k, v >>= 4) out[static_cast<size_t>(k)] = kDigits[v & 0xF];
  return out;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    long c = DecodeUtf8(s, i);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case 0:
        out += "\\0";
        continue;
      case 0x07:
        out += "\\a";
        continue;
      case 0x08:
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0x0B:
        out += "\\v";
        continue;
      case 0x0C:
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0x1B:
        out += "\\e";
        continue;
      case 0x2028:
        out += "\\L";
        continue;
      case 0x2029:
        out += "\\P";
        continue;
      default:
        break;
    }
    if (Printable(c)) {
      out.append(s.substr(start, i - start));
    } else if (c <= 0xFF) {
      out += "\\x" + Hex(c, 2);
    } else if (c <= 0xFFFF) {
      out += "\\u" + Hex(c, 4);
    } else {
      out += "\\U" + Hex(c, 8);
    }
  }
  return out + "\"";
}

std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A one-line scalar text (every style but the literal block).
std::string InlineText(std::string_view s, Style style) {
  switch (style) {
    case Style::kPlain:
      return std::string(s);
    case Style::kSingle:
      return SingleQuoted(s);
    case Style::kBinary:
      return "!!binary " + text::EncodeBase64(s);
    default:
      return DoubleQuoted(s);
  }
}

// " |-" and the lines of a literal block at `indent`.
std::string LiteralBlock(std::string_view s, int indent) {
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  std::string out = trailing == 0 ? " |-\n" : trailing == 1 ? " |\n" : " |+\n";
  std::string_view body = trailing ? s.substr(0, s.size() - 1) : s;
  std::string pad(static_cast<size_t>(indent), ' ');
  size_t pos = 0;
  while (true) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (!line.empty()) out += pad;
    out.append(line);
    out += '\n';
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string FloatText(double f) {
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  return FormatFloatGeneral(f);
}

std::string KeyText(const std::string& key) { return InlineText(key, ChooseStyle(key, true)); }

// ---- layout ----------------------------------------------------------------

void WriteMap(std::string& out, const Value::Map& map, int indent);
void WriteList(std::string& out, const Value::List& list, int indent);

// What follows "key:" or "-": the rest of the line, and the nested lines
// of a section, a list or a literal block at `indent` + 4.
void WriteAfterIndicator(std::string& out, const Value& v, int indent) {
  switch (v.kind) {
    case Value::Kind::kMap:
      if (v.map.empty()) {
        out += " {}\n";
      } else {
        out += '\n';
        WriteMap(out, v.map, indent + kIndent);
      }
      return;
    case Value::Kind::kList:
      if (v.list.empty()) {
        out += " []\n";
      } else {
        out += '\n';
        WriteList(out, v.list, indent + kIndent);
      }
      return;
    case Value::Kind::kString: {
      Style style = ChooseStyle(v.s, false);
      if (style == Style::kLiteral) {
        out += LiteralBlock(v.s, indent + kIndent);
      } else {
        out += ' ' + InlineText(v.s, style) + '\n';
      }
      return;
    }
    case Value::Kind::kNull:
      out += " null\n";
      return;
    case Value::Kind::kBool:
      out += v.b ? " true\n" : " false\n";
      return;
    case Value::Kind::kInt:
    case Value::Kind::kInt64:
      out += ' ' + std::to_string(v.i) + '\n';
      return;
    case Value::Kind::kUint64:
      out += ' ' + std::to_string(v.u) + '\n';
      return;
    case Value::Kind::kFloat:
      out += ' ' + FloatText(v.f) + '\n';
      return;
  }
}

void WriteMap(std::string& out, const Value::Map& map, int indent) {
  std::vector<const std::string*> keys;
  for (const auto& entry : map) keys.push_back(&entry.first);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const std::string* a, const std::string* b) { return NaturalLess(*a, *b); });
  std::string pad(static_cast<size_t>(indent), ' ');
  for (const std::string* key : keys) {
    std::string key_text = KeyText(*key);
    // YAML limits an implicit key to 1024 characters; longer ones take the
    // explicit "? key" form, with the value on a ":" line of its own.
    if (key_text.size() > kMaxImplicitKey)
      out += pad + "? " + key_text + '\n' + pad + ':';
    else
      out += pad + key_text + ':';
    WriteAfterIndicator(out, map.at(*key), indent);
  }
}

void WriteList(std::string& out, const Value::List& list, int indent) {
  std::string pad(static_cast<size_t>(indent), ' ');
  for (const Value& item : list) {
    bool nested = (item.kind == Value::Kind::kMap && !item.map.empty()) ||
                  (item.kind == Value::Kind::kList && !item.list.empty());
    if (!nested) {
      out += pad + '-';
      WriteAfterIndicator(out, item, indent);
      continue;
    }
    // A nested section or list starts on the dash's line: "-   key: value",
    // its later lines aligned under that first key.
    std::string sub;
    if (item.kind == Value::Kind::kMap)
      WriteMap(sub, item.map, indent + kIndent);
    else
      WriteList(sub, item.list, indent + kIndent);
    out += pad + "-" + std::string(kIndent - 1, ' ');
    out.append(sub, static_cast<size_t>(indent + kIndent), std::string::npos);
  }
}

// ---- natural order -----------------------------------------------------------

bool IsLetterCp(long c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }
bool IsDigitCp(long c) { return c >= '0' && c <= '9'; }

}  // namespace

bool NaturalLess(std::string_view a_text, std::string_view b_text) {
  std::vector<long> a = CodePoints(a_text), b = CodePoints(b_text);
  bool digits = false;  // whether the equal characters so far end in a digit
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) {
      digits = IsDigitCp(a[i]);
      continue;
    }
    bool al = IsLetterCp(a[i]), bl = IsLetterCp(b[i]);
    if (al && bl) return a[i] < b[i];
    if (al || bl) return digits ? al : bl;
    // Neither is a letter: compare the digit runs that start here as numbers.
    // A run that continues a number with a non-zero digit before it counts
    // from 1, so that 10 < 100 sorts by length rather than by leading zeros.
    // Compared as digit texts, so that runs of any length compare right.
    bool continued = false;
    if (a[i] == '0' || b[i] == '0') {
      for (size_t j = i; j-- > 0 && IsDigitCp(a[j]);) {
        if (a[j] != '0') {
          continued = true;
          break;
        }
      }
    }
    size_t ai = i, bi = i;
    while (ai < a.size() && IsDigitCp(a[ai])) ++ai;
    while (bi < b.size() && IsDigitCp(b[bi])) ++bi;
    size_t as = i, bs = i;  // first significant digit of each run
    if (!continued) {
      while (as < ai && a[as] == '0') ++as;
      while (bs < bi && b[bs] == '0') ++bs;
    }
    if (ai - as != bi - bs) return ai - as < bi - bs;
    for (size_t k = 0; k < ai - as; ++k)
      if (a[as + k] != b[bs + k]) return a[as + k] < b[bs + k];
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

std::string WriteSettingsYaml(const Value::Map& root) {
  if (root.empty()) return "{}\n";
  std::string out;
  WriteMap(out, root, 0);
  return out;
}

}  // namespace vesk::config
