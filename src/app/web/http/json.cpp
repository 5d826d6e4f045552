/*
 * Serializes a Json tree depth first by appending to one caller-supplied string, so nested values
 * need no temporary strings. WriteTo switches on the kind and calls itself for array elements and
 * object members, while text values and member names both go through WriteJsonString. Dump starts
 * from an empty string; the other two keep whatever the output already holds and write after it.
 */
#include "app/web/http/json.h"

#include <charconv>

#include "app/util/strings.h"

namespace http {

void WriteJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  // Copies the pending run [start, i) in one append. Each escape flushes first and then moves
  // start past the bytes it replaced, so none is lost or written twice.
  auto flush = [&](size_t i) { out.append(s.substr(start, i - start)); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // HTML-significant characters are escaped so a reply can never be
      // mistaken for markup by a browser that sniffs it.
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      start = ++i;
      continue;
    }
    size_t n = util::Utf8SequenceLength(s, i);
    // Stepping over a single byte lets decoding resume at the very next one, so a valid character
    // right after a stray byte survives.
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source; escape them.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
      // The shared i += n below adds the same 3, which keeps start and i level.
      start = i + 3;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

void Json::WriteTo(std::string& out) const {
  switch (kind_) {
    case Kind::kNull: out += "null"; return;
    case Kind::kBool: out += int_ ? "true" : "false"; return;
    case Kind::kInt: {
      char digits[24];  // "-9223372036854775808" is 20 characters
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, int_);
      (void)ec;  // cannot fail: the buffer holds every int64_t
      out.append(digits, end);
      return;
    }
    case Kind::kString: WriteJsonString(out, string_); return;
    case Kind::kArray: {
      out.push_back('[');
      for (size_t i = 0; i < array_.size(); ++i) {
        if (i) out.push_back(',');
        array_[i].WriteTo(out);
      }
      out.push_back(']');
      return;
    }
    case Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, value] : object_) {
        if (!first) out.push_back(',');
        first = false;
        WriteJsonString(out, name);
        out.push_back(':');
        value.WriteTo(out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string Json::Dump() const {
  std::string out;
  WriteTo(out);
  return out;
}

}  // namespace http
