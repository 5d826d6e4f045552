#include "app/web/http/headers.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/fields.hpp>

namespace http {

bool EqualFold(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Headers::Headers() : fields_(std::make_unique<BeastFields>()) {}
Headers::~Headers() = default;
Headers::Headers(const Headers& other) : fields_(std::make_unique<BeastFields>(*other.fields_)) {}
Headers& Headers::operator=(const Headers& other) {
  if (this != &other) *fields_ = *other.fields_;  // Beast's own would clear a list assigned to itself
  return *this;
}
Headers::Headers(Headers&& other) : fields_(std::make_unique<BeastFields>()) { swap(*fields_, *other.fields_); }
Headers& Headers::operator=(Headers&& other) noexcept {
  swap(*fields_, *other.fields_);
  other.Clear();
  return *this;
}

// A message has few fields: walking the list, lengths compared first, costs
// less than the list's own lookup, which maps the name to a known field and
// then descends a tree comparing letter by letter.
namespace {
BeastFields::const_iterator first(const BeastFields& fields, std::string_view name) {
  auto it = fields.begin();
  while (it != fields.end() && !EqualFold(it->name_string(), name)) ++it;
  return it;
}
}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  auto it = first(*fields_, name);
  return it == fields_->end() ? std::string_view() : std::string_view(it->value());
}

bool Headers::Has(std::string_view name) const { return first(*fields_, name) != fields_->end(); }

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : *fields_) {
    if (EqualFold(f.name_string(), name)) out.emplace_back(f.value());
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  if (!Has(name)) return Add(name, value);
  // Beast's own set would move the field last; a reply keeps its fields where
  // they were first given (the page's security fields, say, stay together).
  BeastFields kept;
  bool placed = false;
  for (const auto& f : *fields_) {
    if (!EqualFold(f.name_string(), name)) {
      kept.insert(f.name_string(), f.value());
    } else if (!placed) {
      kept.insert(f.name_string(), value);
      placed = true;
    }
  }
  swap(kept, *fields_);
}
void Headers::Add(std::string_view name, std::string_view value) { fields_->insert(name, value); }
void Headers::Del(std::string_view name) { fields_->erase(name); }
void Headers::Clear() { fields_->clear(); }

}  // namespace http
