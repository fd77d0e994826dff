/*
 * Runs mark-and-sweep garbage collection over the metadata database. GarbageCollect holds the
 * write lock while a gcContext gathers roots in a read transaction, follows references from them,
 * and, if something stayed unreached, deletes those records in an update transaction. References
 * come from record fields and from labels; scanRoots first turns backward and conditional labels
 * into edges, so it must finish before references is called. Registered collectors join in through
 * collection contexts, which are finished on success and cancelled on failure. The removal pass
 * deletes records only and notes the affected stores as dirty; their own cleanup then runs in
 * background tasks.
 */
#include "core/metadata/gc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/events/events.h"
#include "core/metadata/buckets.h"
#include "core/metadata/content_store.h"
#include "core/metadata/db.h"
#include "core/metadata/keelutil/keelutil.h"
#include "core/metadata/snapshotter.h"
#include "events/image.pb.h"
#include "events/snapshot.pb.h"
#include "keeldb/keeldb.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/sync/task_group.h"

namespace hullbay::metadata {
namespace {

using gc::Node;
using Clock = std::chrono::steady_clock;

// A removal event waiting for publication.
struct namespacedEvent {
  std::string ns;
  bool image = false;  // else a snapshot removal
  std::string key;
  std::string snapshotter;
};

// A condition of a conditional snapshot reference: usedat<d or usedat>d.
struct condition {
  // holds treats whatever is not '<' as '>', which works because sendLabelRefs passes on no other
  // operator.
  char op = '<';
  std::chrono::nanoseconds d{0};

  // For "usedat<24h", a time two hours ago gives 2h < 24h and holds, while one 30 hours ago does
  // not. An age exactly equal to d satisfies neither operator.
  bool holds(const Timestamp& usedat) const {
    auto elapsed = Timestamp::Now().Sub(usedat);
    return op == '<' ? elapsed < d : elapsed > d;
  }
};

// Go duration text with units only: one or more "<digits><unit>".
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  // Any malformed piece rejects the whole text instead of yielding a partial sum. "1h30m" adds
  // 3600 s and 1800 s to 5400 s; "1.5h" fails because "." is taken as the unit, "-5s" because no
  // digit comes first, and "10" because its unit is empty.
  if (s.empty()) return std::nullopt;
  std::chrono::nanoseconds total{0};
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    int64_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The next digit can be as large as 9, so n * 10 + 9 must still fit; the limit is tested
      // before the multiplication because signed overflow is undefined.
      if (n > (INT64_MAX - 9) / 10) return std::nullopt;
      n = n * 10 + (s[i] - '0');
      i++;
    }
    if (i == start) return std::nullopt;
    size_t ustart = i;
    while (i < s.size() && !(s[i] >= '0' && s[i] <= '9')) i++;
    std::string_view unit = s.substr(ustart, i - ustart);
    int64_t mult = 0;
    if (unit == "ns") mult = 1;
    else if (unit == "us") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000;
    else if (unit == "m") mult = 60LL * 1000000000;
    else if (unit == "h") mult = 3600LL * 1000000000;
    else return std::nullopt;
    // mult is at least 1 here, since an unknown unit has already returned, so the division is
    // defined and the product on the next line fits.
    if (n > INT64_MAX / mult) return std::nullopt;
    total += std::chrono::nanoseconds(n * mult);
  }
  return total;
}

// fn is a reference from the labelled record to the named node, and bref is the reverse, from the
// named node to the record. root keeps the record itself, condition is a reference that counts
// only while a time test holds, and conditionalV supplies the time being tested.
enum class handlerKind { fn, bref, root, condition, conditionalV };

// How a row turns a label into a node.
enum class rowShape {
  exact,      // the prefix itself, or the prefix followed by '.' or '/'
  snapshot,   // every key with the prefix; node key "<S>/<value>"
  any,        // every key with the prefix
};

// shape and type are read for fn and bref rows only; the other kinds are handled by their own
// branches in sendLabelRefs.
struct referenceLabelHandler {
  std::string key;
  handlerKind kind;
  rowShape shape = rowShape::exact;
  gc::ResourceType type = 0;
};

// The callbacks of one sendLabelRefs call; absent ones are null.
struct labelCallbacks {
  // The pointers refer to std::function objects of the caller, which must live until sendLabelRefs
  // returns. Leaving one null is how a caller ignores that kind of label.
  const std::function<void(Node)>* fn = nullptr;
  const std::function<void(Node)>* bref = nullptr;
  const std::function<void()>* root = nullptr;
  const std::function<void(Node, condition)>* condition = nullptr;
  const std::function<void(Timestamp)>* conditionalV = nullptr;
};

// Leaves *t untouched when the text does not parse, so the result has to be tested before t is
// used.
bool epoch(std::string_view s, Timestamp* t) {
  auto r = Timestamp::Parse(s);
  if (!r) return false;
  *t = *r;
  return true;
}

// The per-run view of the metadata store that marking works on.
class gcContext {
 public:
  gcContext(const Context& ctx, const std::map<gc::ResourceType, std::shared_ptr<Collector>>& collectors);

  Result<void> scanRoots(const Context& ctx, keeldb::Tx& tx, std::vector<Node>* roots);
  Result<void> references(const Context& ctx, keeldb::Tx& tx, const Node& node, std::vector<Node>* out);
  Result<void> scanAll(const Context& ctx, keeldb::Tx& tx, const std::function<Result<void>(const Context&, const Node&)>& fn);
  // The optional carries an event for a removed snapshot or image. It is empty for other types and
  // when the bucket that would hold the record does not exist.
  Result<std::optional<namespacedEvent>> remove(const Context& ctx, keeldb::Tx& tx, const Node& node);
  void cancel(const Context& ctx);
  void finish(const Context& ctx, sync::TaskGroup& tasks);

 private:
  // The two halves of the conditional references to one snapshot: values are times from the
  // snapshot's own labels, reference lists the referring nodes with their conditions. They come
  // from different records, so they are matched only once scanRoots has read them all.
  struct conditional {
    std::vector<Timestamp> values;
    std::vector<std::pair<Node, condition>> reference;
  };

