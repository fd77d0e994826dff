// Header: the header fields of an HTTP request or response, a map from a
// field name to its values in the order they were added.
//
// Names are canonicalised ("content-type" -> "Content-Type") by Get, Set,
// Add, Del and Values, as the wire form is case-insensitive. Raw() gives the
// map itself for the few places that keep names exactly as written (the
// per-endpoint fields of a registry host are sent as configured).
//
// Thread-safety: a plain value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hullbay::httpclient {

// True for a byte that may stand in a token (a method or a field name):
// visible ASCII other than the separators ()<>@,;:\"/[]?={}.
bool IsTokenByte(unsigned char c);

// The canonical form of a field name: the first letter and every letter
// after a "-" upper-case, the rest lower-case. A name holding a space or a
// byte that is not a token byte is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  Header() = default;
  Header(std::initializer_list<std::pair<const std::string, std::vector<std::string>>> init) : m_(init) {}

  // The first value under the canonical name, or "".
  std::string Get(std::string_view key) const;
  // Every value under the canonical name (empty when none).
  const std::vector<std::string>& Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);

  // The names exactly as stored.
  Map& Raw() { return m_; }
  const Map& Raw() const { return m_; }
  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }

  bool operator==(const Header&) const = default;

 private:
  Map m_;
};

}  // namespace hullbay::httpclient
