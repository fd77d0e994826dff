// The consistency check: every page in use referenced once, none of them on
// the free list, every page below the high-water mark in use or free, keys
// ascending within pages and bounded by their ancestors.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "keeldb/db.h"
#include "keeldb/internal/freelist/freelist.h"
#include "keeldb/tx.h"

namespace hullbay::keeldb {

using common::CompareKeys;
using common::Page;
using common::Pgid;

namespace {

// Keys are arbitrary bytes, so messages show them in hex and stay printable: the key "cc" comes
// out as 6363.
class HexStringer final : public KVStringer {
 public:
  std::string KeyToString(std::string_view k) const override { return common::HexString(k); }
  std::string ValueToString(std::string_view v) const override { return common::HexString(v); }
};

std::string StackText(const std::vector<Pgid>& stack) {
  std::string s = "[";
  for (size_t i = 0; i < stack.size(); i++) {
    if (i) s += " ";
    s += std::to_string(stack[i]);
  }
  return s + "]";
}

// Passes each problem to report and then carries on, unless report throws. The reachable map is
// shared by all buckets of one check, so a page claimed by two different buckets is noticed. The
// referenced objects must outlive the Checker, and the field order matters because callers
// initialise it by position.
struct Checker {
  Tx* tx;
  const KVStringer& kv;
  const std::function<void(Error)>& report;
  std::unordered_map<Pgid, const Page*>& reachable;
  const std::unordered_map<Pgid, bool>& freed;

  void Report(std::string msg) { report(Error::New(std::move(msg))); }

  bool IsFreed(Pgid id) const {
    auto it = freed.find(id);
    return it != freed.end() && it->second;
  }

  void VerifyPageReachable(const Page* p, Pgid hwm, const std::vector<Pgid>& stack) {
    if (p->id > hwm) {
      Report(fmt::format("page {}: out of bounds: {} (stack: {})", p->id, hwm, StackText(stack)));
    }
    // A page with overflow also covers the ids after its own: id 10 with overflow 2 claims 10, 11
    // and 12. Entering each of them finds overlapping tails as well as a second reference to the
    // same head.
    for (Pgid i = 0; i <= p->overflow; i++) {
      Pgid id = p->id + i;
      if (reachable.contains(id)) {
        Report(fmt::format("page {}: multiple references (stack: {})", id, StackText(stack)));
      }
      reachable[id] = p;
    }
    if (IsFreed(p->id)) {
      Report(fmt::format("page {}: reachable freed", p->id));
    } else if (!p->IsBranchPage() && !p->IsLeafPage()) {
      Report(fmt::format("page {}: invalid type: {} (stack: {})", p->id, p->Typ(), StackText(stack)));
    }
  }

  // For index 0, prev is an inclusive bound from the ancestor; for later indexes it must be
  // strictly smaller than key. The upper bound max is exclusive. With ancestor keys "a" and "m",
  // the child under "a" may begin with "a" itself, but "m" must not occur in it. A none bound
  // skips the ancestor tests.
  void VerifyKeyOrder(Pgid pgid, const char* type, int index, std::string_view key,
                      std::string_view prev, std::string_view max, const std::vector<Pgid>& stack) {
    if (index == 0 && !common::IsNone(prev) && CompareKeys(prev, key) > 0) {
      Report(fmt::format(
          "the first key[{}]=(hex){} on {} page({}) needs to be >= the key in the ancestor ({}). "
          "Stack: {}",
          index, kv.KeyToString(key), type, pgid, kv.KeyToString(prev), StackText(stack)));
    }
    if (index > 0) {
      int c = CompareKeys(prev, key);
      if (c > 0) {
        Report(fmt::format(
            "key[{}]=(hex){} on {} page({}) needs to be > (found <) than previous element (hex){}. "
            "Stack: {}",
            index, kv.KeyToString(key), type, pgid, kv.KeyToString(prev), StackText(stack)));
      } else if (c == 0) {
        Report(fmt::format(
            "key[{}]=(hex){} on {} page({}) needs to be > (found =) than previous element (hex){}. "
            "Stack: {}",
            index, kv.KeyToString(key), type, pgid, kv.KeyToString(prev), StackText(stack)));
      }
    }
    if (!common::IsNone(max) && CompareKeys(key, max) >= 0) {
      Report(fmt::format(
          "key[{}]=(hex){} on {} page({}) needs to be < than key of the next element in ancestor "
          "(hex){}. Pages stack: {}",
          index, kv.KeyToString(key), type, pgid, kv.KeyToString(max), StackText(stack)));
    }
  }

