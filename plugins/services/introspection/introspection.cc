/*
 * Reports which plug-ins the daemon holds, what a single plug-in can tell about itself, and the
 * identity of the server process. Local does the work over the plug-in set, GRPCImpl turns wire
 * requests into calls on it, and Service puts that adapter on a gRPC server. Two registrars build
 * the chain: the first creates Local, the second fetches that same instance by ID, points it at
 * its own root directory and wraps it. One mutex in Local covers the root path and the cached
 * plug-in list.
 */
#include "plugins/services/introspection/introspection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <google/protobuf/any.pb.h>

#include "api/types/timestamp.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/status.h"
#include "pkg/filters/filters.h"
#include "pkg/timestamp/timestamp.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "core/server/service.h"
#include "services/introspection/v1/introspection.service.pb.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::introspectionservice {

namespace {

// The cast matters because isxdigit is undefined for negative values, which a plain char holds for
// bytes above 127 where char is signed.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)); }

api::Plugin Convert(const plugin::Plugin& p) {
  api::Plugin out;
  out.set_type(p.registration.type);
  out.set_id(p.registration.id);
  for (const auto& r : p.registration.requires_) out.add_requires(r);
  for (const auto& pl : p.meta.platforms) {
    auto* x = out.add_platforms();
    x->set_os(pl.os);
    x->set_architecture(pl.architecture);
    x->set_variant(pl.variant);
    x->set_os_version(pl.os_version);
    for (const auto& f : pl.os_features) x->add_os_features(f);
  }
  for (const auto& [k, v] : p.meta.exports) (*out.mutable_exports())[k] = v;
  for (const auto& c : p.meta.capabilities) out.add_capabilities(c);
  // The init_err field is touched only when the plug-in has an error, so has_init_err() tells a
  // client whether loading failed. ToGRPC runs first so that code, message and details come from
  // one status. If no status can be read from the result, code 2 and the plain error text are
  // sent.
  if (const Error& err = p.Err()) {
    auto* st = out.mutable_init_err();
    Error status_err = errgrpc::ToGRPC(err);
    if (const errgrpc::Status* s = errgrpc::FromError(status_err)) {
      st->set_code(s->code);
      st->set_message(s->message);
      for (const auto& d : s->details) {
        auto* a = st->add_details();
        a->set_type_url(d.type_url);
        a->set_value(d.value);
      }
    } else {
      st->set_code(2);
      st->set_message(err.Text());
    }
  }
  return out;
}

}  // namespace

// Checks the form by length first: 45 characters for the URN form, 38 for a wrapped one, 32 for
// bare hex digits, 36 for the dashed one. The URN and wrapped forms are cut down to 36 and fall
// through to the dashed check. No trimming is done, so a 36-character UUID followed by a newline
// fails with length 37.
Result<void> ParseUUID(std::string_view s) {
  std::string_view v = s;
  if (v.size() == 36 + 9) {
    std::string prefix(v.substr(0, 9));
    // Lower-casing a copy makes the prefix match in any case, while the error quotes the text as
    // it was given.
    for (auto& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (prefix != "urn:uuid:") return Fail(faultset::Errorf("invalid urn prefix: {}", gofmt::Quote(v.substr(0, 9))));
    v.remove_prefix(9);
  } else if (v.size() == 38) {
    // Drops the first and last character, leaving the 36 between them for the dashed check.
    v = v.substr(1, 36);
  } else if (v.size() == 32) {
    for (char c : v) {
      if (!IsHex(c)) return Fail(Error::New("invalid UUID format"));
    }
    return Ok();
  } else if (v.size() != 36) {
    // Uses s, not v, so the message gives the length the caller passed in.
    return Fail(faultset::Errorf("invalid UUID length: {}", s.size()));
  }
  for (size_t i = 0; i < v.size(); ++i) {
    // Dashes sit at 8, 13, 18 and 23, which splits the 36 characters into groups of 8, 4, 4, 4 and
    // 12.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? v[i] != '-' : !IsHex(v[i])) return Fail(Error::New("invalid UUID format"));
  }
  return Ok();
}

// Returns the stored text unchanged, case included, once ParseUUID accepts it. A missing or empty
// file leads to a new UUID being written; malformed text is an error and the file is left as it
// is. The method takes no lock itself although it reads root_; Server calls it with mu_ held.
Result<std::string> Local::UUID() {
  std::string path = root_ + "/uuid";
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (!text.empty()) {
      HB_CHECK(ParseUUID(text));
      return text;
    }
  } else if (errno != ENOENT) {
    return Fail(Error::PathError("open", path, errno));
  }
  // A new random (version 4) UUID, lower case.
  std::ifstream rnd("/proc/sys/kernel/random/uuid");
  std::string u;
  // getline drops the trailing newline, so a good read gives exactly 36 characters. If the source
  // could not be opened, u stays empty and the length check reports it.
  std::getline(rnd, u);
  if (u.size() != 36) return Fail(Error::New("failed to generate UUID"));
  std::string cur;
  // Creates the root one level at a time, as mkdir does not make parents. The search starts at 1
  // to skip the leading slash: "/a/b" gives "/a", then "/a/b", and then npos ends the loop. EEXIST
  // is expected for levels that are already there.
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = root_.find('/', pos);
    cur = pos == std::string::npos ? root_ : root_.substr(0, pos);
    if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::PathError("mkdir", cur, errno));
    if (pos != std::string::npos) ++pos;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  ssize_t n = write(fd, u.data(), u.size());
  // Saved before close, which may change errno.
  int err = errno;
  close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(u.size())) return Fail(Error::PathError("write", path, n < 0 ? err : EIO));
  return u;
}