  void sendLabelRefs(std::string_view ns, keeldb::Bucket* bkt, const labelCallbacks& cb);
  bool isExpiredImage(const Context& ctx, std::string_view name, keeldb::Bucket* bkt, const Timestamp& now);
  void active(const std::string& ns, const std::function<void(Node)>& fn,
              const std::function<void(Node, Node)>& bref);

  std::vector<referenceLabelHandler> labelHandlers_;
  // Owns the contexts that refContexts_ points into. The tasks started by finish use them through
  // raw pointers, so this map must outlive those tasks.
  std::map<gc::ResourceType, std::unique_ptr<CollectionContext>> contexts_;
  std::map<gc::ResourceType, collectionWithReferences*> refContexts_;
  // Maps a node to the nodes it keeps alive through labels on their side: if record X has a
  // backward label naming F, then X is listed under F and is reached when F is.
  std::unordered_map<Node, std::vector<Node>, gc::NodeHash> backRefs_;
  std::unordered_map<Node, conditional, gc::NodeHash> conditionals_;

  // The record buckets of the namespace `references` last looked at, valid
  // for the transaction `cache_tx_` (marking runs in one).
  struct nsBuckets {
    keeldb::Bucket* blob = nullptr;
    keeldb::Bucket* ingests = nullptr;
    keeldb::Bucket* snapshots = nullptr;
    keeldb::Bucket* containers = nullptr;
    keeldb::Bucket* images = nullptr;
  };
  // The result refers to cache_ itself, so a call for another namespace changes what an earlier
  // reference shows.
  const nsBuckets& bucketsOf(keeldb::Tx& tx, const std::string& ns);
  keeldb::Tx* cache_tx_ = nullptr;
  std::string cache_ns_;
  bool cache_valid_ = false;
  nsBuckets cache_;
};

}  // namespace

const gcContext::nsBuckets& gcContext::bucketsOf(keeldb::Tx& tx, const std::string& ns) {
  // The bucket pointers belong to one transaction, so a match needs the same transaction as well
  // as the same namespace.
  if (cache_valid_ && cache_tx_ == &tx && cache_ns_ == ns) return cache_;
  cache_ = nsBuckets{};
  cache_tx_ = &tx;
  cache_ns_ = ns;
  // Set before the lookups, so that a namespace without a bucket is remembered too, as five null
  // pointers, and is not searched for again on the next node.
  cache_valid_ = true;
  keeldb::Bucket* nbkt = getBucket(tx, {bucketKeyVersion, ns});
  if (nbkt == nullptr) return cache_;
  if (keeldb::Bucket* c = nbkt->GetBucket(bucketKeyObjectContent)) {
    cache_.blob = c->GetBucket(bucketKeyObjectBlob);
    cache_.ingests = c->GetBucket(bucketKeyObjectIngests);
  }
  cache_.snapshots = nbkt->GetBucket(bucketKeyObjectSnapshots);
  cache_.containers = nbkt->GetBucket(bucketKeyObjectContainers);
  cache_.images = nbkt->GetBucket(bucketKeyObjectImages);
  return cache_;
}

gcContext::gcContext(const Context& ctx, const std::map<gc::ResourceType, std::shared_ptr<Collector>>& collectors) {
  using gc::ResourceContainer, gc::ResourceContent, gc::ResourceImage, gc::ResourceSnapshot;
  labelHandlers_ = {
      {std::string(gc::kLabelBackRefContainer), handlerKind::bref, rowShape::exact, ResourceContainer},
      {std::string(gc::kLabelBackRefContent), handlerKind::bref, rowShape::exact, ResourceContent},
      {std::string(gc::kLabelBackRefImage), handlerKind::bref, rowShape::exact, ResourceImage},
      {std::string(gc::kLabelBackRefSnapshot), handlerKind::bref, rowShape::snapshot, ResourceSnapshot},
      {std::string(gc::kLabelRefContent), handlerKind::fn, rowShape::exact, ResourceContent},
      {std::string(gc::kLabelRefImage), handlerKind::fn, rowShape::exact, ResourceImage},
      {std::string(gc::kLabelRefSnapshot), handlerKind::fn, rowShape::snapshot, ResourceSnapshot},
      {std::string(gc::kLabelRoot), handlerKind::root, rowShape::any, 0},
      {std::string(gc::kLabelCondSnapshot), handlerKind::condition, rowShape::any, ResourceSnapshot},
      {std::string(gc::kLabelCondValueUsedAt), handlerKind::conditionalV, rowShape::any, 0},
  };
  // Without collectors the rows keep the order above. That is enough, because sendLabelRefs seeks
  // afresh for each row and the row order affects only the order of the callbacks.
  if (collectors.empty()) return;
  for (const auto& [type, collector] : collectors) {
    auto cc = collector->StartCollection(ctx);
    // A collector that cannot start is left out of this run: its type gets no label row, is
    // neither marked nor removed, and has no context to cancel or finish.
    if (!cc) continue;
    if (std::string label = collector->ReferenceLabel(); !label.empty()) {
      labelHandlers_.push_back({std::string(gc::kLabelRefPrefix) + label, handlerKind::fn, rowShape::exact, type});
    }
    // The raw pointer stays valid across the move below, since moving a unique_ptr leaves the
    // object it owns in place.
    if (auto* refs = dynamic_cast<collectionWithReferences*>(cc->get())) refContexts_[type] = refs;
    contexts_[type] = std::move(*cc);
  }
  std::sort(labelHandlers_.begin(), labelHandlers_.end(),
            [](const referenceLabelHandler& a, const referenceLabelHandler& b) { return a.key < b.key; });
}

