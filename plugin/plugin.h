// The plug-in model of the daemon: registrations, their results, the set of
// initialised plug-ins and the init context handed to each init function.
//
// Every component of the daemon is a plug-in. A Registration names its type,
// its ID, the types it needs, its default configuration record and its init
// function. The server assembly walks the registrations in dependency order
// (Registry::Graph), builds an InitContext for each, calls Init and adds the
// resulting Plugin to one Set. Plug-ins find each other only through the
// lookups of InitContext (GetByID, GetSingle, GetByType).
//
// Instances are objects derived from plugin::Instance; optional abilities
// (Closer, a server's Start, a service's Register...) are separate interfaces
// that callers find with dynamic_cast.
//
// Thread-safety: a Set and the init contexts are written only by the start-up
// walk on one thread and only read afterwards, by any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "plugin/config_record.h"

namespace hullbay::plugin {

// A kind of plug-in: "io.hullbay." + kind + "." + version.
using Type = std::string;

// The errors of the plug-in library; each is one value, tested with
// faultset::Is also when wrapped.
const Error& NoTypeError();              // "plugin: no type"
const Error& NoIDError();                // "plugin: no id"
const Error& DuplicateIDError();         // "plugin: id already registered"
const Error& InvalidRequiresError();     // "invalid requires"
const Error& DependencyLoopError();      // "plugin: dependency loop detected"
const Error& SkipPluginError();          // "skip plugin"
const Error& AlreadyInitializedError();  // "plugin: already initialized"
const Error& NotFoundError();            // "plugin: not found"
const Error& MultipleInstancesError();   // "plugin: multiple instances"

// True when err is, or wraps, SkipPluginError.
bool IsSkipPlugin(const Error& err);
// "skip plugin: <reason>": the skip error with why the plug-in declined to
// load, which start-up logs; IsSkipPlugin holds for it.
Error SkipPluginBecause(std::string_view reason);

// Base of every plug-in instance.
class Instance {
 public:
  virtual ~Instance() = default;
};

// Offered by instances that hold resources to release at shutdown.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Result<void> Close() = 0;
};

// An OCI platform record, as plug-ins report it in their metadata.
struct Platform {
  std::string os;
  std::string architecture;
  std::string variant;
  std::string os_version;
  std::vector<std::string> os_features;
};

struct Meta {
  std::vector<Platform> platforms;
  std::map<std::string, std::string> exports;
  std::vector<std::string> capabilities;
};

class InitContext;
class Set;

using InitFn = std::function<Result<std::shared_ptr<Instance>>(InitContext&)>;
using ConfigMigration = std::function<Result<void>(const Context&, int version, PluginsTable&)>;

// The migration of a plug-in whose table moved to another key: in files
// older than `before_version`, the entry `from` (when present) replaces
// the entry `to`.
ConfigMigration MoveConfigEntry(int before_version, std::string from, std::string to);

struct Registration {
  Type type;
  std::string id;
  // The default configuration record; null when the plug-in takes none. The
  // loader decodes the plug-in's table onto this very record.
  std::shared_ptr<ConfigRecord> config;
  std::vector<Type> requires_;
  InitFn init_fn;
  ConfigMigration config_migration;

  std::string URI() const { return type + "." + id; }
};

// The result of one initialisation.
class Plugin {
 public:
  Plugin(Registration reg, std::shared_ptr<ConfigRecord> config, Meta meta,
         std::shared_ptr<Instance> instance, Error err)
      : registration(std::move(reg)),
        config(std::move(config)),
        meta(std::move(meta)),
        instance_(std::move(instance)),
        err_(std::move(err)) {}

  const Registration registration;
  const std::shared_ptr<ConfigRecord> config;
  const Meta meta;

  const Error& Err() const { return err_; }
  // The instance, or the init error.
  Result<std::shared_ptr<plugin::Instance>> GetInstance() const {
    if (err_) return Fail(err_);
    return instance_;
  }
  const std::shared_ptr<plugin::Instance>& RawInstance() const { return instance_; }

 private:
  std::shared_ptr<plugin::Instance> instance_;
  Error err_;
};

class Set {
 public:
  // Fails with AlreadyInitializedError when the type and ID are present.
  Result<void> Add(std::shared_ptr<Plugin> p);
  // The plug-in, or null.
  std::shared_ptr<Plugin> Get(const Type& type, const std::string& id) const;
  // Every plug-in in the order added, failed ones included.
  const std::vector<std::shared_ptr<Plugin>>& GetAll() const { return ordered_; }
  const std::map<std::string, std::shared_ptr<Plugin>>* OfType(const Type& type) const;

 private:
  std::vector<std::shared_ptr<Plugin>> ordered_;
  std::map<Type, std::map<std::string, std::shared_ptr<Plugin>>> by_type_and_id_;
};

class InitContext {
 public:
  InitContext(Context ctx, Set* plugins) : context(std::move(ctx)), plugins_(plugins) {}

  Context context;
  std::map<std::string, std::string> properties;
  std::shared_ptr<ConfigRecord> config;
  // Called once during init by a plug-in that becomes ready later; the
  // returned function is called when it is ready. Absent outside the daemon.
  std::function<std::function<void()>()> register_readiness;
  std::shared_ptr<Meta> meta = std::make_shared<Meta>();

  // The configuration record as its concrete type (null if absent or other).
  template <typename T>
  std::shared_ptr<T> ConfigAs() const {
    return std::dynamic_pointer_cast<T>(config);
  }
  std::string Property(const std::string& key) const {
    auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
  }

  Result<std::shared_ptr<Instance>> GetSingle(const Type& type) const;
  Result<std::shared_ptr<Instance>> GetByID(const Type& type, const std::string& id) const;
  Result<std::map<std::string, std::shared_ptr<Instance>>> GetByType(const Type& type) const;
  const std::vector<std::shared_ptr<Plugin>>& GetAll() const { return plugins_->GetAll(); }
  Set* Plugins() const { return plugins_; }

  // Typed lookup: the instance found by GetByID, cast to T.
  template <typename T>
  Result<std::shared_ptr<T>> GetByIDAs(const Type& type, const std::string& id) const {
    auto r = GetByID(type, id);
    if (!r) return Fail(r.error());
    auto t = std::dynamic_pointer_cast<T>(*r);
    if (!t) return Fail(faultset::Errorf("plugin {}.{} has an unexpected type", type, id));
    return t;
  }

 private:
  Set* plugins_;
};

// Calls the init function and packs its outcome. Never fails itself.
std::shared_ptr<Plugin> Init(const Registration& reg, InitContext& ic);

// Well-known property keys of an init context.
inline constexpr const char* kPropertyRootDir = "io.hullbay.plugin.root";
inline constexpr const char* kPropertyStateDir = "io.hullbay.plugin.state";
inline constexpr const char* kPropertyGRPCAddress = "io.hullbay.plugin.grpc.address";
inline constexpr const char* kPropertyFERROWAddress = "io.hullbay.plugin.ferrow.address";

}  // namespace hullbay::plugin
