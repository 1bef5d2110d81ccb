/*
 * Implements Headers lookup and editing over its vector of fields, kept in arrival order. Every
 * name comparison goes through equalFold, so Get gives the first matching field, Has checks for
 * any match, Set removes all matches and then appends one, Del removes all matches, and Add keeps
 * duplicates.
 */
#include "http/http.h"

#include <algorithm>
#include <cctype>

namespace qlv::http {
namespace {

// Each char is cast to unsigned char because std::tolower needs a value in that range.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return equalFold(f.first, name); });
}

void Headers::Set(std::string name, std::string value) {
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.first, name); });
}

}  // namespace qlv::http
