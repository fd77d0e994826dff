// Small helpers shared by the record stores of this directory.
#pragma once

#include <string>
#include <vector>

#include "faultset/error.h"
#include "pkg/filters/filters.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/timestamp/timestamp.h"
#include "pkg/tracing/tracing.h"

namespace hullbay::metadata {

// Parses list filters; a parse error becomes the invalid-argument error
// "<parse error text>: invalid argument".
inline Result<filters::FilterPtr> parseFilters(const std::vector<std::string>& fs) {
  auto f = filters::ParseAll(fs);
  if (!f) return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), f.error().Text()));
  return f;
}

// An error of `kind` reading "<msg>: <kind text>".
inline Error kindError(const Error& kind, std::string msg) { return faultset::Wrap(kind, std::move(msg)); }

// The RFC 3339 form with whole seconds that span attributes carry.
inline std::string spanTime(const Timestamp& t) { return gofmt::FormatRFC3339({t.Unix(), 0, 0}); }

// The current time, as the stores stamp records with it.
inline Timestamp nowUTC() { return Timestamp::Now(); }

// Ends a span on every exit of the scope it is declared in.
struct SpanEnd {
  tracing::Span& span;
  ~SpanEnd() { span.End(); }
};

// True when s begins with prefix; *rest is what follows.
inline bool cutPrefix(const std::string& s, std::string_view prefix, std::string* rest) {
  if (!s.starts_with(prefix)) return false;
  *rest = s.substr(prefix.size());
  return true;
}

}  // namespace hullbay::metadata
