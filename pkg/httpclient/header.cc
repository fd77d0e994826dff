/*
 * Passes each key through CanonicalHeaderKey before it reaches the map, so spellings that differ
 * only in case share one entry, while a key stored through Raw() in another form is not found by
 * Get, Values, Has or Del.
 */
#include "pkg/httpclient/header.h"

namespace hullbay::httpclient {
namespace {

// Values returns a reference, so a miss needs a vector that outlives the call; one static serves
// them all.
const std::vector<std::string>& EmptyValues() {
  static const std::vector<std::string> empty;
  return empty;
}

}  // namespace

bool IsTokenByte(unsigned char c) {
  if (c <= 32 || c >= 127) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    // A space counts as a non-token byte, so "my key" and "My Key" stay two entries.
    if (!IsTokenByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Decides the case of the next letter: "x-aBC" becomes "X-Abc".
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view key) const {
  auto it = m_.find(CanonicalHeaderKey(key));
  // Raw() can leave a name with no values, and front() on an empty vector is undefined.
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

const std::vector<std::string>& Header::Values(std::string_view key) const {
  auto it = m_.find(CanonicalHeaderKey(key));
  return it == m_.end() ? EmptyValues() : it->second;
}

bool Header::Has(std::string_view key) const { return m_.count(CanonicalHeaderKey(key)) > 0; }

void Header::Set(std::string_view key, std::string value) {
  m_[CanonicalHeaderKey(key)] = {std::move(value)};
}

void Header::Add(std::string_view key, std::string value) {
  m_[CanonicalHeaderKey(key)].push_back(std::move(value));
}

void Header::Del(std::string_view key) { m_.erase(CanonicalHeaderKey(key)); }

}  // namespace hullbay::httpclient
