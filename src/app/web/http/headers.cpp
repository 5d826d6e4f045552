/*
 * Stores header fields as a list in insertion order, repeats included, and finds names by a linear
 * scan that ignores ASCII case. Lookups return views of the stored values, so later changes to the
 * fields can invalidate them.
 */
#include "app/web/http/headers.h"

#include <algorithm>

namespace http {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds only A to Z by hand, independent of the locale; other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first match wins. An absent field and an empty value look alike here; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (EqualFold(it->first, name)) {
      it->second.assign(value);
      // Removal starts after the updated field, so it keeps its position and becomes the only one
      // with this name.
      fields_.erase(std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); }),
                    fields_.end());
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

// Existing fields are not checked, so a repeated name adds another entry that Values returns but
// Get passes over.
void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); }),
      fields_.end());
}

}  // namespace http
