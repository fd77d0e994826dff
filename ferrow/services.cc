#include "ferrow/services.h"

#include <google/protobuf/message.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "ferrow/errors.h"

namespace hullbay::ferrow {

namespace {

// Whether a name is one clean path element: the join leaves it as it is.
bool PlainElement(std::string_view p) {
  return !p.empty() && p != "." && p != ".." && p.find('/') == std::string_view::npos;
}

}  // namespace

Error UnmarshalPayloadError() {
  return errgrpc::StatusErrorf(errgrpc::kInternal, "ferrow: error unmarshalling payload: {}",
                               "proto: cannot parse invalid wire-format data");
}

Error MarshalPayloadError(const google::protobuf::Message& m) {
  return errgrpc::StatusError(errgrpc::kInternal, fmt::format("ferrow: error marshaling payload: failed to marshal {}",
                                                              m.GetDescriptor()->full_name()));
}

bool AppendEncoded(const google::protobuf::MessageLite& m, std::string* out) {
  if (!m.IsInitialized()) return false;
  const size_t n = m.ByteSizeLong();
  if (n > static_cast<size_t>(INT_MAX)) return false;
  const size_t at = out->size();
  out->resize_and_overwrite(at + n, [&](char* p, size_t) {
    m.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(p + at));
    return at + n;
  });
  return true;
}

std::string FullMethod(std::string_view service, std::string_view method) {
  // Every call asks for this: the usual names need no cleaning.
  if (PlainElement(service) && PlainElement(method)) {
    std::string out;
    out.reserve(2 + service.size() + method.size());
    out.push_back('/');
    out.append(service);
    out.push_back('/');
    out.append(method);
    return out;
  }
  // A path join of "/", service and method, cleaned.
  std::vector<std::string_view> parts;
  for (std::string_view piece : {service, method}) {
    while (!piece.empty()) {
      size_t i = piece.find('/');
      std::string_view p = piece.substr(0, i);
      piece = i == std::string_view::npos ? std::string_view() : piece.substr(i + 1);
      if (p.empty() || p == ".") continue;
      if (p == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(p);
    }
  }
  std::string out;
  for (auto p : parts) {
    out.push_back('/');
    out.append(p);
  }
  if (out.empty()) out.push_back('/');
  return out;
}

int32_t ConvertCode(const Error& err) {
  if (!err) return errgrpc::kOK;
  if (err.SameAs(ErrEOF())) return errgrpc::kOutOfRange;
  if (err.SameAs(ErrUnexpectedEOF()) || err.SameAs(ErrClosed())) return errgrpc::kFailedPrecondition;
  if (err.shape() == Error::Shape::kPlain && err.Errno() == EINVAL && err.Causes().empty()) {
    return errgrpc::kInvalidArgument;
  }
  if (err.SameAs(faultset::ErrCanceled())) return errgrpc::kCanceled;
  if (err.SameAs(faultset::ErrDeadlineExceeded())) return errgrpc::kDeadlineExceeded;
  // A system error, or a path, link or system-call record holding one: one
  // level deep and no deeper. A plain wrap of an errno hides it.
  int e = err.Errno();
  if (e == 0 && err.IsSystemRecord()) e = err.Causes()[0].Errno();
  if (e == EEXIST || e == ENOTEMPTY) return errgrpc::kAlreadyExists;
  if (e == ENOENT) return errgrpc::kNotFound;
  if (e == EACCES || e == EPERM) return errgrpc::kPermissionDenied;
  return errgrpc::kUnknown;
}

errgrpc::Status StatusFromError(const Error& err) {
  if (!err) return {};
  if (const errgrpc::Status* s = errgrpc::FromError(err)) {
    errgrpc::Status out = *s;
    if (!errgrpc::OwnStatus(err)) out.message = err.Text();
    return out;
  }
  return errgrpc::Status{ConvertCode(err), err.Text(), {}};
}

}  // namespace hullbay::ferrow
