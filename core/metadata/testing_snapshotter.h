// A small directory-backed snapshotter for the tests of the views and the
// collector: one directory per snapshot under a root, records in memory,
// bind mounts. It keeps the contract the views rely on (already exists,
// not found, parent must be committed, no removal of a parent with
// children, Walk with filters) and counts calls. Hooks let a test make
// operations fail.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/snapshots/snapshots.h"
#include "pkg/filters/filters.h"
#include "pkg/sys/fs.h"

namespace hullbay::metadata::testing {

// Prepare and View both funnel into create, which makes a numbered directory and a record under
// the caller's key; Commit then moves that record to a new name while the directory stays where it
// is. children_ counts the records that sit on each parent, and Remove refuses while that count is
// above zero. One mutex guards the records, the counts and the logs that tests read back, while
// the hooks and call counters are used outside it. Mounts point at a snapshot's own directory
// alone, so a child does not show its parent's files.
class DirSnapshotter : public snapshots::Snapshotter, public snapshots::Cleaner {
 public:
  explicit DirSnapshotter(std::string root) : root_(std::move(root)) { (void)sys::MkdirAll(root_, 0755); }

  // Hooks: return an error to make the call fail before it changes anything.
  std::function<Result<void>(const std::string& key)> remove_hook;
  // Runs for View as well as Prepare, since both go through create; it is called without mu_ held.
  std::function<Result<void>(const std::string& key)> prepare_hook;
  std::function<Result<void>()> cleanup_hook;
  // Like a snapshotter that can fetch layers itself: a Prepare or View
  // whose "hullbay.io/snapshot.ref" label names a committed snapshot on the
  // same parent answers already exists.
  bool honour_targets = true;
  // Counts Prepare and View together, including calls that a hook or a check then turns down.
  std::atomic<int> prepares{0};
  std::atomic<int> stats{0};
  std::atomic<int> cleanups{0};

  Result<void> Close() override { return Ok(); }

  Result<snapshots::MountList> Prepare(const Context& ctx, const std::string& key, const std::string& parent,
                                       const snapshots::Opts& opts) override {
    return create(key, parent, opts, snapshots::Kind::kActive);
  }
  Result<snapshots::MountList> View(const Context& ctx, const std::string& key, const std::string& parent,
                                    const snapshots::Opts& opts) override {
    return create(key, parent, opts, snapshots::Kind::kView);
  }

  // The labels come from opts alone and replace those given at Prepare; Created and the directory
  // carry over from the active record.
  Result<void> Commit(const Context&, const std::string& name, const std::string& key,
                      const snapshots::Opts& opts) override {
    snapshots::Info base = HB_TRY(snapshots::ApplyOpts(opts));
    std::lock_guard l(mu_);
    auto it = snaps_.find(key);
    // A view or an already committed snapshot gets the same not-found error as an unknown key.
    if (it == snaps_.end() || it->second.info.Kind != snapshots::Kind::kActive) {
      return Fail(faultset::Wrap(faultset::ErrNotFound(), "snapshot " + key + " does not exist"));
    }
    if (snaps_.contains(name)) return Fail(faultset::Wrap(faultset::ErrAlreadyExists(), "snapshot " + name));
    // A copy, because the erase below destroys the record that `it` points to.
    entry e = it->second;
    // A parent in opts counts only for a snapshot prepared without one; otherwise the parent from
    // create stays, already counted. For example, prepared on "" and committed with Parent "a",
    // the record moves onto "a" and children_["a"] goes from 0 to 1.
    if (e.info.Parent.empty() && !base.Parent.empty()) {
      auto p = snaps_.find(base.Parent);
      if (p == snaps_.end()) return Fail(faultset::Wrap(faultset::ErrNotFound(), "parent " + base.Parent));
      e.info.Parent = base.Parent;
      children_[base.Parent]++;
    }
    snaps_.erase(it);
    e.info.Kind = snapshots::Kind::kCommitted;
    e.info.Name = name;
    e.info.Labels = base.Labels;
    e.info.Updated = Timestamp::Now();
    snaps_.emplace(name, std::move(e));
    return Ok();
  }