  // Descends depth first and returns the last key found in the subtree, which the caller uses as
  // the lower bound for its next element. An empty leaf yields a none view.
  std::string_view KeyOrder(Pgid pgid, std::string_view min_closed, std::string_view max_open,
                            std::vector<Pgid>& stack) {
    // A damaged branch can name one of its ancestors as a child. The depth limit ends such a
    // recursion in a fatal assertion before the call stack runs out.
    if (stack.size() > 64) common::Fatalf("assertion failed: page {}: tree deeper than 64 levels", pgid);
    size_t limit;
    const Page* p = tx->GetPage(pgid, &limit);
    stack.push_back(pgid);
    std::string_view result;
    if (p->IsBranchPage()) {
      std::string_view running_min = min_closed;
      for (uint16_t i = 0; i < p->count; i++) {
        std::string_view key = p->BranchKey(i, limit);
        Pgid child = p->BranchPgid(i, limit);
        // The lower bound is the last key of the previous child's subtree, not the previous branch
        // key. If the branch keys are "a" and "m" but the first child ends in "p", element "m" is
        // reported.
        VerifyKeyOrder(child, "branch", i, key, running_min, max_open, stack);
        std::string_view max_key = max_open;
        // The next element's key closes this child's range; the last child inherits the bound from
        // above.
        if (i + 1 < p->count) max_key = p->BranchKey(static_cast<uint16_t>(i + 1), limit);
        result = KeyOrder(child, key, max_key, stack);
        running_min = result;
      }
    } else if (p->IsLeafPage()) {
      std::string_view running_min = min_closed;
      for (uint16_t i = 0; i < p->count; i++) {
        std::string_view key = p->LeafKey(i, limit);
        VerifyKeyOrder(pgid, "leaf", i, key, running_min, max_open, stack);
        running_min = key;
      }
      if (p->count > 0) result = p->LeafKey(static_cast<uint16_t>(p->count - 1), limit);
    } else {
      Report(fmt::format("unexpected page type (flags: {:x}) for pgId:{}", p->flags, pgid));
    }
    stack.pop_back();
    return result;
  }

  // The first walk enters the pages in reachable, the second checks the keys. The key walk starts
  // with none bounds and a new stack, so pgid is treated as a root even when it lies inside a
  // larger tree.
  void CheckInvariantProperties(Pgid pgid) {
    Pgid hwm = tx->Meta()->pgid;
    tx->ForEachPage(pgid, [&](const Page* p, int, std::vector<Pgid>& stack) {
      VerifyPageReachable(p, hwm, stack);
    });
    std::vector<Pgid> stack;
    KeyOrder(pgid, std::string_view(), std::string_view(), stack);
  }

  void CheckBucket(keeldb::Bucket* b) {
    if (b->Root() == 0) return;
    // A root page seen before is reported as a multiple reference; its
    // nested buckets are not walked again, so a damaged file cannot loop.
    bool seen = reachable.contains(b->Root());
    // The lookup for seen has to come before this call, which enters the root in reachable. Taken
    // afterwards, it would find the root each time and no nested bucket would be walked.
    CheckInvariantProperties(b->Root());
    if (seen) return;
    (void)b->ForEachBucket([&](std::string_view name) -> Result<void> {
      if (keeldb::Bucket* child = b->GetBucket(name)) CheckBucket(child);
      return Ok();
    });
  }