// Makes one pass over the matching labels per row, relying on sorted keys: Seek lands on the first
// key not below the prefix, and the loop ends at the first key without it. Nodes built here take
// the namespace ns of the record, so a label cannot name something in another namespace.
void gcContext::sendLabelRefs(std::string_view ns, keeldb::Bucket* bkt, const labelCallbacks& cb) {
  keeldb::Bucket* lbkt = bkt->GetBucket(keelutil::kLabels);
  if (lbkt == nullptr) return;
  keeldb::Cursor cur = lbkt->Cursor();
  for (const referenceLabelHandler& row : labelHandlers_) {
    switch (row.kind) {
      case handlerKind::fn:
        if (cb.fn == nullptr) continue;
        break;
      case handlerKind::bref:
        if (cb.bref == nullptr) continue;
        break;
      case handlerKind::condition:
        if (cb.condition == nullptr) continue;
        break;
      case handlerKind::conditionalV:
        if (cb.conditionalV == nullptr) continue;
        break;
      case handlerKind::root:
        // Root rows are not skipped here; their null test is made for each matching label in the
        // loop below.
        break;
    }
    for (keeldb::Item it = cur.Seek(row.key); it.ok() && it.key.starts_with(row.key); it = cur.Next()) {
      if (it.IsBucket()) continue;
      std::string_view rest = it.key.substr(row.key.size());
      std::string_view value = it.value;
      switch (row.kind) {
        case handlerKind::root:
          if (cb.root != nullptr) (*cb.root)();
          continue;
        case handlerKind::conditionalV: {
          Timestamp t;
          // A time that does not parse is dropped, so it cannot make a condition hold.
          if (epoch(value, &t)) (*cb.conditionalV)(t);
          continue;
        }
        case handlerKind::condition: {
          // Say the key continues after the prefix with "/native/1" and the value is
          // "usedat<24h|base". The separator is stripped, "native" is taken up to the next slash,
          // and the target key becomes "native/base". The trailing "/1" is ignored, so one record
          // can carry several such labels for the same snapshotter.
          size_t start = rest.find_first_not_of("./");
          rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
          std::string_view sn = rest.substr(0, rest.find('/'));
          size_t bar = value.find('|');
          // The text after '|' is the snapshot key; without it there is no target, so the label is
          // ignored.
          if (bar == std::string_view::npos) continue;
          std::string_view conds = value.substr(0, bar);
          Node target{gc::ResourceSnapshot, std::string(ns), std::string(sn) + "/" + std::string(value.substr(bar + 1))};
          // Each comma-separated part makes its own callback for the same target, which makes the
          // parts alternatives: with "usedat<1h,usedat>24h" an age of 30h holds through the second
          // part alone. A part that cannot be used is skipped and the others still count.
          while (true) {
            size_t comma = conds.find(',');
            std::string_view c = conds.substr(0, comma);
            size_t opi = c.find_first_of("!<>=");
            if (opi != std::string_view::npos) {
              std::string op(1, c[opi]);
              size_t after = opi + 1;
              if (after < c.size() && c[after] == '=') {
                op.push_back('=');
                after++;
              }
              if (op == "==") op = "=";
              auto d = parseDuration(c.substr(after));
              // "usedat>=1h" yields the operator ">=" and is dropped here, as is a name other than
              // usedat or a bad duration. What passes has a one-character operator, so op[0] is
              // all of it.
              if (c.substr(0, opi) == "usedat" && (op == "<" || op == ">") && d) {
                (*cb.condition)(target, condition{op[0], *d});
              }
            }
            if (comma == std::string_view::npos) break;
            conds = conds.substr(comma + 1);
          }
          continue;
        }
        case handlerKind::fn:
        case handlerKind::bref: {
          Node n{row.type, std::string(ns), {}};
          if (row.shape == rowShape::snapshot) {
            // A remainder of "native/1" with the value "k7" gives the key "native/k7"; the part
            // after the slash only keeps label keys distinct.
            std::string_view sn = rest.substr(0, rest.find('/'));
            n.Key.reserve(sn.size() + 1 + value.size());
            n.Key.append(sn).append("/").append(value);
          } else {
            // This skips longer names that merely share the prefix. It must go on rather than
            // stop, because '-' sorts before '.' and '/': a key ending in "-x" can come ahead of
            // one ending in ".0" that does match.
            if (!rest.empty() && rest[0] != '.' && rest[0] != '/') continue;
            n.Key = std::string(value);
          }
          (row.kind == handlerKind::fn ? *cb.fn : *cb.bref)(std::move(n));
          continue;
        }
      }
    }
  }
}

// A missing label bucket, a missing label and an unreadable time all count as not expired, so a
// doubtful image stays a root instead of being collected.
bool gcContext::isExpiredImage(const Context& ctx, std::string_view name, keeldb::Bucket* bkt, const Timestamp& now) {
  keeldb::Bucket* lbkt = bkt->GetBucket(keelutil::kLabels);
  if (lbkt == nullptr) return false;
  auto v = lbkt->Get(gc::kLabelExpire);
  if (!v) return false;
  auto t = Timestamp::Parse(*v);
  if (!t) {
    log::G(ctx)
        .WithError(t.error())
        .WithField("image", std::string(name))
        .Infof("ignoring invalid expiration value {}", gofmt::Quote(*v));
    return false;
  }
  return now.After(*t);
}

void gcContext::active(const std::string& ns, const std::function<void(Node)>& fn,
                       const std::function<void(Node, Node)>& bref) {
  for (const auto& [type, cc] : contexts_) {
    // Contexts that can report backward edges are asked for them together with their active nodes;
    // calling plain Active on those would leave the edges out of backRefs_.
    if (auto* b = dynamic_cast<collectionWithBackRefs*>(cc.get())) {
      b->ActiveWithBackRefs(ns, fn, bref);
    } else {
      cc->Active(ns, fn);
    }
  }
}

