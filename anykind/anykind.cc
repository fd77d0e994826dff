/*
 * Turns protobuf messages and registered records into a type URL plus bytes, and back again.
 * Registration fills one process-wide table keyed by C++ type; marshalling looks a codec up by
 * type, unmarshalling by path. A URL without a codec falls back to the protobuf messages generated
 * into the program. A record type has to be registered before its values can be encoded or
 * decoded. Failures come back as results, except a conflicting registration, which ends the
 * process.
 */
#include "anykind/anykind.h"
#include "pkg/gofmt/gofmt.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <shared_mutex>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace hullbay::anykind {
namespace {

namespace pb = google::protobuf;

struct Registry {
  // Guards by_type: lookups take it shared, Register takes it exclusively.
  std::shared_mutex mu;
  // Entries are neither erased nor changed after insertion, and map nodes do not move, so a codec
  // pointer stays valid after the lock is released.
  std::map<std::type_index, RecordCodec> by_type;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives as long as the process
  return *r;
}

// Joins and cleans like a slash-separated path: empty elements dropped,
// repeated separators collapsed, "." and ".." resolved.
std::string CleanJoin(const std::vector<std::string_view>& elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  if (joined.empty()) return "";
  bool rooted = joined[0] == '/';
  std::vector<std::string_view> parts;
  // rest and parts are views into joined, so joined must not change until out has been built.
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t i = rest.find('/');
    std::string_view p = rest.substr(0, i);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the whole
    // rest again and the loop would not end.
    rest = i == std::string_view::npos ? std::string_view() : rest.substr(i + 1);
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // A ".." removes the element before it. With none left it is dropped under a root and kept
      // otherwise: "/a/../.." gives "/", while "a/../.." gives "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(p);
      }
      continue;
    }
    parts.push_back(p);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

// Falls back to the mangled name when demangling fails, so error texts still name the type. The
// buffer from __cxa_demangle is malloc'ed, hence the free.
std::string Demangle(std::string_view mangled) {
  std::string m(mangled);
  int status = 0;
  char* d = abi::__cxa_demangle(m.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !d) return m;
  std::string out(d);
  std::free(d);
  return out;
}

const RecordCodec* FindByType(std::type_index t) {
  auto& r = registry();
  std::shared_lock l(r.mu);
  auto it = r.by_type.find(t);
  return it == r.by_type.end() ? nullptr : &it->second;
}

// Linear scan, since the map is ordered by type and not by path. The match is exact: a URL is not
// cleaned before it is compared.
const RecordCodec* FindByPath(std::string_view url) {
  auto& r = registry();
  std::shared_lock l(r.mu);
  for (auto& [t, c] : r.by_type) {
    if (c.type_name == url) return &c;
  }
  return nullptr;
}

// Uses only what follows the last slash, so "type.googleapis.com/google.rpc.Status" and
// "google.rpc.Status" find the same message. The factory owns the prototype; callers create their
// own object with New().
const pb::Message* FindMessagePrototype(std::string_view url) {
  size_t slash = url.rfind('/');
  std::string name(slash == std::string_view::npos ? url : url.substr(slash + 1));
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  if (!d) return nullptr;
  return pb::MessageFactory::generated_factory()->GetPrototype(d);
}

}  // namespace

// The registry keys codecs by type; the path is kept in type_name's place
// once registered, so the stored codec's type_name is the type URL.

Any FromProto(const pb::Any& a) { return Any{a.type_url(), a.value()}; }

void MarshalProto(const Any& a, pb::Any* out) {
  out->set_type_url(a.type_url);
  out->set_value(a.value);
}

const Error& ErrNotFound() {
  static const Error& e = *new Error(Error::New("not found"));
  return e;
}

// Lookup and insertion happen under one exclusive lock, so two threads registering the same type
// cannot both find it absent. On a repeat with the same path the first codec stays and the new one
// is discarded.
void Register(RecordCodec codec, std::vector<std::string_view> elems) {
  std::string path = CleanJoin(elems);
  auto& r = registry();
  std::unique_lock l(r.mu);
  auto it = r.by_type.find(codec.type);
  if (it != r.by_type.end()) {
    if (it->second.type_name == path) return;
    std::fprintf(stderr, "%s\n",
                 fmt::format("type registered with alternate path {} != {}", gofmt::Quote(it->second.type_name), gofmt::Quote(path))
                     .c_str());
    std::abort();
  }
  // Replaces the name the codec arrived with; FindByPath and TypeURL rely on the cleaned path
  // being here.
  codec.type_name = path;
  r.by_type.emplace(codec.type, std::move(codec));
}

// typeid(m) gives the dynamic type, so a message passed through its base class still finds its own
// registration.
std::string TypeURL(const pb::Message& m) {
  if (const RecordCodec* c = FindByType(typeid(m))) return c->type_name;
  return m.GetDescriptor()->full_name();
}

Result<std::string> TypeURL(std::type_index t, std::string_view type_name) {
  if (const RecordCodec* c = FindByType(t)) return c->type_name;
  return Fail(faultset::Wrapf(ErrNotFound(), "type {}", Demangle(type_name)));
}

bool Is(const Any* a, const pb::Message& m) { return a && a->type_url == TypeURL(m); }
bool Is(const pb::Any* a, const pb::Message& m) { return a && a->type_url() == TypeURL(m); }

