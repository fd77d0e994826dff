/*
 * These tests drive the namespaced view `cs_` and check each step in up to three places: what the
 * view returns, the raw records in the database (`Value`, `Keys`), and the backend underneath
 * (`BackendHas`, `backend_`). The layers are checked apart because a blob may sit in the backend
 * with no record, and a record may outlive a failed call. `pub_->Take()` drains the recorded
 * events, so it has to run after the setup writes and before the step whose events are compared.
 * Refs, leases and namespaces are picked so that an observed record can come from one writer only.
 */
#include "core/metadata/content_store.h"

#include <gtest/gtest.h>

#include "core/metadata/buckets.h"
#include "core/metadata/testing_views.h"
#include "events/content.pb.h"

namespace hullbay::metadata {
namespace {

using testing::ViewsTest;

class ContentViewTest : public ViewsTest {
 protected:
  // Size 0 stands for an unknown size and matches a blob of any length; an empty digest opens an
  // ingest with no blob in mind. The media type is fixed because the create event is expected to
  // carry it.
  oci::Descriptor Desc(const digest::Digest& d, int64_t size) {
    oci::Descriptor desc;
    desc.MediaType = "application/vnd.test";
    desc.Digest = d;
    desc.Size = size;
    return desc;
  }
  Result<std::unique_ptr<content::Writer>> Open(const Context& ctx, const std::string& ref, const oci::Descriptor& d) {
    return cs_->Writer(ctx, {content::WithRef(ref), content::WithDescriptor(d)});
  }
};

TEST_F(ContentViewTest, BlobOfAnotherNamespaceIsInvisible) {
  digest::Digest d = WriteBlob(NS("a"), "only in a");
  // Without this the not-found results below would prove nothing: the blob has to be in the
  // backend and still be hidden from "b".
  ASSERT_TRUE(BackendHas(d));
  struct Case {
    const char* name;
    std::function<Result<void>()> op;
  };
  Context b = NS("b");
  // The lambdas drop the returned values so that three calls with different result types fit one
  // signature. The size 9 is the true length of "only in a", so a size mismatch cannot be what
  // makes `ReaderAt` fail.
  std::vector<Case> cases = {
      {"Info", [&]() -> Result<void> { HB_TRY(cs_->Info(b, d)); return Ok(); }},
      {"ReaderAt", [&]() -> Result<void> { HB_TRY(cs_->ReaderAt(b, Desc(d, 9))); return Ok(); }},
      {"Delete", [&]() -> Result<void> { return cs_->Delete(b, d); }},
  };
  for (const Case& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(faultset::IsNotFound(r.error())) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r.error().Text(), "content digest " + d.String() + ": not found") << c.name;
  }
  // The failed Delete through "b" must leave the record of "a" alone.
  EXPECT_TRUE(cs_->Info(NS("a"), d).has_value());
}

TEST_F(ContentViewTest, SharedTakeOverRecordsWithoutBytes) {
  const std::string data = "shared blob bytes";
  digest::Digest d = WriteBlob(NS("a"), data);
  pub_->Take();
  // Runs once with the size unknown (0) and once with the exact size (17). Each round needs its
  // own namespace, "take-0" and "take-17": after the first commit, a second opening in the same
  // namespace would end in already exists.
  for (int64_t expected_size : {int64_t(0), int64_t(data.size())}) {
    std::string ns = "take-" + std::to_string(expected_size);
    auto w = Open(NS(ns), "pull", Desc(d, expected_size));
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    auto st = (*w)->Status();
    ASSERT_TRUE(st.has_value());
    // A shared writer reports itself complete from the start: offset and total are both 17, even
    // when the descriptor said 0.
    EXPECT_EQ(st->Offset, static_cast<int64_t>(data.size()));
    EXPECT_EQ(st->Total, static_cast<int64_t>(data.size()));
    EXPECT_EQ(st->Ref, "pull");
    // Until the commit, this expected digest is the one thing in the new namespace that names the
    // blob, and it is what the sweep goes by.
    EXPECT_EQ(Value({ns, "content", "ingests", "pull"}, "expected"), d.String());
    // Size 0 and an empty digest give the commit nothing to compare, so the new record gets both
    // from the ingest; the size read back below is 17, not 0.
    HB_ASSERT_OK((*w)->Commit(NS(ns), 0, digest::Digest(), {}));
    auto info = cs_->Info(NS(ns), d);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(Keys({ns, "content", "ingests"}), std::vector<std::string>{});
    auto evs = pub_->Take();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].topic, "/content/create");
    hullbay::events::ContentCreate ev;
    ASSERT_TRUE(ev.ParseFromString(evs[0].bytes));
    EXPECT_EQ(ev.digest(), d.String());
    EXPECT_EQ(ev.size(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(ev.mediatype(), "application/vnd.test");
  }
  // A shared candidate with another size gets an ordinary backend writer.
  auto w = Open(NS("c"), "pull", Desc(d, 3));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)->Status()->Offset, 0);
  // 3 does not match the 17 bytes the backend holds, so nothing is shared in. An ingest record
  // without "expected" marks an ordinary writer.
  EXPECT_FALSE(Value({"c", "content", "ingests", "pull"}, "expected").has_value());
}

