// Fixture of the view and collector tests: a meta.db, a real local content
// store and the directory-backed test snapshotter (named "dirs") under one
// temporary directory, a database over them with a publisher that records
// every event.
#pragma once

#include <gtest/gtest.h>

#include <google/protobuf/message.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/content/content.h"
#include "core/content/helpers.h"
#include "core/events/events.h"
#include "core/metadata/content_store.h"
#include "core/metadata/db.h"
#include "core/metadata/snapshotter.h"
#include "core/metadata/testing_snapshotter.h"
#include "keeldb/keeldb.h"
#include "pkg/ioutil/ioutil.h"
#include "core/leases/leases.h"
#include "core/metadata/keelutil/keelutil.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "plugins/content/local/store.h"

namespace hullbay::metadata::testing {

// OpenAll stacks the content store and the snapshotter under one database, and tests then act
// through the database's views or go straight to the backend or the buckets to set up and check
// state. The publisher sits at the end of that path and keeps each message passed to Publish until
// a test takes it. CloseAll followed by OpenAll acts as a restart: content and metadata are opened
// again from the same paths, while the snapshotter and the publisher live on with what they hold
// in memory.
struct RecordedEvent {
  std::string ns;
  std::string topic;
  std::string type;
  std::string bytes;
};

class RecordingPublisher : public events::Publisher {
 public:
  Result<void> Publish(const Context& ctx, const std::string& topic, const google::protobuf::Message& event) override {
    RecordedEvent e;
    e.ns = namespaces::Namespace(ctx).first;
    e.topic = topic;
    e.type = event.GetDescriptor()->full_name();
    e.bytes = event.SerializeAsString();
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
    return Ok();
  }
  // Events sent this way are accepted but not recorded, so they do not show up in Take or Topics.
  Result<void> PublishAny(const Context&, const std::string&, std::optional<anykind::Any>) override { return Ok(); }

  // Hands over the events and empties the list, so each call gives only what was published since
  // the one before.
  std::vector<RecordedEvent> Take() {
    std::lock_guard l(mu_);
    return std::exchange(events_, {});
  }
  // Goes through Take, so it uses up the whole events and not just their topics; a test that also
  // needs the types or bytes has to call Take instead. It takes no lock itself, because Take locks
  // the same non-recursive mutex.
  std::vector<std::string> Topics() {
    std::vector<std::string> out;
    for (const auto& e : Take()) out.push_back(e.topic);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<RecordedEvent> events_;
};

class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenAll(); }
  void TearDown() override { CloseAll(); }

  void OpenAll(std::vector<DBOpt> opts = {}) {
    auto cs = local::NewStore(dir_.File("content"));
    ASSERT_TRUE(cs.has_value()) << cs.error().Text();
    backend_ = std::shared_ptr<local::Store>(std::move(*cs));
    // Kept across CloseAll, because its records exist only in memory; a new one would know none of
    // the snapshots that meta.db still lists.
    if (!sn_) sn_ = std::make_shared<DirSnapshotter>(dir_.File("snapshots"));
    keeldb::Options o;
    o.NoSync = true;
    auto f = keeldb::Open(dir_.File("meta.db"), 0644, &o);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    keel_ = NewKeelTransactor(std::move(*f));
    opts.push_back(WithEventsPublisher(pub_));
    db_ = NewDB(keel_, backend_, {{"dirs", sn_}}, std::move(opts));
    auto r = db_->Init(Context());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    cs_ = db_->ContentStore();
    ss_ = db_->Snapshotter("dirs");
  }
  void CloseAll() {
    // The views are let go before the database they came from, and the database is closed before
    // the fixture drops its hold on the transactor and the backend.
    cs_.reset();
    ss_.reset();
    if (db_) (void)db_->Close();
    db_.reset();
    keel_.reset();
    backend_.reset();
  }

  static Context NS(const std::string& ns) { return namespaces::WithNamespace(Context(), ns); }
  static Context Leased(const std::string& ns, const std::string& lease) {
    return leases::WithLease(NS(ns), lease);
  }
  // Gives the concrete view behind cs_, for calls beyond the content::Store interface; valid only
  // between OpenAll and CloseAll.
  contentStore& View() { return *db_->ContentView(); }
  snapshotter& SView() { return *db_->SnapshotterViews().at("dirs"); }