  // Finds the buckets stored under a page when the bucket owning that page is not known. The pages
  // of the tree itself are not verified here, only those of the buckets found in its leaves.
  void CheckBucketInPage(Pgid pgid) {
    size_t limit;
    const Page* p = tx->GetPage(pgid, &limit);
    if (p->IsBranchPage()) {
      for (uint16_t i = 0; i < p->count; i++) CheckBucketInPage(p->BranchPgid(i, limit));
    } else if (p->IsLeafPage()) {
      for (uint16_t i = 0; i < p->count; i++) {
        std::string_view k, v;
        uint32_t flags;
        p->LeafKV(i, limit, &k, &v, &flags);
        if ((flags & common::kBucketLeafFlag) == 0) continue;
        keeldb::Bucket* holder = tx->NewBucket();
        // A temporary bucket rooted at this very leaf lets GetBucket resolve k without the real
        // parent.
        holder->InitHeader(common::InBucket{pgid, 0});
        if (keeldb::Bucket* child = holder->GetBucket(k)) CheckBucket(child);
      }
    } else {
      Report(fmt::format("unexpected page type (flags: {:x}) for pgId:{}", p->flags, pgid));
    }
  }
};

}  // namespace

const KVStringer& HexKVStringer() {
  // The static lives until the program exits, so a config may keep its address.
  static const HexStringer s;
  return s;
}

CheckOption WithKVStringer(const KVStringer& s) {
  // Only the address is stored, so the stringer must outlive the check.
  return [&s](CheckConfig& c) { c.kv_stringer = &s; };
}

CheckOption WithPageId(Pgid id) {
  return [id](CheckConfig& c) { c.page_id = id; };
}

void CheckBucketPages(Tx* tx, keeldb::Bucket* b, std::unordered_map<Pgid, const Page*>& reachable,
                      const std::unordered_map<Pgid, bool>& freed, const KVStringer& kv,
                      const std::function<void(Error)>& report) {
  Checker c{tx, kv, report, reachable, freed};
  c.CheckBucket(b);
}

void CheckInto(Tx* tx, const CheckConfig& cfg, const std::function<void(Error)>& report) {
  keeldb::DB* db = tx->DB();
  db->LoadFreelist();
  std::unordered_map<Pgid, bool> freed;
  std::vector<Pgid> ids;
  db->WithFreelist([&](freelist::Interface& fl) {
    ids.resize(fl.Count());
    fl.Copyall(ids.data(), ids.size());
  });
  for (Pgid id : ids) {
    // The lookup inserts false for a new id, so the first occurrence passes and the second is
    // reported.
    if (freed[id]) report(Error::New(fmt::format("page {}: already freed", id)));
    freed[id] = true;
  }
  std::unordered_map<Pgid, const Page*> reachable;
  size_t limit;
  // Pages 0 and 1 and the stored free list belong to no bucket. Without these entries the scan for
  // unreachable pages would report them.
  reachable[0] = tx->GetPage(0, &limit);
  reachable[1] = tx->GetPage(1, &limit);
  const common::Meta* meta = tx->Meta();
  if (meta->IsFreelistPersisted()) {
    const Page* fp = tx->GetPage(meta->freelist, &limit);
    for (Pgid i = 0; i <= fp->overflow; i++) reachable[meta->freelist + i] = fp;
  }
  Checker c{tx, *cfg.kv_stringer, report, reachable, freed};
  // Page id 0 selects the whole database. Only then does a page that was not reached mean
  // anything, since page mode walks just one subtree.
  if (cfg.page_id == 0) {
    c.CheckBucket(tx->RootBucket());
    for (Pgid i = 0; i < meta->pgid; i++) {
      if (!reachable.contains(i) && !c.IsFreed(i)) {
        report(Error::New(fmt::format("page {}: unreachable unfreed", i)));
      }
    }
    return;
  }
  if (cfg.page_id < 2 || cfg.page_id >= meta->pgid) {
    report(Error::New(fmt::format("page ID ({}) out of range [{}, {})", cfg.page_id, 2, meta->pgid)));
    return;
  }
  // This order matters: the depth limit in KeyOrder stops at a cyclic subtree before
  // CheckBucketInPage, which has no limit of its own, descends into it.
  c.CheckInvariantProperties(cfg.page_id);
  c.CheckBucketInPage(cfg.page_id);
}

// ---- the queue between the checking thread and its caller ------------------

struct CheckResult::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> slot;
  bool done = false;
  bool cancelled = false;
  std::thread thread;
};

namespace {
// Thrown out of the report callback to unwind the nested walks once the caller has given up.
struct Cancelled {};
}  // namespace

CheckResult::~CheckResult() {
  if (!state_) return;
  {
    std::lock_guard l(state_->mu);
    // Set under the lock so that the checking thread cannot miss the wakeup between testing its
    // condition and going to sleep. The join must follow, because the thread uses this state and
    // the transaction.
    state_->cancelled = true;
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

bool CheckResult::Next(Error* err) {
  std::unique_lock l(state_->mu);
  state_->cv.wait(l, [&] { return state_->slot.has_value() || state_->done; });
  if (!state_->slot) return false;
  *err = std::move(*state_->slot);
  // A moved-from optional still holds a value; without the reset the sender would wait forever.
  state_->slot.reset();
  state_->cv.notify_all();
  return true;
}

std::vector<Error> CheckResult::Drain() {
  std::vector<Error> out;
  Error e;
  while (Next(&e)) out.push_back(e);
  return out;
}

// Runs the check on its own thread, which reads through this transaction, so the transaction must
// stay open until the result is destroyed. The thread's raw state pointer stays valid because that
// destructor joins first.
CheckResult Tx::Check(std::vector<CheckOption> options) {
  CheckConfig cfg;
  for (auto& o : options) o(cfg);
  auto state = std::make_shared<CheckResult::State>();
  CheckResult::State* s = state.get();
  state->thread = std::thread([this, cfg, s] {
    auto send = [s](Error e) {
      std::unique_lock l(s->mu);
      s->cv.wait(l, [&] { return !s->slot.has_value() || s->cancelled; });
      if (s->cancelled) throw Cancelled{};
      s->slot = std::move(e);
      s->cv.notify_all();
      // Unbuffered: the check goes on only once the caller took the message.
      s->cv.wait(l, [&] { return !s->slot.has_value() || s->cancelled; });
      if (s->cancelled) throw Cancelled{};
    };
    try {
      common::RecoverScope recover;
      try {
        CheckInto(this, cfg, send);
      } catch (const common::FatalError& f) {
        // This send can itself throw Cancelled, which is why the handler sits inside the outer
        // try.
        send(Error::New("panic: " + f.message));
      }
    } catch (const Cancelled&) {
    }
    {
      std::lock_guard l(s->mu);
      // Reached after a full, a failed and a cancelled check alike; otherwise Next would block for
      // good.
      s->done = true;
    }
    s->cv.notify_all();
  });
  return CheckResult(std::move(state));
}

}  // namespace hullbay::keeldb