Result<void> gcContext::scanRoots(const Context& ctx, keeldb::Tx& tx, std::vector<Node>* roots) {
  keeldb::Bucket* v1 = tx.Bucket(bucketKeyVersion);
  // A database without the version bucket has nothing to collect. scanAll and remove make the same
  // test, and collectors are not consulted in that case either.
  if (v1 == nullptr) return Ok();
  // One instant serves the expiry tests of the whole scan, so two records with the same expiry are
  // judged alike. Conditions read the clock for themselves.
  Timestamp now = Timestamp::Now();
  Error ctx_err;
  // Hands one root over; once the context is done the node is dropped and
  // its error kept, but the scan walks on.
  std::function<void(Node)> handOver = [&](Node n) {
    if (!ctx_err) {
      if (Error e = ctx.Err()) {
        ctx_err = std::move(e);
        return;
      }
      roots->push_back(std::move(n));
    }
  };
  std::function<void(Node, Node)> addBackRef = [&](Node from, Node to) {
    backRefs_[std::move(from)].push_back(std::move(to));
  };
  // Visits nested buckets only and stops at the first error from fn, whereas forEachKey below
  // passes on every key whatever its value.
  auto forEachBucket = [](keeldb::Bucket* b, auto&& fn) -> Result<void> {
    if (b == nullptr) return Ok();
    keeldb::Cursor c = b->Cursor();
    for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
      if (!it.IsBucket()) continue;
      HB_CHECK(fn(it.key, b->GetBucket(it.key)));
    }
    return Ok();
  };
  auto forEachKey = [](keeldb::Bucket* b, auto&& fn) {
    if (b == nullptr) return;
    keeldb::Cursor c = b->Cursor();
    for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) fn(it.key);
  };

  keeldb::Cursor nc = v1->Cursor();
  for (keeldb::Item nit = nc.First(); nit.ok(); nit = nc.Next()) {
    if (!nit.IsBucket()) continue;
    const std::string ns(nit.key);
    keeldb::Bucket* nbkt = v1->GetBucket(nit.key);

    // a. leases
    HB_CHECK(forEachBucket(nbkt->GetBucket(bucketKeyObjectLeases), [&](std::string_view id, keeldb::Bucket* lb) -> Result<void> {
      bool flat = false;
      if (keeldb::Bucket* lbl = lb->GetBucket(keelutil::kLabels)) {
        if (auto exp = lbl->Get(gc::kLabelExpire)) {
          auto t = Timestamp::Parse(*exp);
          // An unreadable expiry is logged and treated as none, so the lease goes on holding its
          // resources.
          if (!t) {
            log::G(ctx)
                .WithError(t.error())
                .WithField("lease", std::string(id))
                .Infof("ignoring invalid expiration value {}", gofmt::Quote(*exp));
          } else if (now.After(*t)) {
            log::G(ctx).WithField("lease", std::string(id)).Debug("expired lease");
            // Leaving before the first handOver means the lease roots neither itself nor what it
            // names. Its own record is then open to removal, like anything that only this lease
            // was holding.
            return Ok();
          }
        }
        flat = lbl->Get(gc::kLabelFlat).has_value();
      }
      // The flag travels in the node type. For flat nodes, references follows structural links,
      // such as a snapshot's parent or an image's target, but not labels.
      const gc::ResourceType flatBit = flat ? gc::ResourceFlat : 0;
      handOver(Node{gc::ResourceLease, ns, std::string(id)});
      forEachKey(lb->GetBucket(bucketKeyObjectContent), [&](std::string_view k) {
        handOver(Node{static_cast<gc::ResourceType>(gc::ResourceContent | flatBit), ns, std::string(k)});
      });
      if (keeldb::Bucket* sb = lb->GetBucket(bucketKeyObjectSnapshots)) {
        keeldb::Cursor c = sb->Cursor();
        for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
          if (!it.IsBucket()) continue;
          std::string sn(it.key);
          forEachKey(sb->GetBucket(it.key), [&](std::string_view k) {
            handOver(Node{static_cast<gc::ResourceType>(gc::ResourceSnapshot | flatBit), ns, sn + "/" + std::string(k)});
          });
        }
      }
      // Ingests are handed over without the flat bit, as references has no case for a flat ingest
      // and would not follow its expected digest.
      forEachKey(lb->GetBucket(bucketKeyObjectIngests),
                 [&](std::string_view k) { handOver(Node{gc::ResourceIngest, ns, std::string(k)}); });
      forEachKey(lb->GetBucket(bucketKeyObjectImages), [&](std::string_view k) {
        handOver(Node{static_cast<gc::ResourceType>(gc::ResourceImage | flatBit), ns, std::string(k)});
      });
      for (const auto& [type, cc] : contexts_) cc->Leased(ns, std::string(id), handOver);
      return Ok();
    }));

    // b. images
    HB_CHECK(forEachBucket(nbkt->GetBucket(bucketKeyObjectImages), [&](std::string_view name, keeldb::Bucket* ib) -> Result<void> {
      Node image{gc::ResourceImage, ns, std::string(name)};
      // Conditions are only stored at this point, because the times they are tested against come
      // from snapshot records read further down.
      std::function<void(Node, condition)> cond = [&](Node target, condition c) {
        conditionals_[std::move(target)].reference.emplace_back(image, c);
      };
      // An expired image is not a root but can still be kept by a lease or by a node its backward
      // labels name, so those labels are recorded. For an image that is a root they would add
      // nothing.
      if (isExpiredImage(ctx, name, ib, now)) {
        std::function<void(Node)> bref = [&](Node from) { addBackRef(std::move(from), image); };
        labelCallbacks cb;
        cb.bref = &bref;
        cb.condition = &cond;
        sendLabelRefs(ns, ib, cb);
      } else {
        handOver(image);
        labelCallbacks cb;
        cb.condition = &cond;
        sendLabelRefs(ns, ib, cb);
      }
      return Ok();
    }));

    keeldb::Bucket* cbkt = nbkt->GetBucket(bucketKeyObjectContent);
    if (cbkt != nullptr) {
      // c. ingests
      HB_CHECK(forEachBucket(cbkt->GetBucket(bucketKeyObjectIngests), [&](std::string_view ref, keeldb::Bucket* ib) -> Result<void> {
        // Without an expiry, or with one already past, an ingest is not a root here, though a
        // lease may still hold it.
        auto v = ib->Get(bucketKeyExpireAt);
        if (!v) return Ok();
        // A stored time that does not decode fails the scan and so the whole run, unlike the
        // expiry labels above, which are only logged.
        Timestamp exp = HB_TRY(keelutil::DecodeTime(*v));
        if (!now.After(exp)) handOver(Node{gc::ResourceIngest, ns, std::string(ref)});
        return Ok();
      }));
      // d. blobs
      HB_CHECK(forEachBucket(cbkt->GetBucket(bucketKeyObjectBlob), [&](std::string_view dgst, keeldb::Bucket* bb) -> Result<void> {
        Node blob{gc::ResourceContent, ns, std::string(dgst)};
        std::function<void(Node)> bref = [&](Node from) { addBackRef(std::move(from), blob); };
        // Blobs and snapshots are roots only when they carry a root label; otherwise they survive
        // through leases or references.
        std::function<void()> root = [&]() { handOver(blob); };
        std::function<void(Node, condition)> cond = [&](Node target, condition c) {
          conditionals_[std::move(target)].reference.emplace_back(blob, c);
        };
        labelCallbacks cb;
        cb.bref = &bref;
        cb.root = &root;
        cb.condition = &cond;
        sendLabelRefs(ns, bb, cb);
        return Ok();
      }));
    }

    // e. containers
    HB_CHECK(forEachBucket(nbkt->GetBucket(bucketKeyObjectContainers), [&](std::string_view id, keeldb::Bucket* cb_) -> Result<void> {
      Node c{gc::ResourceContainer, ns, std::string(id)};
      // Containers are roots without any condition.
      handOver(c);
      std::function<void(Node)> bref = [&](Node from) { addBackRef(std::move(from), c); };
      labelCallbacks cb;
      // Forward labels are left for references, which reads them when the node is reached.
      // Backward ones have to be gathered now, since the node they name gives no hint of them.
      cb.bref = &bref;
      sendLabelRefs(ns, cb_, cb);
      return Ok();
    }));

    // f. snapshots
    HB_CHECK(forEachBucket(nbkt->GetBucket(bucketKeyObjectSnapshots), [&](std::string_view sn, keeldb::Bucket* sb) -> Result<void> {
      const std::string prefix = std::string(sn) + "/";
      return forEachBucket(sb, [&](std::string_view key, keeldb::Bucket* kb) -> Result<void> {
        Node snap{gc::ResourceSnapshot, ns, prefix + std::string(key)};
        std::function<void(Node)> bref = [&](Node from) { addBackRef(std::move(from), snap); };
        std::function<void()> root = [&]() { handOver(snap); };
        // These are the times on the snapshot's own labels; several labels give several values,
        // and one that satisfies the condition is enough.
        std::function<void(Timestamp)> value = [&](Timestamp t) { conditionals_[snap].values.push_back(t); };
        labelCallbacks cb;
        cb.bref = &bref;
        cb.root = &root;
        cb.conditionalV = &value;
        sendLabelRefs(ns, kb, cb);
        return Ok();
      });
    }));

    // g. sandboxes
    HB_CHECK(forEachBucket(nbkt->GetBucket(bucketKeyObjectSandboxes), [&](std::string_view, keeldb::Bucket* sb) -> Result<void> {
      // A sandbox is not a node itself. What its labels refer to is handed over directly as roots
      // for as long as the sandbox record exists.
      labelCallbacks cb;
      cb.fn = &handOver;
      sendLabelRefs(ns, sb, cb);
      return Ok();
    }));

    // h. collectors
    active(ns, handOver, addBackRef);
  }

  // With both halves known, conditions that hold become ordinary edges. If an image carries
  // "usedat<24h" and the snapshot was used 2h ago, the snapshot is listed under the image, and is
  // kept only if the image is reached. A snapshot without a time gets no edge, and one may be
  // listed twice when two conditions hold.
  for (auto& [target, c] : conditionals_) {
    for (const auto& [from, cond] : c.reference) {
      for (const Timestamp& v : c.values) {
        if (cond.holds(v)) backRefs_[from].push_back(target);
      }
    }
  }
  // A scan cut short has an incomplete root list, and marking from it would make live records look
  // unreached, so the run has to fail here.
  if (ctx_err) return Fail(ctx_err);
  return Ok();
}