// Takes the same lock as Server, which reads root_ through UUID. No file is moved: the next Server
// call looks for "uuid" under the new root and makes one if needed.
void Local::UpdateLocal(std::string root) {
  std::lock_guard l(mu_);
  root_ = std::move(root);
}

// Must be called with mu_ held, since it may replace cache_. The cache is rebuilt when the number
// of plug-ins differs from the cached number, so plug-ins added after an earlier call show up in
// the next one.
std::vector<api::Plugin> Local::PluginList() {
  const auto& all = plugins_->GetAll();
  if (!cache_ || cache_->size() != all.size()) {
    std::vector<api::Plugin> out;
    for (const auto& p : all) out.push_back(Convert(*p));
    cache_ = std::move(out);
  }
  return *cache_;
}

Result<api::PluginsResponse> Local::Plugins(const Context& ctx, const std::vector<std::string>& filters) {
  auto f = filters::ParseAll(std::span<const std::string>(filters));
  if (!f) return Fail(faultset::Wrap(f.error(), "invalid argument"));
  std::vector<api::Plugin> list;
  {
    // Copying the list under the lock lets the filters run without it.
    std::lock_guard l(mu_);
    list = PluginList();
  }
  api::PluginsResponse resp;
  for (auto& p : list) {
    // Filters can see two fields, id and type. Another field name, or an empty value, is reported
    // as not present.
    filters::AdapterFunc a([&p](std::span<const std::string> path) -> std::pair<std::string, bool> {
      if (path.empty()) return {"", false};
      if (path[0] == "id") return {p.id(), !p.id().empty()};
      if (path[0] == "type") return {p.type(), !p.type().empty()};
      return {"", false};
    });
    if (HB_TRY(filters::Match(ctx, **f, a))) *resp.add_plugins() = p;
  }
  return resp;
}

Result<api::ServerResponse> Local::Server(const Context&) {
  api::ServerResponse resp;
  {
    // Held across UUID so that two first calls cannot both find no file and hand out different
    // UUIDs.
    std::lock_guard l(mu_);
    resp.set_uuid(HB_TRY(UUID()));
  }
  pid_t pid = getpid();
  resp.set_pid(static_cast<uint64_t>(pid));
  std::string ns = "/proc/" + std::to_string(pid) + "/ns/pid";
  struct stat st {};
  if (stat(ns.c_str(), &st) != 0) return Fail(Error::PathError("stat", ns, errno));
  // The inode number behind /proc/<pid>/ns/pid identifies the PID namespace, so two processes in
  // the same one report the same number.
  resp.set_pidns(st.st_ino);
  // Without a warning service the response simply carries no deprecations.
  if (warnings_) {
    for (const auto& w : warnings_->Warnings()) {
      auto* d = resp.add_deprecations();
      d->set_id(w.id);
      d->set_message(w.message);
      hullbay::types::ToProto(timestamp::Timestamp::FromSystemClock(w.last_occurrence), d->mutable_last_occurrence());
    }
  }
  return resp;
}

