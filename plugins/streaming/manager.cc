#include "plugins/streaming/manager.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "core/leases/leases.h"
#include "core/metadata/db.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/sync/rwlock.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/metadata/metadata.h"

namespace hullbay::streamingplugin {
namespace {

struct state;

// Who reads a registered stream: at most one handle at a time. The gRPC
// call behind it takes one read at a time, and two readers would share its
// messages between them at random.
struct readerSlot {
  std::mutex mu;
  const void* owner = nullptr;  // guarded by mu: the reading handle, or none
};

struct entry {
  std::shared_ptr<streaming::Stream> stream;
  std::string lease;
  std::shared_ptr<readerSlot> reader = std::make_shared<readerSlot>();
};

// The maps, shared by the manager and the managed streams it hands out.
struct state {
  sync::RWLock rwlock;
  // guarded by rwlock: namespace -> name -> entry
  std::map<std::string, std::map<std::string, entry>> streams;
  // guarded by rwlock: namespace -> lease -> names
  std::map<std::string, std::map<std::string, std::set<std::string>>> by_lease;

  // Drops the name from by_lease; rwlock held for writing.
  void dropLeased(const std::string& ns, const std::string& lease, const std::string& name) {
    if (lease.empty()) return;
    auto n = by_lease.find(ns);
    if (n == by_lease.end()) return;
    auto l = n->second.find(lease);
    if (l != n->second.end()) {
      l->second.erase(name);
      if (l->second.empty()) n->second.erase(l);
    }
    if (n->second.empty()) by_lease.erase(n);
  }

  // Removes the entry and answers it; rwlock held for writing. With `only`
  // set, only when the entry holds that stream; with `leased_only`, only
  // when it is held by a lease.
  std::optional<entry> remove(const std::string& ns, const std::string& name, const streaming::Stream* only,
                              bool leased_only = false) {
    auto n = streams.find(ns);
    if (n == streams.end()) return std::nullopt;
    auto it = n->second.find(name);
    if (it == n->second.end()) return std::nullopt;
    if (only != nullptr && it->second.stream.get() != only) return std::nullopt;
    if (leased_only && it->second.lease.empty()) return std::nullopt;
    entry e = std::move(it->second);
    n->second.erase(it);
    if (n->second.empty()) streams.erase(n);
    dropLeased(ns, e.lease, name);
    return e;
  }
};

class managedStream final : public streaming::Stream {
 public:
  managedStream(std::shared_ptr<state> st, const entry& e, std::string ns, std::string name)
      : st_(std::move(st)), s_(e.stream), reader_(e.reader), ns_(std::move(ns)), name_(std::move(name)) {}
  ~managedStream() override { release(); }
  Result<void> Send(const anykind::Any& a) override { return s_->Send(a); }
  Result<anykind::Any> Recv() override {
    if (!claimed_.load(std::memory_order_acquire)) HB_CHECK(ClaimReceive());
    return s_->Recv();
  }
  Result<void> ClaimReceive() override {
    std::lock_guard l(reader_->mu);
    if (reader_->owner != nullptr && reader_->owner != this) {
      return Fail(faultset::Wrapf(faultset::ErrFailedPrecondition(), "stream {} is already being read",
                                  gofmt::Quote(name_)));
    }
    reader_->owner = this;
    claimed_.store(true, std::memory_order_release);
    return Ok();
  }
  Result<void> Close() override {
    {
      std::unique_lock l(st_->rwlock);
      (void)st_->remove(ns_, name_, s_.get());
    }
    release();
    return s_->Close();
  }

 private:
  void release() {
    std::lock_guard l(reader_->mu);
    if (reader_->owner == this) reader_->owner = nullptr;
  }

  const std::shared_ptr<state> st_;
  const std::shared_ptr<streaming::Stream> s_;
  const std::shared_ptr<readerSlot> reader_;
  const std::string ns_;
  const std::string name_;
  std::atomic<bool> claimed_{false};
};

class collection final : public metadata::CollectionContext {
 public:
  // Takes over the write lock, held by the caller.
  explicit collection(std::shared_ptr<state> st) : st_(std::move(st)) {}
  ~collection() override {
    if (!ended_) st_->rwlock.unlock();
  }