Result<void> gcContext::references(const Context& ctx, keeldb::Tx& tx, const Node& node, std::vector<Node>* out) {
  // Edges gathered by scanRoots come first and apply to whatever type the node has, even if its
  // record turns out to be missing below.
  if (auto it = backRefs_.find(node); it != backRefs_.end()) out->insert(out->end(), it->second.begin(), it->second.end());
  std::function<void(Node)> fn = [out](Node n) { out->push_back(std::move(n)); };
  labelCallbacks cb;
  cb.fn = &fn;
  auto child = [](keeldb::Bucket* b, std::string_view name) { return b == nullptr ? nullptr : b->GetBucket(name); };
  switch (node.Type) {
    case gc::ResourceContent: {
      keeldb::Bucket* b = child(bucketsOf(tx, node.Namespace).blob, node.Key);
      if (b != nullptr) sendLabelRefs(node.Namespace, b, cb);
      return Ok();
    }
    case gc::ResourceSnapshot:
    case gc::ResourceSnapshot | gc::ResourceFlat: {
      // The split is at the first slash, so "native/a/b" means key "a/b" in snapshotter "native".
      size_t slash = node.Key.find('/');
      if (slash == std::string::npos) return Fail(Error::New("invalid snapshot gc key " + node.Key));
      std::string_view sn = std::string_view(node.Key).substr(0, slash);
      std::string_view key = std::string_view(node.Key).substr(slash + 1);
      keeldb::Bucket* b = child(child(bucketsOf(tx, node.Namespace).snapshots, sn), key);
      if (b == nullptr) return Ok();
      if (auto p = b->Get(bucketKeyParent); p && !p->empty()) {
        // The parent inherits the node's type, flat bit included, so a flat snapshot keeps its
        // whole chain of parents without following a label on the way.
        Node parent{node.Type, node.Namespace, {}};
        parent.Key.reserve(sn.size() + 1 + p->size());
        parent.Key.append(sn).append("/").append(*p);
        out->push_back(std::move(parent));
      }
      if (node.Type == gc::ResourceSnapshot) sendLabelRefs(node.Namespace, b, cb);
      return Ok();
    }
    case gc::ResourceContainer: {
      keeldb::Bucket* b = child(bucketsOf(tx, node.Namespace).containers, node.Key);
      if (b == nullptr) return Ok();
      // The snapshot is named by two fields of the container; with no snapshotter recorded there
      // is no such reference, but labels are still followed.
      if (auto s = b->Get(bucketKeySnapshotter); s && !s->empty()) {
        auto k = b->Get(bucketKeySnapshotKey);
        out->push_back(Node{gc::ResourceSnapshot, node.Namespace, std::string(*s) + "/" + std::string(k.value_or(""))});
      }
      sendLabelRefs(node.Namespace, b, cb);
      return Ok();
    }
    case gc::ResourceImage:
    case gc::ResourceImage | gc::ResourceFlat: {
      keeldb::Bucket* b = child(bucketsOf(tx, node.Namespace).images, node.Key);
      if (b == nullptr) return Ok();
      if (keeldb::Bucket* t = b->GetBucket(bucketKeyTarget)) {
        auto d = t->Get(bucketKeyDigest);
        // Flatness passes from the image to its target, so the content is kept without what its
        // labels refer to.
        gc::ResourceType type = node.Type == gc::ResourceImage ? gc::ResourceContent : gc::ResourceContent | gc::ResourceFlat;
        out->push_back(Node{type, node.Namespace, std::string(d.value_or(""))});
      }
      if (node.Type == gc::ResourceImage) sendLabelRefs(node.Namespace, b, cb);
      return Ok();
    }
    case gc::ResourceIngest: {
      keeldb::Bucket* b = child(bucketsOf(tx, node.Namespace).ingests, node.Key);
      if (b == nullptr) return Ok();
      // Content with the digest the ingest expects is kept for as long as the ingest is reached.
      if (auto e = b->Get(bucketKeyExpected); e && !e->empty()) {
        out->push_back(Node{gc::ResourceContent, node.Namespace, std::string(*e)});
      }
      return Ok();
    }
    default:
      // Flat content has no case of its own and arrives here, which is how its labels go unread. A
      // type whose context offers no references simply adds none.
      if (auto it = refContexts_.find(node.Type); it != refContexts_.end()) {
        return it->second->References(ctx, node, fn);
      }
      return Ok();
  }
}

