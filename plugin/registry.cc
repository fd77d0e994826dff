#include "plugin/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace hullbay::plugin {

namespace {

[[noreturn]] void Die(const Error& err) {
  std::fprintf(stderr, "panic: %s\n", err.Text().c_str());
  std::fflush(stderr);
  std::abort();
}

Error Check(const std::vector<std::shared_ptr<const Registration>>& regs, const Registration& r) {
  if (r.type.empty()) return NoTypeError();
  if (r.id.empty()) return NoIDError();
  for (const auto& o : regs) {
    if (o->type == r.type && o->id == r.id) return faultset::Wrapf(DuplicateIDError(), "{}", r.URI());
  }
  for (const auto& t : r.requires_) {
    if ((t == "*" && r.requires_.size() != 1) || t == r.type) return InvalidRequiresError();
  }
  return {};
}

}  // namespace

Result<void> Registry::TryRegister(Registration r) {
  std::unique_lock lock(mu_);
  if (Error e = Check(regs_, r)) return Fail(e);
  regs_.push_back(std::make_shared<const Registration>(std::move(r)));
  return Ok();
}

Result<void> Registry::TryReplace(Registration r) {
  std::unique_lock lock(mu_);
  for (auto& o : regs_) {
    if (o->type != r.type || o->id != r.id) continue;
    std::vector<std::shared_ptr<const Registration>> others;
    for (const auto& x : regs_) {
      if (x != o) others.push_back(x);
    }
    if (Error e = Check(others, r)) return Fail(e);
    o = std::make_shared<const Registration>(std::move(r));
    return Ok();
  }
  return Fail(faultset::Wrapf(faultset::ErrNotFound(), "{}", r.URI()));
}

void Registry::Register(Registration r) {
  if (auto res = TryRegister(std::move(r)); !res) Die(res.error());
}

size_t Registry::Size() const {
  std::shared_lock lock(mu_);
  return regs_.size();
}

Result<std::vector<Registration>> Registry::TryGraph(const DisableFilter& filter) const {
  std::shared_lock lock(mu_);
  std::set<const Registration*> done;
  if (filter) {
    for (const auto& r : regs_) {
      if (filter(*r)) done.insert(r.get());
    }
  }
  std::vector<Registration> out;
  out.reserve(regs_.size() - done.size());
  std::vector<const Registration*> path;
  Error loop;

  // Depth-first over the requirements; a registration already on the path
  // means a cycle.
  std::function<bool()> walk = [&]() -> bool {
    const Registration* p = path.back();
    for (const auto& t : p->requires_) {
      for (const auto& q : regs_) {
        if (!(t == "*" || q->type == t) || q.get() == p || done.count(q.get())) continue;
        if (std::find(path.begin(), path.end() - 1, q.get()) != path.end() - 1) {
          loop = faultset::Wrapf(DependencyLoopError(), "circular plugin dependency at {}", q->URI());
          return false;
        }
        path.push_back(q.get());
        if (!walk()) return false;
        path.pop_back();
        done.insert(q.get());
        out.push_back(*q);
      }
    }
    return true;
  };

  for (const auto& r : regs_) {
    if (done.count(r.get())) continue;
    path.assign(1, r.get());
    if (!walk()) return Fail(loop);
    done.insert(r.get());
    out.push_back(*r);
  }
  return out;
}

std::vector<Registration> Registry::Graph(const DisableFilter& filter) const {
  auto r = TryGraph(filter);
  if (!r) Die(r.error());
  return std::move(*r);
}

Registry& Global() {
  static Registry* r = new Registry();
  return *r;
}

namespace {
std::mutex& CatalogMu() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::map<std::string, Registration>& Catalog() {
  static auto* c = new std::map<std::string, Registration>();
  return *c;
}
}  // namespace

Registrar::Registrar(const std::function<Registration()>& make) {
  Registration r = make();
  std::lock_guard lock(CatalogMu());
  if (r.type.empty()) Die(NoTypeError());
  if (r.id.empty()) Die(NoIDError());
  std::string uri = r.URI();
  if (Catalog().count(uri)) Die(faultset::Wrapf(DuplicateIDError(), "{}", uri));
  Catalog().emplace(std::move(uri), std::move(r));
}

std::vector<std::string> CatalogURIs() {
  std::lock_guard lock(CatalogMu());
  std::vector<std::string> out;
  for (const auto& [uri, r] : Catalog()) out.push_back(uri);
  return out;
}

std::vector<std::string> RegisterCatalog(Registry& reg, const std::vector<std::string>& order) {
  std::map<std::string, Registration> rest;
  {
    std::lock_guard lock(CatalogMu());
    rest = Catalog();
  }
  std::vector<std::string> missing;
  for (const auto& uri : order) {
    auto it = rest.find(uri);
    if (it == rest.end()) {
      missing.push_back(uri);
      continue;
    }
    reg.Register(it->second);
    rest.erase(it);
  }
  for (auto& [uri, r] : rest) reg.Register(r);
  return missing;
}

}  // namespace hullbay::plugin
