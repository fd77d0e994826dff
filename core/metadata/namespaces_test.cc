/*
 * Exercises the namespace store through short transactions on a real test database. Write and Read
 * build a fresh store over a transaction for each call, so what one step leaves behind reaches the
 * next only through the database. List and Labels read that state back, which lets a test show
 * that a refused call changed nothing. The expected error texts and kinds are checked in full
 * where callers depend on them.
 */
#include "core/metadata/namespaces.h"

#include <gtest/gtest.h>

#include "core/metadata/buckets.h"
#include "core/metadata/testing_test_util.h"
#include "keeldb/keeldb.h"

namespace hullbay::metadata {
namespace {

class NamespaceStoreTest : public testing::DBTest {
 protected:
  // Runs fn over a store in one write transaction; the transaction commits
  // only when fn's result is ok.
  Result<void> Write(const std::function<Result<void>(namespaces::Store&)>& fn) {
    // The store is a temporary that lives until the end of the return statement, so it never
    // outlasts the transaction it points to.
    return db_->Update([&](keeldb::Tx& tx) -> Result<void> { return fn(*NewNamespaceStore(&tx)); });
  }
  template <typename T>
  Result<T> Read(const std::function<Result<T>(namespaces::Store&)>& fn) {
    // Holds an error until fn has run, because Result needs some value to start with. A failure of
    // fn travels in out while the View callback itself returns ok; HB_CHECK covers only a failure
    // of the transaction.
    Result<T> out = Fail(Error::New("not run"));
    HB_CHECK(db_->View([&](keeldb::Tx& tx) -> Result<void> {
      out = fn(*NewNamespaceStore(&tx));
      return Ok();
    }));
    return out;
  }
  std::vector<std::string> List() {
    // A failed read is not expected here, so value() is taken without a check.
    return Read<std::vector<std::string>>([](namespaces::Store& s) { return s.List(Context()); }).value();
  }
  std::map<std::string, std::string> Labels(const std::string& ns) {
    return Read<std::map<std::string, std::string>>([&](namespaces::Store& s) { return s.Labels(Context(), ns); })
        .value();
  }
};

TEST_F(NamespaceStoreTest, CreateListLabels) {
  HB_ASSERT_OK(Write([](namespaces::Store& s) { return s.Create(Context(), "b", {{"x", "1"}, {"empty", ""}}); }));
  HB_ASSERT_OK(Write([](namespaces::Store& s) { return s.Create(Context(), "a", {}); }));
  // "b" was created first, so the order shows that names come back sorted by key and not by time
  // of creation.
  EXPECT_EQ(List(), (std::vector<std::string>{"a", "b"}));
  // Create keeps labels with empty values; the service drops them.
  EXPECT_EQ(Labels("b"), (std::map<std::string, std::string>{{"empty", ""}, {"x", "1"}}));
  EXPECT_TRUE(Labels("a").empty());
  // Asking for the labels of a namespace that does not exist gives an empty map and no error.
  EXPECT_TRUE(Labels("nosuch").empty());

  // An empty text means that only the kind is compared. "version" gets past the name check and is
  // refused further down, which is why its kind is unknown and not invalid argument.
  struct Case {
    std::string name;
    std::map<std::string, std::string> labels;
    std::string text;
    faultset::Kind kind;
  } cases[] = {
      {"b", {{"x", "2"}}, "namespace \"b\": already exists", faultset::Kind::kAlreadyExists},
      {"version", {}, "incompatible value", faultset::Kind::kUnknown},
      {"Bad Name", {}, "", faultset::Kind::kInvalidArgument},
      {"c", {{"k", std::string(5000, 'v')}}, "", faultset::Kind::kInvalidArgument},
  };
  // Each failing Create rolls its transaction back; the two checks after the loop show that "b"
  // kept its old labels and that "c" was not left behind without any.
  for (const auto& c : cases) {
    auto r = Write([&](namespaces::Store& s) { return s.Create(Context(), c.name, c.labels); });
    ASSERT_FALSE(r.has_value()) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text);
    }
    EXPECT_EQ(faultset::ResolveKind(r.error()), c.kind) << r.error().Text();
    // The label is the fault here and not the name, so the message must name the labels field.
    if (c.name == "c") {
      EXPECT_TRUE(r.error().Text().starts_with("namespace.Labels: ")) << r.error().Text();
    }
  }
  EXPECT_EQ(Labels("b"), (std::map<std::string, std::string>{{"empty", ""}, {"x", "1"}}));
  EXPECT_EQ(List(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(NamespaceStoreTest, SetLabel) {
  HB_ASSERT_OK(Write([](namespaces::Store& s) { return s.SetLabel(Context(), "fresh", "k", "v"); }));
  EXPECT_EQ(List(), (std::vector<std::string>{"fresh"}));
  EXPECT_EQ(Labels("fresh"), (std::map<std::string, std::string>{{"k", "v"}}));
  // An empty value removes the label, and doing so for a label that was never set is no error. The
  // namespace stays, as the last List shows.
  HB_ASSERT_OK(Write([](namespaces::Store& s) { return s.SetLabel(Context(), "fresh", "k", ""); }));
  HB_ASSERT_OK(Write([](namespaces::Store& s) { return s.SetLabel(Context(), "fresh", "absent", ""); }));
  EXPECT_TRUE(Labels("fresh").empty());

  // A name no other service accepts is refused before anything is made.
  auto r = Write([](namespaces::Store& s) { return s.SetLabel(Context(), "Bad Name", "k", "v"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsInvalidArgument(r.error())) << r.error().Text();
  // Still only "fresh": the refused name left no bucket.
  EXPECT_EQ(List(), (std::vector<std::string>{"fresh"}));
  auto big = Write([](namespaces::Store& s) { return s.SetLabel(Context(), "fresh", "k", std::string(5000, 'v')); });
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().Text().starts_with("namespace.Labels: "));
}

TEST_F(NamespaceStoreTest, Delete) {
  HB_ASSERT_OK(db_->Update([](keeldb::Tx& tx) -> Result<void> {
    // "full" holds one entry of every kind that blocks a delete. "zz" is made before "aa" to show
    // that the message sorts snapshotters, and "empty" has no snapshot, so it must not be named.
    // "light" has only things that do not block: under content, an ingest counts for nothing while
    // a blob does.
    for (auto path : {BucketPath{"v1", "full", "images", "i"}, BucketPath{"v1", "full", "content", "blob", "d"},
                      BucketPath{"v1", "full", "containers", "c"}, BucketPath{"v1", "full", "snapshots", "zz", "k"},
                      BucketPath{"v1", "full", "snapshots", "aa", "k"}, BucketPath{"v1", "full", "snapshots", "empty"},
                      BucketPath{"v1", "light", "leases", "l"}, BucketPath{"v1", "light", "sandboxes", "s"},
                      BucketPath{"v1", "light", "content", "ingests", "r"}, BucketPath{"v1", "light", "images"}}) {
      HB_TRY(createBucketIfNotExists(tx, path));
    }
    return Ok();
  }));
  auto r = Write([](namespaces::Store& s) { return s.Delete(Context(), "full", {}); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "namespace \"full\" must be empty, but it still has images, blobs, containers, snapshots on \"aa\" "
            "snapshotter, snapshots on \"zz\" snapshotter: failed precondition");
  EXPECT_TRUE(faultset::IsFailedPrecondition(r.error()));

  // Leases, sandboxes, ingests and empty buckets go with the namespace.
  uint32_t dirty = db_->Dirty();
  HB_ASSERT_OK(Write([](namespaces::Store& s) { return s.Delete(Context(), "light", {}); }));
  EXPECT_EQ(List(), (std::vector<std::string>{"full"}));
  // Deleting a namespace does not touch the database's dirty counter.
  EXPECT_EQ(db_->Dirty(), dirty);

  auto missing = Write([](namespaces::Store& s) { return s.Delete(Context(), "missing", {}); });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "namespace \"missing\": not found");
  EXPECT_TRUE(faultset::IsNotFound(missing.error()));

  // A failing option stops the delete before anything happens.
  HB_ASSERT_OK(Write([](namespaces::Store& s) { return s.Create(Context(), "victim", {}); }));
  std::string seen;
  // The option is handed the name and fails; its error must come back unwrapped, and the namespace
  // must still be listed.
  auto refused = Write([&](namespaces::Store& s) {
    return s.Delete(Context(), "victim",
                    {[&](const Context&, namespaces::DeleteInfo& info) -> Result<void> {
                      seen = info.Name;
                      return Fail(Error::New("no"));
                    }});
  });
  EXPECT_EQ(seen, "victim");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "no");
  EXPECT_EQ(List(), (std::vector<std::string>{"full", "victim"}));
}

TEST_F(NamespaceStoreTest, ReadOnlyTransactionCannotCreate) {
  auto r = Read<int>([](namespaces::Store& s) -> Result<int> {
    // "x" is a valid name, so the failure comes from the transaction and not from validation.
    // HB_CHECK returns it from the lambda, and the 1 is never reached.
    HB_CHECK(s.Create(Context(), "x", {}));
    return 1;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::Is(r.error(), keeldb::ErrTxNotWritable()));
}

}  // namespace
}  // namespace hullbay::metadata