TEST_F(ContentViewTest, IsolatedPolicySharesOnlyFromShareableNamespaces) {
  // The sharing policy is fixed when the view is constructed, so changing it takes a reopened
  // database.
  CloseAll();
  OpenAll({WithPolicyIsolated()});
  const std::string data = "isolated";
  struct Case {
    const char* label;
    bool shared;
  };
  // Every case writes the same bytes and so the same digest. The source's record must therefore be
  // gone before the next round: a leftover record in the labelled "src-true" would make the blob
  // shareable for the later cases too. The empty label means that no label is stored.
  for (const Case& c : std::vector<Case>{{"true", true}, {"True", false}, {"TRUE", false}, {"1", false}, {"", false}}) {
    std::string src = std::string("src-") + (c.label[0] ? c.label : "none");
    digest::Digest d = WriteBlob(NS(src), data);
    HB_ASSERT_OK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* b = HB_TRY(tx.CreateBucketIfNotExists("v1"));
      b = HB_TRY(b->CreateBucketIfNotExists(src));
      b = HB_TRY(b->CreateBucketIfNotExists("labels"));
      if (c.label[0]) HB_CHECK(b->Put(kLabelSharedNamespace, c.label));
      return Ok();
    }));
    std::string dst = "dst-" + src;
    auto w = Open(NS(dst), "pull", Desc(d, 0));
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    // The offset tells the two kinds of writer apart: 8, the length of "isolated", for a shared
    // one and 0 for an ordinary one.
    EXPECT_EQ((*w)->Status()->Offset, c.shared ? static_cast<int64_t>(data.size()) : 0) << c.label;
    (void)(*w)->Close();
    // Close keeps the ingest record; Abort is what removes it, and it would return not found if
    // the record were already gone.
    HB_ASSERT_OK(cs_->Abort(NS(dst), "pull"));
    // Only the shareable source stays shareable for the next cases.
    HB_ASSERT_OK(cs_->Delete(NS(src), d));
  }
}

