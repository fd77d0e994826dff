/*
 * Exercises the namespaced map through its public calls, then the no-op task monitor. Entries are
 * keyed by the context's namespace together with the item's own ID, so "x" can exist in both "a"
 * and "b". One map is carried through the whole first test, so each expectation depends on the
 * adds and deletes above it.
 */
#include "core/runtime/nsmap.h"

#include "core/runtime/runtime.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::runtime {
namespace {

struct Item {
  std::string id;
  // Add is given no separate key, so the ID has to come from the item itself.
  std::string ID() const { return id; }
};

Context NS(const std::string& ns) { return namespaces::WithNamespace(Context(), ns); }

TEST(NSMap, KeyedByNamespaceAndID) {
  NSMap<Item> m;
  EXPECT_TRUE(m.IsEmpty());
  HB_ASSERT_OK(m.Add(NS("a"), std::make_shared<Item>(Item{"x"})));
  auto dup = m.Add(NS("a"), std::make_shared<Item>(Item{"x"}));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), "x: already exists");
  EXPECT_TRUE(faultset::IsAlreadyExists(dup.error()));
  HB_EXPECT_OK(m.Add(NS("b"), std::make_shared<Item>(Item{"x"})));  // another namespace

  auto got = m.Get(NS("a"), "x");
  HB_ASSERT_OK(got);
  EXPECT_EQ((*got)->id, "x");
  auto none = m.Get(NS("never"), "x");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().SameAs(faultset::ErrNotFound()));

  EXPECT_EQ(m.GetAll(NS("a"), false)->size(), 1u);
  EXPECT_EQ(m.GetAll(NS("empty"), false)->size(), 0u);
  // With true, no namespace is needed and the result spans them: "x" of "a" plus "x" of "b" makes
  // 2.
  EXPECT_EQ(m.GetAll(Context(), true)->size(), 2u);
  auto nons = m.GetAll(Context(), false);
  ASSERT_FALSE(nons.has_value());
  EXPECT_TRUE(faultset::IsFailedPrecondition(nons.error())) << nons.error().Text();
  EXPECT_FALSE(m.Add(Context(), std::make_shared<Item>(Item{"y"})).has_value());

  m.Delete(Context(), "x");  // no namespace: nothing happens
  EXPECT_EQ(m.GetAll(Context(), true)->size(), 2u);
  m.Delete(NS("a"), "x");
  EXPECT_TRUE(faultset::IsNotFound(m.Get(NS("a"), "x").error()));
  EXPECT_FALSE(m.IsEmpty());
  // A value handed out stays usable after its deletion.
  auto kept = m.Get(NS("b"), "x");
  m.Delete(NS("b"), "x");
  EXPECT_EQ((*kept)->id, "x");
  EXPECT_TRUE(m.IsEmpty());  // the inner maps remain, empty
}

TEST(NoopTaskMonitor, AcceptsAnything) {
  auto mon = NewNoopTaskMonitor();
  // A null task is accepted too, since the monitor never looks at its arguments.
  HB_EXPECT_OK(mon->Monitor(Context(), nullptr, {}));
  HB_EXPECT_OK(mon->Stop(Context(), nullptr));
}

}  // namespace
}  // namespace hullbay::runtime