// With null options the answer is the plain plug-in record, even for a plug-in that failed to
// load. With options the plug-in must have loaded and its instance must implement
// PluginInfoProvider, whose reply is packed into the extra field.
Result<api::PluginInfoResponse> Local::PluginInfo(const Context& ctx, const std::string& type, const std::string& id,
                                                  const google::protobuf::Message* options) {
  auto p = plugins_->Get(type, id);
  if (!p) return Fail(faultset::Wrapf(faultset::ErrNotFound(), "plugin {}.{} not found", type, id));
  api::PluginInfoResponse resp;
  *resp.mutable_plugin() = Convert(*p);
  if (!options) return resp;
  if (p->Err()) {
    return Fail(faultset::Wrap(faultset::ErrFailedPrecondition(), "cannot get extra info, plugin not successfully loaded"));
  }
  auto* provider = dynamic_cast<introspection::PluginInfoProvider*>(p->RawInstance().get());
  if (!provider) {
    return Fail(faultset::Wrap(faultset::ErrNotImplemented(), "plugin does not provided extra information"));
  }
  auto info = provider->PluginInfo(ctx, *options);
  if (!info) return Fail(errgrpc::ToGRPC(info.error()));
  auto any = anykind::MarshalAny(**info);
  if (!any) return Fail(faultset::Wrap(any.error(), "failed to marshal plugin info"));
  anykind::MarshalProto(*any, resp.mutable_extra());
  return resp;
}

namespace {

class GRPCImpl : public api::UnimplementedIntrospectionServer {
 public:
  explicit GRPCImpl(std::shared_ptr<Local> l) : l_(std::move(l)) {}
  Result<api::PluginsResponse> Plugins(const Context& ctx, const api::PluginsRequest& req) override {
    return l_->Plugins(ctx, {req.filters().begin(), req.filters().end()});
  }
  Result<api::ServerResponse> Server(const Context& ctx, const google::protobuf::Empty&) override {
    return l_->Server(ctx);
  }
  Result<api::PluginInfoResponse> PluginInfo(const Context& ctx, const api::PluginInfoRequest& req) override {
    // Absent options become a null pointer, which Local::PluginInfo takes as a request for the
    // record alone.
    if (!req.has_options()) return l_->PluginInfo(ctx, req.type(), req.id(), nullptr);
    auto obj = anykind::UnmarshalAny(req.options());
    if (!obj) return Fail(anykind::InvalidInput(faultset::Wrap(obj.error(), "failed to unmarshal plugin info Options")));
    // The payload can decode to something other than a protobuf message, which a provider cannot
    // take, so the reply is "not implemented" with the type URL.
    if (!obj->message()) {
      return Fail(faultset::Wrapf(faultset::ErrNotImplemented(), "failed to unmarshal plugin info Options: {} is not a message",
                                  req.options().type_url()));
    }
    return l_->PluginInfo(ctx, req.type(), req.id(), obj->message());
  }

 private:
  std::shared_ptr<Local> l_;
};

}  // namespace

void RegisterIntrospectionService(grpcstub::ServiceRegistrar* srv, std::shared_ptr<Local> local) {
  api::RegisterIntrospectionServer(srv, std::make_shared<GRPCImpl>(std::move(local)));
}

namespace {

class Service : public plugin::Instance, public server::GRPCService {
 public:
  explicit Service(std::shared_ptr<Local> l) : l_(std::move(l)) {}
  Result<void> Register(server::GRPCRegistrar& srv) override {
    RegisterIntrospectionService(&srv, l_);
    return Ok();
  }

 private:
  std::shared_ptr<Local> l_;
};

const plugin::Registrar kLocal([] {
  plugin::Registration r;
  r.type = plugin::kServicePlugin;
  r.id = "introspection-service";
  r.requires_ = {plugin::kWarningPlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    // The required plug-in type is listed above because this lookup needs its "deprecations"
    // instance.
    auto w = HB_TRY(ic.GetByID(plugin::kWarningPlugin, "deprecations"));
    auto* ws = dynamic_cast<warning::Service*>(w.get());
    if (!ws) return Fail(Error::New("could not create a local client for warning service"));
    // The warning plug-in lives as long as the set that holds it.
    return std::make_shared<Local>(ic.Plugins(), ic.Property(plugin::kPropertyRootDir), ws);
  };
  return r;
});

const plugin::Registrar kGRPC([] {
  plugin::Registration r;
  r.type = plugin::kGRPCPlugin;
  r.id = "introspection";
  r.requires_ = {plugin::kServicePlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto inst = HB_TRY(ic.GetByID(plugin::kServicePlugin, "introspection-service"));
    auto l = std::dynamic_pointer_cast<Local>(inst);
    if (!l) return Fail(Error::New("could not create a local client for introspection service"));
    // Replaces the root that the service plug-in passed at construction, so the "uuid" file is
    // then looked up in this plug-in's root directory.
    l->UpdateLocal(ic.Property(plugin::kPropertyRootDir));
    return std::make_shared<Service>(std::move(l));
  };
  return r;
});

}  // namespace
}  // namespace hullbay::introspectionservice