TEST_F(ContentViewTest, SharedWriterCopiesFromBackendOnTruncateAndWrite) {
  const std::string data = "0123456789";
  digest::Digest d = WriteBlob(NS("a"), data);
  {
    auto w = Open(NS("b"), "t0", Desc(d, 0));
    ASSERT_TRUE(w.has_value());
    // Truncating to 0 turns the complete shared writer into an empty ordinary one, so all ten
    // bytes have to be sent again before the commit.
    HB_ASSERT_OK((*w)->Truncate(0));
    EXPECT_EQ((*w)->Status()->Offset, 0);
    auto n = (*w)->Write(std::span<const char>(data.data(), data.size()));
    ASSERT_FALSE(n.err) << n.err.Text();
    HB_ASSERT_OK((*w)->Commit(NS("b"), static_cast<int64_t>(data.size()), d, {}));
    EXPECT_TRUE(cs_->Info(NS("b"), d).has_value());
  }
  {
    auto w = Open(NS("c"), "w", Desc(d, 0));
    ASSERT_TRUE(w.has_value());
    auto empty = (*w)->Write(std::span<const char>());
    EXPECT_EQ(empty.n, 0u);
    EXPECT_FALSE(empty.err);
    EXPECT_EQ((*w)->Status()->Offset, static_cast<int64_t>(data.size()));
    auto n = (*w)->Write(std::span<const char>("xy", 2));
    ASSERT_FALSE(n.err) << n.err.Text();
    // The whole blob came in from the backend before the write.
    EXPECT_EQ((*w)->Status()->Offset, static_cast<int64_t>(data.size()) + 2);
    // The digest covers the copied bytes as well as the new ones, so the copy has to pass through
    // the writer's hash before "xy" does: 10 + 2 = 12 bytes.
    EXPECT_EQ((*w)->Digest(), digest::Canonical().FromBytes(data + "xy"));
    (void)(*w)->Close();
  }
}

TEST_F(ContentViewTest, CommitOfBlobCommittedFirstByAnotherWriter) {
  const std::string data = "raced blob";
  digest::Digest d = digest::Canonical().FromBytes(data);
  CreateLease("default", "l1");
  Context ctx = Leased("default", "l1");
  auto w1 = Open(ctx, "one", Desc(d, static_cast<int64_t>(data.size())));
  ASSERT_TRUE(w1.has_value());
  ASSERT_FALSE((*w1)->Write(std::span<const char>(data.data(), data.size())).err);
  // Commits the same bytes under another ref and without the lease. Whatever lease "l1" holds
  // afterwards can only come from the first writer.
  WriteBlob(NS("default"), data, {}, "two");
  pub_->Take();
  auto r = (*w1)->Commit(ctx, 0, d, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsAlreadyExists(r.error())) << r.error().Text();
  // The commit fails, yet its record changes must stay: the ingest is closed and the lease now
  // holds the blob. Rolling the transaction back on already exists would lose both. No event
  // follows, since this commit created no blob.
  EXPECT_EQ(Keys({"default", "content", "ingests"}), std::vector<std::string>{});
  EXPECT_EQ(Keys({"default", "leases", "l1", "content"}), std::vector<std::string>{d.String()});
  EXPECT_EQ(Keys({"default", "leases", "l1", "ingests"}), std::vector<std::string>{});
  EXPECT_TRUE(pub_->Take().empty());
}

TEST_F(ContentViewTest, OpeningForHeldBlobLeasesItAndMakesNoIngest) {
  digest::Digest d = WriteBlob(NS("default"), "held");
  CreateLease("default", "l1");
  // The opening fails, but the blob still joins the lease, so the caller can rely on it without
  // fetching it again.
  auto w = Open(Leased("default", "l1"), "again", Desc(d, 4));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "content " + d.String() + ": already exists");
  EXPECT_EQ(Keys({"default", "leases", "l1", "content"}), std::vector<std::string>{d.String()});
  EXPECT_EQ(Keys({"default", "content", "ingests"}), std::vector<std::string>{});
  // An empty digest rules out a blob lookup, so the not-found error must be about the lease.
  auto missing = Open(Leased("default", "nope"), "x", Desc(digest::Digest(), 0));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(faultset::IsNotFound(missing.error()));
}

