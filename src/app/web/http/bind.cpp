/*
 * Fills a caller's variables from a JSON object. DecodeJson parses the first value of the body,
 * pairs each member with a field by name, and lets std::visit pick the assign overload for the
 * type the field points to. Each overload checks the kind before it writes, so a mismatch leaves
 * that target alone, but fields set by earlier members keep their new values when an error is
 * returned.
 */
#include "app/web/http/bind.h"

#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

#include "app/util/strings.h"
#include "app/web/http/headers.h"

namespace http {
namespace {

namespace bj = boost::json;

const char* kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

util::Error typeError(const bj::value& v, std::string_view field, std::string_view want) {
  return util::Error(fmt::format("json: cannot decode {} into field \"{}\" of type {}", kindName(v), field, want));
}

util::Error assign(const bj::value& v, std::string_view name, std::vector<std::string>* out) {
  if (!v.is_array()) return typeError(v, name, "list of texts");
  // Built aside so that a bad item halfway leaves *out as it was.
  std::vector<std::string> list;
  list.reserve(v.get_array().size());
  for (const bj::value& item : v.get_array()) {
    // A null item becomes an empty text, keeping the positions of the others.
    if (item.is_null()) {
      list.emplace_back();
    } else if (item.is_string()) {
      list.push_back(util::ReplaceInvalidUtf8(item.get_string()));
    } else {
      return typeError(item, name, "list of texts");
    }
  }
  *out = std::move(list);
  return {};
}

util::Error assign(const bj::value& v, std::string_view name, std::string* out) {
  if (!v.is_string()) return typeError(v, name, "text");
  *out = util::ReplaceInvalidUtf8(v.get_string());
  return {};
}

util::Error assign(const bj::value& v, std::string_view name, int64_t* out) {
  // The parser keeps a number as int64 only when it is written as an integer and fits, so 1.0, 1e3
  // and 9223372036854775808 are refused.
  if (v.is_int64()) {
    *out = v.get_int64();
    return {};
  }
  return typeError(v, name, "integer");
}

util::Error assign(const bj::value& v, std::string_view name, bool* out) {
  if (!v.is_bool()) return typeError(v, name, "boolean");
  *out = v.get_bool();
  return {};
}

}  // namespace

util::Error DecodeJson(std::string_view body, std::span<const BindField> fields) {
  bj::parse_options opts;
  // Lets bad bytes through the parser so that assign can replace them instead of the whole body
  // failing.
  opts.allow_invalid_utf8 = true;
  bj::stream_parser parser({}, opts);
  boost::system::error_code ec;
  // write_some stops at the end of the first complete value; the rest of the
  // body is left unread on purpose.
  parser.write_some(body.data(), body.size(), ec);
  // A bare number such as 12 could still go on, so the parser must be told that the input has
  // ended.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    // Tested first, since a blank body is also reported as incomplete.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return util::Error(std::string(kErrEOF));
    if (ec == bj::error::incomplete) return util::Error(std::string(kErrUnexpectedEOF));
    return util::Error("json: " + ec.message());
  }
  bj::value root = parser.release();
  if (root.is_null()) return {};
  if (!root.is_object()) return util::Error(fmt::format("json: cannot decode {} into the request record", kindName(root)));
  // Members that differ only in case, such as "Name" and "name", both reach the same field; the
  // later one wins.
  for (const auto& member : root.get_object()) {
    for (const BindField& field : fields) {
      if (!EqualFold(member.key(), field.name)) continue;
      if (member.value().is_null()) break;
      util::Error err = std::visit([&](auto* target) { return assign(member.value(), field.name, target); },
                                   field.target);
      if (err) return err;
      break;
    }
  }
  return {};
}

}  // namespace http