  // Writes a blob through the view; its digest.
  digest::Digest WriteBlob(const Context& ctx, const std::string& data, const std::vector<content::Opt>& opts = {},
                           const std::string& ref = "") {
    digest::Digest d = digest::Canonical().FromBytes(data);
    oci::Descriptor desc;
    desc.MediaType = "application/octet-stream";
    desc.Digest = d;
    desc.Size = static_cast<int64_t>(data.size());
    ioutil::StringReader r(data);
    // Without a ref, one is derived from the digest, so different data written in one test does
    // not share a ref.
    auto w = content::WriteBlob(ctx, *cs_, ref.empty() ? "ref-" + d.String() : ref, r, desc, opts);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns one. The digest comes back even if the write failed.
    EXPECT_TRUE(w.has_value()) << w.error().Text();
    return d;
  }

  // Writes a blob into the backend only.
  digest::Digest WriteBackend(const std::string& data) {
    digest::Digest d = digest::Canonical().FromBytes(data);
    oci::Descriptor desc;
    desc.Digest = d;
    desc.Size = static_cast<int64_t>(data.size());
    ioutil::StringReader r(data);
    auto w = content::WriteBlob(Context(), *backend_, "backend-" + d.String(), r, desc);
    EXPECT_TRUE(w.has_value()) << w.error().Text();
    return d;
  }

  // An error of whatever kind from Info counts as false, not just a missing blob.
  bool BackendHas(const digest::Digest& d) { return backend_->Info(Context(), d).has_value(); }

  // Creates a lease record directly.
  void CreateLease(const std::string& ns, const std::string& id, std::map<std::string, std::string> labels = {}) {
    auto r = db_->Update([&](keeldb::Tx& tx) -> Result<void> {
      // Builds v1/<ns>/leases/<id> step by step. Existing buckets are reused, so a second call
      // with the same id overwrites createdat instead of failing.
      keeldb::Bucket* b = HB_TRY(tx.CreateBucketIfNotExists("v1"));
      b = HB_TRY(b->CreateBucketIfNotExists(ns));
      b = HB_TRY(b->CreateBucketIfNotExists("leases"));
      b = HB_TRY(b->CreateBucketIfNotExists(id));
      HB_CHECK(b->Put("createdat", keelutil::EncodeTime(Timestamp::Now())));
      return keelutil::WriteLabels(b, labels);
    });
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  // Keys of v1/<path...> (nullopt when the bucket is missing).
  std::optional<std::vector<std::string>> Keys(std::vector<std::string> path) {
    std::optional<std::vector<std::string>> out;
    (void)db_->View([&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* b = tx.Bucket("v1");
      for (const auto& p : path) {
        if (b == nullptr) return Ok();
        b = b->GetBucket(p);
      }
      if (b == nullptr) return Ok();
      // Makes the result an empty list from here on, which tells an existing bucket without keys
      // apart from a missing one. An empty path lists the keys of v1 itself.
      out.emplace();
      keeldb::Cursor c = b->Cursor();
      for (auto it = c.First(); it.ok(); it = c.Next()) out->push_back(std::string(it.key));
      return Ok();
    });
    return out;
  }
  std::optional<std::string> Value(std::vector<std::string> path, const std::string& key) {
    std::optional<std::string> out;
    (void)db_->View([&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* b = tx.Bucket("v1");
      for (const auto& p : path) {
        if (b == nullptr) return Ok();
        b = b->GetBucket(p);
      }
      if (b == nullptr) return Ok();
      // Copied inside the transaction, so the result does not depend on it afterwards. Unlike
      // Keys, nullopt here can mean a missing bucket or a missing key.
      if (auto v = b->Get(key)) out = std::string(*v);
      return Ok();
    });
    return out;
  }

  testutil::TempDir dir_{"metadata-views"};
  std::shared_ptr<RecordingPublisher> pub_ = std::make_shared<RecordingPublisher>();
  std::shared_ptr<local::Store> backend_;
  std::shared_ptr<DirSnapshotter> sn_;
  std::shared_ptr<KeelTransactor> keel_;
  std::shared_ptr<DB> db_;
  std::shared_ptr<content::Store> cs_;
  std::shared_ptr<snapshots::Snapshotter> ss_;
};

}  // namespace hullbay::metadata::testing