TEST_F(ContentViewTest, IngestRecordsExpiryAndBackendRef) {
  CreateLease("default", "l1");
  // Taken before the opening, so the expiry minus this time is 24 hours plus however long the
  // opening took; the 25 hour bound leaves room for that.
  Timestamp before = Timestamp::Now();
  auto w = Open(NS("default"), "free", Desc(digest::Digest(), 0));
  ASSERT_TRUE(w.has_value());
  auto exp = Value({"default", "content", "ingests", "free"}, "expireat");
  ASSERT_TRUE(exp.has_value());
  auto t = keelutil::DecodeTime(*exp);
  ASSERT_TRUE(t.has_value());
  EXPECT_GE(t->Sub(before), std::chrono::hours(24));
  EXPECT_LT(t->Sub(before), std::chrono::hours(25));
  // The namespace prefix keeps equal refs of two namespaces apart in the backend.
  EXPECT_EQ(Value({"default", "content", "ingests", "free"}, "ref"), "default/1/free");

  // A leased ingest has no expiry of its own; the lease lists it instead and decides how long it
  // lives.
  auto lw = Open(Leased("default", "l1"), "leased", Desc(digest::Digest(), 0));
  ASSERT_TRUE(lw.has_value());
  EXPECT_FALSE(Value({"default", "content", "ingests", "leased"}, "expireat").has_value());
  EXPECT_EQ(Keys({"default", "leases", "l1", "ingests"}), std::vector<std::string>{"leased"});
}

// The backend's writer is made after the record's transaction: when it
// cannot be had, the record that opening made is taken back, and a record
// another writer holds is left to it.
TEST_F(ContentViewTest, OpeningWhoseBackendWriterFailsLeavesNoRecord) {
  // The backend ref the view gives the first ingest of "default".
  auto held = backend_->Writer(Context(), {content::WithRef("default/1/busy")});
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  auto w = Open(NS("default"), "busy", Desc(digest::Digest(), 0));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(faultset::IsUnavailable(w.error())) << w.error().Text();
  // `value_or` lets a missing list count as empty, as this namespace has never held a finished
  // ingest.
  EXPECT_TRUE(Keys({"default", "content", "ingests"}).value_or(std::vector<std::string>{}).empty());
  EXPECT_TRUE(faultset::IsNotFound(cs_->Status(NS("default"), "busy").error()));
  HB_ASSERT_OK((*held)->Close());

  // A second opening of an ingest that is open fails and leaves the
  // first one's record, which then commits.
  const std::string data = "first writer";
  digest::Digest d = digest::Canonical().FromBytes(data);
  auto first = Open(NS("default"), "twice", Desc(d, 0));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // Both openings find the same record, but only the one that created it may take it back on
  // failure.
  auto second = Open(NS("default"), "twice", Desc(d, 0));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(faultset::IsUnavailable(second.error())) << second.error().Text();
  EXPECT_EQ(Keys({"default", "content", "ingests"}), std::vector<std::string>{"twice"});
  ASSERT_FALSE((*first)->Write(std::span<const char>(data.data(), data.size())).err);
  HB_ASSERT_OK((*first)->Commit(NS("default"), 0, d, {}));
  EXPECT_TRUE(cs_->Info(NS("default"), d).has_value());
  EXPECT_TRUE(Keys({"default", "content", "ingests"}).value_or(std::vector<std::string>{}).empty());
}

TEST_F(ContentViewTest, WrongSizeCommitKeepsIngestForResume) {
  const std::string data = "resumable";
  digest::Digest d = digest::Canonical().FromBytes(data);
  {
    auto w = Open(NS("default"), "r", Desc(d, 0));
    ASSERT_TRUE(w.has_value());
    ASSERT_FALSE((*w)->Write(std::span<const char>(data.data(), 4)).err);
    // Only 4 of the 9 bytes are written, so a commit for 99 fails. The message names the caller's
    // ref "r", not the longer backend ref.
    auto r = (*w)->Commit(NS("default"), 99, d, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(faultset::IsFailedPrecondition(r.error()));
    EXPECT_EQ(r.error().Text(), "\"r\" failed size validation: 4 != 99: failed precondition");
  }
  auto st = cs_->Status(NS("default"), "r");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->Ref, "r");
  EXPECT_EQ(st->Offset, 4);
  // The first writer has to be destroyed before this, which the inner block ensures, because
  // opening a ref that is still open is unavailable. The new writer resumes at 4 and needs the
  // remaining 5 bytes.
  auto w = Open(NS("default"), "r", Desc(d, 0));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)->Status()->Offset, 4);
  ASSERT_FALSE((*w)->Write(std::span<const char>(data.data() + 4, data.size() - 4)).err);
  // A commit through another namespace's context still lands in the writer's.
  HB_ASSERT_OK((*w)->Commit(NS("elsewhere"), 0, d, {content::WithLabels({{"k", "v"}})}));
  auto info = cs_->Info(NS("default"), d);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Labels, (content::Labels{{"k", "v"}}));
  EXPECT_FALSE(cs_->Info(NS("elsewhere"), d).has_value());
}

