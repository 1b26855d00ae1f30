// Headers, query and form helpers of the console's request types.
#include "web/http_types.hpp"

#include <algorithm>

#include "web/url_text.hpp"


namespace mm::web {
namespace {

// Only ASCII A to Z are lowered; every other byte, including each byte of a UTF-8 sequence, passes
// unchanged, so non-ASCII header names compare exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The size check comes first, so std::equal never reads past the end of b; for example
  // "content-type" and "Content-Type" compare equal.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Every field matching without regard to case is removed first, so after Set there is exactly
  // one such field, placed last in arrival order.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return EqualsIgnoreCase(field.first, name); });
}

// The first match in arrival order wins; an absent name and a present empty value both give empty
// text, which only Has tells apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : fields_) {
    if (EqualsIgnoreCase(key, name)) values.push_back(value);
  }
  return values;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& field) { return EqualsIgnoreCase(field.first, name); });
}

const FormFile* MultipartForm::File(std::string_view field) const {
  const auto it = files.find(std::string(field));
  return it == files.end() ? nullptr : &it->second;
}

// Pairs are split at '&' and each name is decoded before comparing, so "a%20b=1" matches "a b";
// for raw_query "x=1&y&x=2", Query("x") gives "1" and Query("y") gives empty text.
std::string Request::Query(std::string_view name) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // With no '&' left, rest becomes empty and the loop ends after this pair.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    if (DecodeQueryComponent(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : DecodeQueryComponent(pair.substr(eq + 1));
    }
  }
  return {};
}

std::string Request::Param(const std::string& name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// Gives nullptr when the key was never set; otherwise a pointer into values_, whose content a
// later Set of the same key replaces.
const std::any* Context::Get(const std::string& key) const {
  const auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

}  // namespace mm::web