  Result<snapshots::MountList> Mounts(const Context&, const std::string& key) override {
    std::lock_guard l(mu_);
    auto it = snaps_.find(key);
    if (it == snaps_.end()) return Fail(faultset::Wrap(faultset::ErrNotFound(), "snapshot " + key + " does not exist"));
    return mountsOf(it->second);
  }

  Result<void> Remove(const Context&, const std::string& key) override {
    // Called before the lock is taken, so the hook may itself use methods such as Has or Stat; mu_
    // is not recursive.
    if (remove_hook) HB_CHECK(remove_hook(key));
    std::lock_guard l(mu_);
    auto it = snaps_.find(key);
    if (it == snaps_.end()) return Fail(faultset::Wrap(faultset::ErrNotFound(), "snapshot " + key + " does not exist"));
    // With "b" prepared on "a", children_["a"] is 1 and removing "a" fails; removing "b" first
    // brings it to 0, and then "a" can go.
    if (auto c = children_.find(key); c != children_.end() && c->second > 0) {
      return Fail(faultset::Wrap(faultset::ErrFailedPrecondition(), "cannot remove snapshot with child"));
    }
    // The directory goes before the record, so if this step fails the record and the parent's
    // count are unchanged and Remove can be called again.
    HB_CHECK(sys::RemoveAll(it->second.dir));
    if (!it->second.info.Parent.empty()) children_[it->second.info.Parent]--;
    snaps_.erase(it);
    removed_.push_back(key);
    return Ok();
  }

  Result<snapshots::Info> Stat(const Context&, const std::string& key) override {
    stats++;
    std::lock_guard l(mu_);
    auto it = snaps_.find(key);
    if (it == snaps_.end()) return Fail(faultset::Wrap(faultset::ErrNotFound(), "snapshot " + key + " does not exist"));
    return it->second.info;
  }

  Result<snapshots::Info> Update(const Context&, const snapshots::Info& info,
                                 const std::vector<std::string>& fieldpaths) override {
    std::lock_guard l(mu_);
    auto it = snaps_.find(info.Name);
    if (it == snaps_.end()) return Fail(faultset::Wrap(faultset::ErrNotFound(), "snapshot " + info.Name));
    // Only the labels are passed for changing, so Kind, Parent and Created keep their stored
    // values whatever info holds.
    HB_CHECK(snapshots::ApplyUpdatePaths(info, fieldpaths, &it->second.info.Labels));
    it->second.info.Updated = Timestamp::Now();
    // Keeps the request as it came in, not the merged record, and only after the update succeeded.
    last_update_ = info;
    return it->second.info;
  }

  Result<snapshots::Usage> Usage(const Context&, const std::string& key) override {
    std::lock_guard l(mu_);
    if (!snaps_.contains(key)) return Fail(faultset::Wrap(faultset::ErrNotFound(), "snapshot " + key));
    // The same fixed figures for each known key; the directory is not measured.
    return snapshots::Usage{1, 0};
  }

  Result<void> Walk(const Context& ctx, const snapshots::WalkFunc& fn,
                    const std::vector<std::string>& fs) override {
    auto filter = filters::ParseAll(fs);
    if (!filter) return Fail(filter.error());
    std::vector<snapshots::Info> infos;
    {
      std::lock_guard l(mu_);
      // Set only after the filters parsed, so a bad filter leaves the list of the previous walk in
      // place.
      walk_filters_ = fs;
      for (const auto& [k, e] : snaps_) {
        if ((*filter)->Match(*snapshots::AdaptInfo(e.info))) infos.push_back(e.info);
      }
    }
    // fn gets copies, in key order and with the lock released, so it may call back into the
    // snapshotter, for instance to remove what it is shown. The first error from fn ends the walk.
    for (const auto& info : infos) HB_CHECK(fn(ctx, info));
    return Ok();
  }