TEST_F(ContentViewTest, UpdateLabelsByFieldPath) {
  digest::Digest d = WriteBlob(NS("default"), "labelled", {content::WithLabels({{"a", "1"}, {"b", "2"}})});
  content::Info in;
  in.Digest = d;
  in.Labels = {{"b", "3"}};
  std::vector<std::string> pa = {"labels.a"};
  auto up = cs_->Update(NS("default"), in, pa);
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  // The path names "a", which `in` lacks, so it is set to empty: the returned info shows the empty
  // label, while the stored record drops it. "b" stays "2" although `in` says "3", because no path
  // names it.
  EXPECT_EQ(up->Labels, (content::Labels{{"a", ""}, {"b", "2"}}));
  EXPECT_EQ(cs_->Info(NS("default"), d)->Labels, (content::Labels{{"b", "2"}}));
  up = cs_->Update(NS("default"), in, {});
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(cs_->Info(NS("default"), d)->Labels, (content::Labels{{"b", "3"}}));
  std::vector<std::string> bad = {"size"};
  auto r = cs_->Update(NS("default"), in, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "cannot update \"size\" field on content info \"" + d.String() + "\": invalid argument");
  in.Labels = {{"big", std::string(4096, 'x')}};
  r = cs_->Update(NS("default"), in, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsInvalidArgument(r.error()));
  EXPECT_TRUE(r.error().Text().starts_with("info.Labels: ")) << r.error().Text();
}

TEST_F(ContentViewTest, WalkDeleteAbortAndStatuses) {
  digest::Digest d = WriteBlob(NS("default"), "walked");
  // Plants a blob bucket whose key is not a digest. Walk has to pass over it without failing and
  // without handing it to the callback.
  HB_ASSERT_OK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* b = HB_TRY(createBucketIfNotExists(tx, {"v1", "default", "content", "blob", "not-a-digest"}));
    return b->Put("size", keelutil::EncodeInt(1));
  }));
  std::vector<std::string> seen;
  HB_ASSERT_OK(cs_->Walk(NS("default"), [&](const content::Info& i) -> Result<void> {
    seen.push_back(i.Digest.String());
    return Ok();
  }, {}));
  EXPECT_EQ(seen, std::vector<std::string>{d.String()});

  // A shared ingest and a backend ingest: only the latter is listed.
  digest::Digest shared = WriteBlob(NS("a"), "to share");
  auto sw = Open(NS("default"), "shared", Desc(shared, 0));
  ASSERT_TRUE(sw.has_value());
  auto bw = Open(NS("default"), "backed", Desc(digest::Digest(), 0));
  ASSERT_TRUE(bw.has_value());
  (void)(*bw)->Close();
  auto list = cs_->ListStatuses(NS("default"), {});
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Ref, "backed");
  // A shared ingest has a record but nothing in the backend, so it has no status to report; Abort
  // below still finds and removes it.
  auto sst = cs_->Status(NS("default"), "shared");
  ASSERT_FALSE(sst.has_value());
  EXPECT_TRUE(faultset::IsNotFound(sst.error()));

  HB_ASSERT_OK(cs_->Abort(NS("default"), "shared"));
  HB_ASSERT_OK(cs_->Abort(NS("default"), "backed"));
  EXPECT_FALSE(backend_->Status(Context(), "default/1/backed").has_value());
  auto unknown = cs_->Abort(NS("default"), "unknown");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "reference unknown: not found");

  pub_->Take();
  HB_ASSERT_OK(cs_->Delete(NS("default"), d));
  EXPECT_TRUE(BackendHas(d));
  EXPECT_EQ(pub_->Topics(), std::vector<std::string>{"/content/delete"});
  auto again = cs_->Delete(NS("default"), d);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(faultset::IsNotFound(again.error()));
  EXPECT_GT(db_->Dirty(), 0u);
  EXPECT_TRUE(db_->DirtyContent());
}