Result<Any> MarshalAny(const pb::Message& m) {
  // An Any passes through with its URL and bytes as they are, instead of being wrapped in a second
  // Any.
  if (auto* already = dynamic_cast<const pb::Any*>(&m)) return FromProto(*already);
  Any a;
  a.type_url = TypeURL(m);
  if (!m.SerializeToString(&a.value)) {
    return Fail(faultset::Errorf("failed to marshal {}", a.type_url));
  }
  return a;
}

Result<Any> MarshalRecord(std::type_index t, std::string_view type_name, const void* v) {
  const RecordCodec* c = FindByType(t);
  if (!c) return Fail(faultset::Wrapf(ErrNotFound(), "type {}", Demangle(type_name)));
  Any a;
  a.type_url = c->type_name;
  a.value = HB_TRY(c->encode(v));
  return a;
}

Result<void> MarshalAnyToProto(const pb::Message& m, pb::Any* out) {
  Any a = HB_TRY(MarshalAny(m));
  MarshalProto(a, out);
  return Ok();
}

// Yields an empty error for protobuf messages, which have no codec_, and for records registered
// without to_error.
Error Object::AsError() const {
  if (codec_ && codec_->to_error && record_) return codec_->to_error(record_.get());
  return Error();
}

// Registered paths take precedence over generated messages. A record is created first and then
// decoded into, because decode writes to an existing object.
Result<Object> UnmarshalByTypeURL(std::string_view url, std::string_view value) {
  Object o;
  if (const RecordCodec* c = FindByPath(url)) {
    o.record_ = c->make();
    o.type_ = c->type;
    o.codec_ = c;
    HB_CHECK(c->decode(value, o.record_.get()));
    return o;
  }
  const pb::Message* proto = FindMessagePrototype(url);
  if (!proto) return Fail(faultset::Wrapf(ErrNotFound(), "type with url {}", url));
  o.message_.reset(proto->New());
  o.type_ = typeid(*proto);
  if (!o.message_->ParseFromArray(value.data(), static_cast<int>(value.size()))) {
    return Fail(faultset::Errorf("proto: cannot parse invalid wire-format data for {}", url));
  }
  return o;
}

Result<Object> UnmarshalAny(const Any& a) { return UnmarshalByTypeURL(a.type_url, a.value); }
Result<Object> UnmarshalAny(const pb::Any& a) { return UnmarshalByTypeURL(a.type_url(), a.value()); }

// The order of the checks decides the error: an unknown URL is reported as not found, a known one
// of another type as a mismatch. A prefixed URL passes the first check but fails the second, which
// compares the full text.
Result<void> UnmarshalToByTypeURL(std::string_view url, std::string_view value, pb::Message* m) {
  if (!FindByPath(url) && !FindMessagePrototype(url)) {
    return Fail(faultset::Wrapf(ErrNotFound(), "type with url {}", url));
  }
  std::string want = TypeURL(*m);
  if (url != want) {
    return Fail(faultset::Errorf("can't unmarshal type {} to output {}", gofmt::Quote(url), gofmt::Quote(want)));
  }
  if (!m->ParseFromArray(value.data(), static_cast<int>(value.size()))) {
    return Fail(faultset::Errorf("proto: cannot parse invalid wire-format data for {}", url));
  }
  return Ok();
}

Result<void> UnmarshalTo(const Any& a, pb::Message* m) { return UnmarshalToByTypeURL(a.type_url, a.value, m); }
Result<void> UnmarshalTo(const pb::Any& a, pb::Message* m) {
  return UnmarshalToByTypeURL(a.type_url(), a.value(), m);
}

Result<void> UnmarshalRecordTo(std::string_view url, std::string_view value, std::type_index t,
                               std::string_view type_name, void* out) {
  const RecordCodec* found = FindByPath(url);
  if (!found && !FindMessagePrototype(url)) {
    return Fail(faultset::Wrapf(ErrNotFound(), "type with url {}", url));
  }
  std::string want = HB_TRY(TypeURL(t, type_name));
  if (url != want) {
    return Fail(faultset::Errorf("can't unmarshal type {} to output {}", gofmt::Quote(url), gofmt::Quote(want)));
  }
  // found is set here: url equals want, which is a registered path, so a URL known only as a
  // generated message has already failed the comparison.
  return found->decode(value, out);
}

Error InvalidInput(const Error& decode_failure) {
  if (!decode_failure || faultset::Is(decode_failure, ErrNotFound()) || faultset::FirstError(decode_failure)) {
    return decode_failure;
  }
  return Error::New(decode_failure.Text(), faultset::Kind::kInvalidArgument);
}

std::optional<Any> EncodeErrorPayload(const Error& err) {
  if (!err) return std::nullopt;
  // Codec pointers are collected under the lock and the callbacks run after its release, so a
  // callback that uses the registry does not lock the mutex a second time on the same thread.
  std::vector<const RecordCodec*> codecs;
  {
    auto& r = registry();
    std::shared_lock l(r.mu);
    for (auto& [t, c] : r.by_type) {
      if (c.payload_of) codecs.push_back(&c);
    }
  }
  for (const RecordCodec* c : codecs) {
    if (const void* p = c->payload_of(err)) {
      auto enc = c->encode(p);
      // The first codec that recognises the payload decides; if its encoding fails, no other codec
      // is tried.
      if (!enc) return std::nullopt;
      return Any{c->type_name, std::move(*enc)};
    }
  }
  return std::nullopt;
}

}  // namespace hullbay::anykind