// Presents leases, snapshots, ingests, blobs, images and then the collectors' nodes. Containers
// and sandboxes are not presented, so collection never deletes their records. Apart from collector
// nodes, an error from fn ends the scan, which the marking pass uses to stop early.
Result<void> gcContext::scanAll(const Context& ctx, keeldb::Tx& tx,
                                const std::function<Result<void>(const Context&, const Node&)>& fn) {
  keeldb::Bucket* v1 = tx.Bucket(bucketKeyVersion);
  if (v1 == nullptr) return Ok();
  // ForEach carries on past the deletion of the key it visits, which the
  // removals do.
  auto each = [&](keeldb::Bucket* b, gc::ResourceType type, const std::string& ns,
                  const std::string& prefix) -> Result<void> {
    if (b == nullptr) return Ok();
    return b->ForEach([&](std::string_view k, std::string_view v) -> Result<void> {
      // ForEach gives a nested bucket a value with null data; anything else is a plain key and not
      // a record.
      if (v.data() != nullptr) return Ok();
      return fn(ctx, Node{type, ns, prefix + std::string(k)});
    });
  };
  // Names are copied first, so that no cursor over the namespaces is open while fn deletes records
  // beneath them. The snapshotter names below are copied for the same reason.
  std::vector<std::string> namespaces;
  HB_CHECK(v1->ForEachBucket([&](std::string_view ns) -> Result<void> {
    namespaces.emplace_back(ns);
    return Ok();
  }));
  for (const std::string& ns : namespaces) {
    keeldb::Bucket* nbkt = v1->GetBucket(ns);
    if (nbkt == nullptr) continue;
    HB_CHECK(each(nbkt->GetBucket(bucketKeyObjectLeases), gc::ResourceLease, ns, ""));
    if (keeldb::Bucket* sb = nbkt->GetBucket(bucketKeyObjectSnapshots)) {
      std::vector<std::string> sns;
      HB_CHECK(sb->ForEachBucket([&](std::string_view sn) -> Result<void> {
        sns.emplace_back(sn);
        return Ok();
      }));
      for (const std::string& sn : sns) HB_CHECK(each(sb->GetBucket(sn), gc::ResourceSnapshot, ns, sn + "/"));
    }
    if (keeldb::Bucket* cb = nbkt->GetBucket(bucketKeyObjectContent)) {
      HB_CHECK(each(cb->GetBucket(bucketKeyObjectIngests), gc::ResourceIngest, ns, ""));
      HB_CHECK(each(cb->GetBucket(bucketKeyObjectBlob), gc::ResourceContent, ns, ""));
    }
    HB_CHECK(each(nbkt->GetBucket(bucketKeyObjectImages), gc::ResourceImage, ns, ""));
  }
  for (const auto& [type, cc] : contexts_) {
    // The callback returns nothing, so fn's error is dropped and the walk goes on. The marking
    // pass therefore learns of an unreached collector node through its flag and not through the
    // result.
    cc->All([&](Node n) { (void)fn(ctx, n); });
  }
  return Ok();
}

