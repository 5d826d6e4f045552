// JSON binding of request bodies: the records of the task routes, and one
// with a field of every kind the binder fills.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/strings.h"
#include "app/web/http/bind.h"
#include "app/web/task.h"
#include "fuzz_check.h"

namespace {

struct EveryKind {
  std::vector<std::string> list;
  std::string text;
  int64_t number = 0;
  bool flag = false;
  std::array<http::BindField, 4> Fields() {
    return {{{"list", &list}, {"text", &text}, {"number", &number}, {"flag", &flag}}};
  }
};

// Decoded texts reach file names and log lines: invalid UTF-8 must have been
// replaced.
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = util::Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

template <typename Record>
util::Error bind(std::string_view body, Record& r) {
  auto fields = r.Fields();
  return http::DecodeJson(body, std::span<const http::BindField>(fields.data(), fields.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  web::PathList paths;
  if (!bind(body, paths)) {
    for (const std::string& p : paths.Paths) FUZZ_CHECK(validUtf8(p));
  }
  web::IDList ids;
  (void)bind(body, ids);

  EveryKind every, again;
  util::Error first = bind(body, every);
  util::Error second = bind(body, again);
  FUZZ_CHECK(first.Message() == second.Message());
  if (!first) {
    FUZZ_CHECK(validUtf8(every.text));
    for (const std::string& s : every.list) FUZZ_CHECK(validUtf8(s));
    FUZZ_CHECK(every.list == again.list && every.text == again.text && every.number == again.number &&
               every.flag == again.flag);
  }
  return 0;
}
