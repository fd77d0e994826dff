// The plug-in registry: the process-wide list of registrations and the walk
// that orders them by their requirements.
//
// Plug-in libraries declare their registrations with static Registrar
// objects, which only put them into a catalog keyed by URI (a second
// registration of the same URI aborts the program). The daemon then moves the
// catalog into the registry in the order of its own registration table with
// RegisterCatalog, because that order decides the load order and static
// initialisers run in no fixed order. Libraries holding registrars must be
// linked whole (hullbay_force_link).
//
// Register and Graph abort the program on programming errors (bad or duplicate
// registrations, dependency loops); TryRegister and TryGraph return the same
// errors for tests.
//
// Thread-safety: every method takes the registry's lock.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "plugin/plugin.h"

namespace hullbay::plugin {

// True means the registration is disabled.
using DisableFilter = std::function<bool(const Registration&)>;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void Register(Registration r);
  Result<void> TryRegister(Registration r);
  // Puts `r` in the place of the registration of the same type and ID (a
  // plug-in of the configuration standing in for a disabled built-in one);
  // not found when there is none.
  Result<void> TryReplace(Registration r);
  // Registrations in dependency order, less the disabled ones.
  std::vector<Registration> Graph(const DisableFilter& filter = nullptr) const;
  Result<std::vector<Registration>> TryGraph(const DisableFilter& filter = nullptr) const;
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Registration>> regs_;
};

// The process-wide registry.
Registry& Global();
inline void Register(Registration r) { Global().Register(std::move(r)); }
inline std::vector<Registration> Graph(const DisableFilter& filter = nullptr) {
  return Global().Graph(filter);
}

// Declares a registration at program start:
//   static plugin::Registrar reg([] { return plugin::Registration{...}; });
class Registrar {
 public:
  explicit Registrar(const std::function<Registration()>& make);
};

// URIs in the catalog, sorted.
std::vector<std::string> CatalogURIs();
// Registers every catalogued registration with `reg`: first those named in
// `order`, in that order (names missing from the catalog are passed over),
// then the rest in URI order. Returns the URIs of `order` that were missing.
std::vector<std::string> RegisterCatalog(Registry& reg, const std::vector<std::string>& order);

}  // namespace hullbay::plugin