Result<std::optional<namespacedEvent>> gcContext::remove(const Context& ctx, keeldb::Tx& tx, const Node& node) {
  std::optional<namespacedEvent> none;
  keeldb::Bucket* v1 = tx.Bucket(bucketKeyVersion);
  if (v1 == nullptr) return none;
  keeldb::Bucket* nbkt = v1->GetBucket(node.Namespace);
  if (nbkt == nullptr) {
    // A collector may keep resources for a namespace that has no bucket in this database, so it is
    // still told to remove the node.
    if (auto it = contexts_.find(node.Type); it != contexts_.end()) it->second->Remove(node);
    return none;
  }
  switch (node.Type) {
    case gc::ResourceContent: {
      keeldb::Bucket* b = getBucket(tx, {bucketKeyVersion, node.Namespace, bucketKeyObjectContent, bucketKeyObjectBlob});
      if (b == nullptr) return none;
      log::G(ctx).WithField("key", node.Key).Debug("remove content");
      HB_CHECK(b->DeleteBucket(node.Key));
      return none;
    }
    case gc::ResourceSnapshot: {
      keeldb::Bucket* b = nbkt->GetBucket(bucketKeyObjectSnapshots);
      if (b == nullptr) return none;
      size_t slash = node.Key.find('/');
      // A failure here makes the update callback return an error, so deletions made earlier in the
      // pass are not committed.
      if (slash == std::string::npos) return Fail(Error::New("invalid snapshot gc key " + node.Key));
      std::string sn = node.Key.substr(0, slash);
      std::string key = node.Key.substr(slash + 1);
      b = b->GetBucket(sn);
      if (b == nullptr) return none;
      log::G(ctx).WithField("key", key).WithField("snapshotter", sn).Debug("remove snapshot");
      HB_CHECK(b->DeleteBucket(key));
      // The snapshotter name goes along because the key alone does not identify a snapshot; an
      // image event needs only its name.
      return namespacedEvent{node.Namespace, false, std::move(key), std::move(sn)};
    }
    case gc::ResourceImage: {
      keeldb::Bucket* b = nbkt->GetBucket(bucketKeyObjectImages);
      if (b == nullptr) return none;
      log::G(ctx).WithField("key", node.Key).Debug("remove image");
      HB_CHECK(b->DeleteBucket(node.Key));
      return namespacedEvent{node.Namespace, true, node.Key, {}};
    }
    case gc::ResourceLease: {
      keeldb::Bucket* b = nbkt->GetBucket(bucketKeyObjectLeases);
      if (b == nullptr) return none;
      HB_CHECK(b->DeleteBucket(node.Key));
      return none;
    }
    case gc::ResourceIngest: {
      keeldb::Bucket* b = getBucket(tx, {bucketKeyVersion, node.Namespace, bucketKeyObjectContent, bucketKeyObjectIngests});
      if (b == nullptr) return none;
      log::G(ctx).WithField("ref", node.Key).Debug("remove ingest");
      HB_CHECK(b->DeleteBucket(node.Key));
      return none;
    }
    default:
      if (auto it = contexts_.find(node.Type); it != contexts_.end()) {
        it->second->Remove(node);
      } else {
        log::G(ctx).WithField("ref", node.Key).WithField("type", static_cast<int>(node.Type)).Info("no remove defined for resource");
      }
      return none;
  }
}

void gcContext::cancel(const Context& ctx) {
  for (const auto& [type, cc] : contexts_) {
    // A failure is logged and the loop goes on, so that one context cannot keep the others from
    // being cancelled.
    if (auto r = cc->Cancel(); !r) {
      log::G(ctx).WithField("type", static_cast<int>(type)).WithError(r.error()).Error("failed to cancel collection context");
    }
  }
}

// Queues one task per context and returns at once. The tasks hold raw pointers into contexts_, so
// this object must stay alive until the group has been waited for.
void gcContext::finish(const Context& ctx, sync::TaskGroup& tasks) {
  for (const auto& [type, cc] : contexts_) {
    CollectionContext* c = cc.get();
    gc::ResourceType t = type;
    tasks.Go([ctx, c, t](const Context&) -> Result<void> {
      if (auto r = c->Finish(); !r) {
        log::G(ctx).WithField("type", static_cast<int>(t)).WithError(r.error()).Error("failed to finish collection context");
      }
      // The error has been logged; returning success keeps one collector's failure from becoming
      // the group's result.
      return Ok();
    });
  }
}

// ---- the database's side --------------------------------------------------

void DB::RegisterCollectibleResource(gc::ResourceType type, std::shared_ptr<Collector> collector) {
  // A bad registration ends the process with a message instead of returning an error to the
  // caller.
  auto die = [](const char* msg) {
    std::fprintf(stderr, "%s\n", msg);
    std::abort();
  };
  // Accepted types run from ResourceIngest + 1 to ResourceMax, which keeps collectors off the
  // numbers up to ResourceIngest.
  if (type < gc::ResourceIngest + 1) die("cannot re-register metadata resource");
  if (type > gc::ResourceMax) die("resource type greater than max");
  // GarbageCollect holds the same lock through both passes, so the set of collectors cannot change
  // under a run.
  std::unique_lock lock(wlock_);
  if (collectors_.contains(type)) {
    lock.unlock();
    die("cannot register collectible type twice");
  }
  collectors_[type] = std::move(collector);
}

namespace {

// Delivery is best effort: a failed publish is logged and the next event is tried, since the
// removal has already been committed.
void publishEvents(DB& db, const std::vector<namespacedEvent>& evs) {
  events::Publisher* pub = db.Options().publisher.get();
  if (pub == nullptr) return;
  for (const namespacedEvent& e : evs) {
    // Each event gets a fresh context with its own namespace, as one run removes records from many
    // namespaces.
    Context ctx = namespaces::WithNamespace(Context(), e.ns);
    Result<void> r;
    std::string topic;
    if (e.image) {
      topic = "/images/delete";
      services::images::v1::ImageDelete ev;
      ev.set_name(e.key);
      r = pub->Publish(ctx, topic, ev);
    } else {
      topic = "/snapshot/remove";
      hullbay::events::SnapshotRemove ev;
      ev.set_key(e.key);
      ev.set_snapshotter(e.snapshotter);
      r = pub->Publish(ctx, topic, ev);
    }
    if (!r) log::G(ctx).WithError(r.error()).WithField("topic", topic).Debug("publish event failed");
  }
}

}  // namespace