TEST_F(ContentViewTest, DeleteUnderCarriedTransactionPublishesNothing) {
  digest::Digest d = WriteBlob(NS("default"), "quiet");
  pub_->Take();
  // Delete joins the transaction carried in the context, whose outcome is still open when Delete
  // returns. No event goes out, not even after the commit. The context holds a pointer to `tx`, so
  // it must not outlive this callback.
  HB_ASSERT_OK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
    return cs_->Delete(keelutil::WithTransaction(NS("default"), &tx), d);
  }));
  EXPECT_TRUE(pub_->Take().empty());
  EXPECT_FALSE(cs_->Info(NS("default"), d).has_value());
}

TEST_F(ContentViewTest, SweepKeepsWhatRecordsNameAndAbortsStrayIngests) {
  digest::Digest kept = WriteBlob(NS("a"), "kept");
  digest::Digest both = WriteBlob(NS("a"), "in both");
  // The second record keeps the blob once "a" has deleted its own: one record in any namespace is
  // enough.
  WriteBlob(NS("b"), "in both");
  digest::Digest expected = WriteBlob(NS("a"), "expected by ingest");
  digest::Digest stray = WriteBackend("nobody holds me");
  // After the delete below, only this ingest's expected digest names the blob. If the sweep
  // ignored it, the pending commit would record bytes that are gone.
  auto sw = Open(NS("c"), "shared", Desc(expected, 0));
  ASSERT_TRUE(sw.has_value());
  HB_ASSERT_OK(cs_->Delete(NS("a"), expected));
  HB_ASSERT_OK(cs_->Delete(NS("a"), both));
  // A backend ingest no record names.
  auto bw = backend_->Writer(Context(), {content::WithRef("orphan")});
  ASSERT_TRUE(bw.has_value());
  (void)(*bw)->Close();
  auto named = Open(NS("a"), "named", Desc(digest::Digest(), 0));
  ASSERT_TRUE(named.has_value());
  (void)(*named)->Close();

  // The context carries no namespace, because the sweep weighs the records of all of them
  // together.
  auto d = View().garbageCollect(Context());
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_TRUE(BackendHas(kept));
  EXPECT_TRUE(BackendHas(both));
  EXPECT_TRUE(BackendHas(expected));
  EXPECT_FALSE(BackendHas(stray));
  EXPECT_FALSE(backend_->Status(Context(), "orphan").has_value());
  // The writer is closed, but its record still names the backend ingest, so the sweep leaves it
  // for a later resume.
  EXPECT_TRUE(backend_->Status(Context(), "a/1/named").has_value());
}

TEST_F(ContentViewTest, SweepOfStoreWithoutBlobsStillAbortsIngests) {
  auto bw = backend_->Writer(Context(), {content::WithRef("orphan")});
  ASSERT_TRUE(bw.has_value());
  (void)(*bw)->Close();
  // With no blob and no record anywhere, the sweep must not stop early: aborting ingests is a
  // separate step from deleting blobs.
  auto d = View().garbageCollect(Context());
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_FALSE(backend_->Status(Context(), "orphan").has_value());
}

}  // namespace
}  // namespace hullbay::metadata