  void All(const metadata::NodeFunc& fn) override {
    for (const auto& [ns, m] : st_->streams)
      for (const auto& [name, e] : m) fn(gc::Node{gc::ResourceStream, ns, name});
  }
  void Active(const std::string& ns, const metadata::NodeFunc& fn) override {
    auto n = st_->streams.find(ns);
    if (n == st_->streams.end()) return;
    for (const auto& [name, e] : n->second)
      if (e.lease.empty()) fn(gc::Node{gc::ResourceStream, ns, name});
  }
  void Leased(const std::string& ns, const std::string& lease, const metadata::NodeFunc& fn) override {
    auto n = st_->by_lease.find(ns);
    if (n == st_->by_lease.end()) return;
    auto l = n->second.find(lease);
    if (l == n->second.end()) return;
    for (const auto& name : l->second) fn(gc::Node{gc::ResourceStream, ns, name});
  }
  void Remove(const gc::Node& node) override { removed_.push_back(node); }
  Result<void> Cancel() override {
    if (!ended_) {
      ended_ = true;
      st_->rwlock.unlock();
    }
    return Ok();
  }
  Result<void> Finish() override {
    if (ended_) return Ok();
    std::vector<std::shared_ptr<streaming::Stream>> closing;
    // An unleased stream is a root while it is registered. The collector
    // asks for the roots of the namespaces it knows only, and a stream's
    // namespace may hold nothing else yet: such a stream is reported
    // unreached, and kept all the same.
    for (const auto& node : removed_) {
      if (auto e = st_->remove(node.Namespace, node.Key, nullptr, true)) closing.push_back(std::move(e->stream));
    }
    ended_ = true;
    st_->rwlock.unlock();
    std::vector<Error> errs;
    for (const auto& s : closing) {
      if (auto r = s->Close(); !r) errs.push_back(r.error());
    }
    if (Error e = faultset::Join(std::move(errs))) return Fail(e);
    return Ok();
  }

 private:
  const std::shared_ptr<state> st_;
  std::vector<gc::Node> removed_;
  bool ended_ = false;
};

class manager final : public Manager {
 public:
  manager() : st_(std::make_shared<state>()) {}

  Result<void> Register(const Context& ctx, const std::string& id, std::shared_ptr<streaming::Stream> s) override {
    std::string ns = namespaces::Namespace(ctx).first;
    std::string lease = leases::FromContext(ctx).first;
    std::unique_lock l(st_->rwlock);
    auto& m = st_->streams[ns];
    if (m.contains(id)) return Fail(faultset::ErrAlreadyExists());
    m.emplace(id, entry{std::move(s), lease});
    if (!lease.empty()) st_->by_lease[ns][lease].insert(id);
    return Ok();
  }

  Result<std::shared_ptr<streaming::Stream>> Get(const Context& ctx, const std::string& id) override {
    std::string ns = namespaces::Namespace(ctx).first;
    std::shared_lock l(st_->rwlock);
    auto n = st_->streams.find(ns);
    if (n == st_->streams.end()) return Fail(faultset::ErrNotFound());
    auto it = n->second.find(id);
    if (it == n->second.end()) return Fail(faultset::ErrNotFound());
    return std::shared_ptr<streaming::Stream>(std::make_shared<managedStream>(st_, it->second, ns, id));
  }

  void Unregister(const Context& ctx, const std::string& id, const streaming::Stream* s) override {
    std::string ns = namespaces::Namespace(ctx).first;
    std::unique_lock l(st_->rwlock);
    (void)st_->remove(ns, id, s);
  }

  std::string ReferenceLabel() const override { return kReferenceLabel; }

  Result<std::unique_ptr<metadata::CollectionContext>> StartCollection(const Context&) override {
    st_->rwlock.lock();
    return std::unique_ptr<metadata::CollectionContext>(std::make_unique<collection>(st_));
  }

 private:
  const std::shared_ptr<state> st_;
};

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kStreamingPlugin;
  r.id = kPluginID;
  r.requires_ = {plugin::kMetadataPlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto db = HB_TRY(metadataplugin::GetDB(ic));
    auto m = NewManager();
    db->RegisterCollectibleResource(gc::ResourceStream, m);
    return std::shared_ptr<plugin::Instance>(m);
  };
  return r;
});

}  // namespace

std::shared_ptr<Manager> NewManager() { return std::make_shared<manager>(); }

}  // namespace hullbay::streamingplugin