  Result<void> Cleanup(const Context&) override {
    cleanups++;
    if (cleanup_hook) return cleanup_hook();
    return Ok();
  }

  // Test views of the state.
  bool Has(const std::string& key) {
    std::lock_guard l(mu_);
    return snaps_.contains(key);
  }
  std::vector<std::string> Keys() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& [k, e] : snaps_) out.push_back(k);
    return out;
  }
  std::vector<std::string> Removed() {
    std::lock_guard l(mu_);
    return removed_;
  }
  std::vector<std::string> WalkFilters() {
    std::lock_guard l(mu_);
    return walk_filters_;
  }
  snapshots::Info LastUpdate() {
    std::lock_guard l(mu_);
    return last_update_;
  }

 private:
  struct entry {
    snapshots::Info info;
    std::string dir;
  };

  snapshots::MountList mountsOf(const entry& e) {
    mount::Mount m;
    m.Type = "bind";
    m.Source = e.dir;
    m.Options = {"rbind", e.info.Kind == snapshots::Kind::kView ? "ro" : "rw"};
    return {m};
  }

  Result<snapshots::MountList> create(const std::string& key, const std::string& parent,
                                      const snapshots::Opts& opts, snapshots::Kind kind) {
    prepares++;
    if (prepare_hook) HB_CHECK(prepare_hook(key));
    snapshots::Info base = HB_TRY(snapshots::ApplyOpts(opts));
    std::lock_guard l(mu_);
    if (snaps_.contains(key)) return Fail(faultset::Wrap(faultset::ErrAlreadyExists(), "snapshot " + key));
    // Example: "c1" is committed on "" with the ref label "x". Preparing "k2" on "" with the same
    // label fails with "target snapshot x" and creates nothing; on another parent, or with
    // honour_targets off, "c1" does not stand in the way.
    if (auto t = base.Labels.find(snapshots::kLabelSnapshotRef); honour_targets && t != base.Labels.end()) {
      for (const auto& [k, e] : snaps_) {
        auto l = e.info.Labels.find(snapshots::kLabelSnapshotRef);
        if (e.info.Kind == snapshots::Kind::kCommitted && e.info.Parent == parent && l != e.info.Labels.end() &&
            l->second == t->second) {
          return Fail(faultset::Wrap(faultset::ErrAlreadyExists(), "target snapshot " + t->second));
        }
      }
    }
    if (!parent.empty()) {
      auto p = snaps_.find(parent);
      if (p == snaps_.end()) return Fail(faultset::Wrap(faultset::ErrNotFound(), "parent " + parent));
      if (p->second.info.Kind != snapshots::Kind::kCommitted) {
        return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "parent " + parent + " is not committed"));
      }
    }
    entry e;
    // The number only grows, so a key that is removed and prepared again gets a new directory, not
    // the old path.
    e.dir = root_ + "/" + std::to_string(++seq_);
    HB_CHECK(sys::MkdirAll(e.dir, 0755));
    e.info.Kind = kind;
    e.info.Name = key;
    e.info.Parent = parent;
    e.info.Labels = base.Labels;
    e.info.Created = Timestamp::Now();
    e.info.Updated = e.info.Created;
    // Built before the record is moved into the map, as the move leaves e without its directory
    // name.
    auto mounts = mountsOf(e);
    // Counted only once the directory exists, so a failed MkdirAll adds no child that Remove could
    // never take off again.
    if (!parent.empty()) children_[parent]++;
    snaps_.emplace(key, std::move(e));
    return mounts;
  }

  const std::string root_;
  std::mutex mu_;
  std::map<std::string, entry> snaps_;  // guarded by mu_
  // Entries stay behind at zero, hence the test for a count above zero in Remove.
  std::map<std::string, int> children_;  // guarded by mu_: parent -> children
  std::vector<std::string> removed_;     // guarded by mu_
  std::vector<std::string> walk_filters_;  // guarded by mu_
  snapshots::Info last_update_;          // guarded by mu_
  uint64_t seq_ = 0;                     // guarded by mu_
};

}  // namespace hullbay::metadata::testing