Result<std::shared_ptr<GCStats>> DB::GarbageCollect(const Context& ctx) {
  std::unique_lock wl(wlock_);
  // The clock starts once the lock is held, so MetaD leaves out the time spent waiting for it.
  auto t0 = Clock::now();
  // Collectors are started under the lock. From here each way out has to call cancel or finish on
  // c.
  gcContext c(ctx, collectors_);

  // Whether marking left anything unreached. Most runs (after a container
  // record went, with nothing under it) find nothing to remove; they skip
  // the removal pass, whose commit would write and sync the file for
  // nothing while every update waits for the lock.
  bool unreached = false;
  auto marked = [&]() -> Result<gc::NodeSet> {
    gc::NodeSet reached;
    HB_CHECK(db_->View([&](keeldb::Tx& tx) -> Result<void> {
      auto [mctx, cancel] = ctx.WithCancel();
      std::vector<Node> roots;
      auto r = c.scanRoots(mctx, tx, &roots);
      if (!r) {
        cancel();
        return r;
      }
      auto got = gc::Tricolor(roots, [&](const Node& n, std::vector<Node>* out) { return c.references(mctx, tx, n, out); });
      if (!got) {
        cancel();
        return Fail(got.error());
      }
      reached = std::move(*got);
      // The lock is held from here to the removal pass: it sees this
      // transaction's records. The first unreached node ends the scan.
      const Error found = Error::New("unreached node");
      // This pass asks only whether something is unreached. The failure returned here is a means
      // of stopping and is not reported as an error.
      auto scan = c.scanAll(mctx, tx, [&](const Context&, const Node& node) -> Result<void> {
        if (reached.contains(node)) return Ok();
        unreached = true;
        return Fail(found);
      });
      cancel();
      // With unreached set, a failed scan is just that early stop; without it the error is real
      // and must end the run.
      if (!scan && !unreached) return scan;
      return Ok();
    }));
    return reached;
  }();
  if (!marked) {
    // The lock is given up before the contexts are cancelled, so updates need not wait for the
    // collectors.
    wl.unlock();
    c.cancel(ctx);
    return Fail(marked.error());
  }

  std::vector<namespacedEvent> evs;
  Result<void> removed = Ok();
  if (unreached) removed = db_->Update([&](keeldb::Tx& tx) -> Result<void> {
    // The list starts empty, so it describes this execution of the callback and nothing left from
    // before.
    evs.clear();
    auto [rctx, cancel] = ctx.WithCancel();
    auto r = c.scanAll(rctx, tx, [&](const Context& cctx, const Node& node) -> Result<void> {
      if (marked->contains(node)) return Ok();
      if (node.Type == gc::ResourceContent || node.Type == gc::ResourceIngest) {
        // The dirty marks are set before the deletion and are not taken back if the transaction
        // fails. They then remain for the next successful run, which schedules the cleanup.
        dirty_cs_ = true;
      } else if (node.Type == gc::ResourceSnapshot) {
        // For "native/k7" this records "native", so the sweep is scheduled once per snapshotter
        // however many snapshots went. An empty name is not recorded.
        if (size_t slash = node.Key.find('/'); slash != 0 && slash != std::string::npos) {
          dirty_ss_.insert(node.Key.substr(0, slash));
        }
      }
      auto e = c.remove(cctx, tx, node);
      if (!e) return Fail(e.error());
      if (*e) evs.push_back(std::move(**e));
      return Ok();
    });
    cancel();
    if (!r) return Fail(faultset::Wrap(r.error(), "failed to scan and remove"));
    return Ok();
  });
  if (!removed) {
    wl.unlock();
    c.cancel(ctx);
    return Fail(removed.error());
  }

  auto stats = std::make_shared<GCStats>();
  // Declared outside the block with tasks because the tasks lock it by reference, so it has to
  // outlive the group.
  std::mutex snapshot_mu;  // guards stats->SnapshotD while sweeps run
  {
    // The background work never stops because the run's context ends.
    sync::TaskGroup tasks(ctx.WithoutCancel());
    // Events go out only after the update has succeeded, so listeners do not hear of removals that
    // were not committed.
    tasks.Go([this, evs = std::move(evs)](const Context&) -> Result<void> {
      publishEvents(*this, evs);
      return Ok();
    });
    // Reached only after both passes succeeded; the error returns above leave the counter as it
    // was.
    dirty_.store(0, std::memory_order_release);
    Context bg = ctx.WithoutCancel();
    if (!dirty_ss_.empty()) {
      // The map must exist before the first task starts, as the tasks dereference it without
      // testing.
      stats->SnapshotD.emplace();
      for (const std::string& name : dirty_ss_) {
        log::G(ctx).WithField("snapshotter", name).Debug("schedule snapshotter cleanup");
        // name is captured by copy because dirty_ss_ is cleared below while the tasks may still be
        // running.
        tasks.Go([this, bg, name, &snapshot_mu, stats](const Context&) -> Result<void> {
          auto t = Clock::now();
          auto it = ss_.find(name);
          if (it != ss_.end()) {
            auto d = it->second->garbageCollect(bg);
            if (!d) {
              log::G(bg).WithField("snapshotter", name).WithError(d.error()).Warn("snapshot garbage collection failed");
            } else {
              log::G(bg).WithField("snapshotter", name).WithField("d", *d).Trace("snapshot garbage collected");
            }
          }
          // The duration is stored even if the sweep failed or no snapshotter of that name is
          // found. The lock is needed because several tasks insert into the same map.
          std::lock_guard l(snapshot_mu);
          (*stats->SnapshotD)[name] = Clock::now() - t;
          return Ok();
        });
      }
      dirty_ss_.clear();
    }
    if (dirty_cs_) {
      log::G(ctx).Debug("schedule content cleanup");
      tasks.Go([this, bg, stats](const Context&) -> Result<void> {
        auto t = Clock::now();
        if (cs_) {
          auto d = cs_->garbageCollect(bg);
          if (!d) {
            log::G(bg).WithError(d.error()).Warn("content garbage collection failed");
          } else {
            log::G(bg).WithField("d", *d).Trace("content garbage collected");
          }
        }
        // No lock is taken here: a single task writes this field, and the caller sees it after
        // Wait.
        stats->ContentD = Clock::now() - t;
        return Ok();
      });
      dirty_cs_ = false;
    }
    c.finish(ctx, tasks);
    stats->MetaD = Clock::now() - t0;
    // The lock is released before waiting, so updates can go on while the slower store sweeps run.
    // Returning only after Wait keeps c and the mutex alive for the tasks and leaves the durations
    // complete.
    wl.unlock();
    (void)tasks.Wait();
  }
  return stats;
}

}  // namespace hullbay::metadata
