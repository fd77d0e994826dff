/*
 * Checks the behaviour that the array and hash-map free lists share through Interface, then what
 * is particular to each kind. The parameterised cases start from an empty list, seed it with Init
 * or Free, then drive release, rollback, page write and read, or reload, and compare the free and
 * pending ids that result. The plain tests at the end use the concrete types to pin down which run
 * an allocation takes and how neighbouring spans join.
 */
#include "keeldb/internal/freelist/freelist.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace hullbay::freelist {
namespace {

// The overflow value counts the pages that follow id, so PageAt(10, 2) stands for pages 10, 11 and
// 12. Only the header exists; there is no page data behind it.
Page PageAt(Pgid id, uint32_t overflow = 0) {
  Page p{};
  p.id = id;
  p.overflow = overflow;
  return p;
}

Pgids All(const Interface& f) {
  Pgids ids(f.Count());
  f.Copyall(ids.data(), ids.size());
  return ids;
}

class BothKinds : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter false selects the array kind and true the hash-map kind; the name generator of
  // the suite below relies on the same mapping.
  std::unique_ptr<Interface> New() { return GetParam() ? NewHashMapFreelist() : NewArrayFreelist(); }
};

TEST_P(BothKinds, FreeMakesOverflowRunPending) {
  auto f = New();
  Page p = PageAt(10, 2);
  f->Free(100, &p);
  EXPECT_EQ(f->PendingCount(), 3u);
  EXPECT_TRUE(f->Freed(10) && f->Freed(11) && f->Freed(12));
  EXPECT_EQ(f->PendingPageIds().at(100).ids, (Pgids{10, 11, 12}));
  Page q = PageAt(11);
  // Page 11 was freed only as an overflow page of page 10, so the check has to know each id of a
  // run and not just its head. The death tests run in a child process, which leaves this list
  // unchanged.
  EXPECT_DEATH(f->Free(100, &q), "page 11 already freed");
  Page zero = PageAt(0), one = PageAt(1);
  EXPECT_DEATH(f->Free(100, &zero), "cannot free page 0 or 1: 0");
  EXPECT_DEATH(f->Free(100, &one), "cannot free page 0 or 1: 1");
}

TEST_P(BothKinds, NoReadersReleasesEverything) {
  auto f = New();
  for (Pgid id : {3, 4, 9}) {
    Page p = PageAt(id);
    f->Free(5, &p);
  }
  // No reader has been registered, so nothing can hold a pending page back.
  f->ReleasePendingPages();
  EXPECT_EQ(f->PendingCount(), 0u);
  EXPECT_EQ(f->FreePageIds(), (Pgids{3, 4, 9}));
}

TEST_P(BothKinds, ReadersHoldBackWhatTheyCanReach) {
  auto f = New();
  // Pages allocated by known transactions, then freed by writers 4, 6, 10.
  f->Init({20, 21, 22, 23, 24, 25, 26, 27, 28, 29});
  // The returned ids are kept by allocating transaction, so the checks below do not depend on
  // which page a kind hands out first.
  auto take = [&](Txid by) {
    Pgid id = f->Allocate(by, 1);
    EXPECT_NE(id, 0u);
    return id;
  };
  Pgid a3 = take(3), a6 = take(6), a7 = take(7), a4 = take(4), a10 = take(10), a11 = take(11);
  Page p;
  p = PageAt(a3);
  f->Free(4, &p);  // writer 4 frees a page of tx 3
  p = PageAt(a6);
  f->Free(6, &p);
  p = PageAt(a4);
  f->Free(6, &p);  // allocated by 4: reader 5 can see it
  p = PageAt(a7);
  f->Free(10, &p);  // allocated by 7: between the readers
  p = PageAt(a10);
  f->Free(10, &p);
  p = PageAt(a11);
  f->Free(11, &p);
  // The readers are added newest first, so the release may not depend on registration order.
  f->AddReadonlyTXID(9);
  f->AddReadonlyTXID(5);
  // A pending page stays while some reader r satisfies allocated <= r < freed. Page a4 spans 4 to
  // 6 and catches reader 5, a7 spans 7 to 10 and catches reader 9, while a3 spans 3 to 4 and
  // catches neither.
  f->ReleasePendingPages();
  Pgids free = f->FreePageIds();
  auto has = [&](Pgid id) { return std::find(free.begin(), free.end(), id) != free.end(); };
  EXPECT_TRUE(has(a3)) << "freed by 4 before the oldest reader's snapshot";
  EXPECT_TRUE(has(a6)) << "allocated and freed between the readers";
  EXPECT_FALSE(has(a4)) << "reader 5 still sees it";
  EXPECT_FALSE(has(a7)) << "reader 9 still sees it";
  EXPECT_TRUE(has(a10)) << "allocated and freed after the newest reader";
  EXPECT_TRUE(has(a11));
  f->RemoveReadonlyTXID(5);
  f->RemoveReadonlyTXID(9);
  f->ReleasePendingPages();
  EXPECT_EQ(f->PendingCount(), 0u);
  // The four ids that were never allocated and the six freed ones add up to the ten given to Init.
  EXPECT_EQ(f->FreeCount(), 10u);
}

TEST_P(BothKinds, RollbackForgetsFreesAndAllocations) {
  auto f = New();
  f->Init({5, 6, 7});
  Pgid got = f->Allocate(8, 1);
  Page p = PageAt(40, 1);
  f->Free(8, &p);
  f->Rollback(8);
  EXPECT_FALSE(f->Freed(40));
  EXPECT_FALSE(f->Freed(41));
  EXPECT_EQ(f->PendingCount(), 0u);
  // The allocation is forgotten too: freeing that page later records no
  // allocating transaction.
  Page q = PageAt(got);
  f->Free(9, &q);
  EXPECT_EQ(f->PendingPageIds().at(9).alloctx, (std::vector<Txid>{0}));
}

TEST_P(BothKinds, LongListWritesLeadingCount) {
  auto f = New();
  Pgids ids;
  // 70000 ids do not fit the 16-bit page count, so the real count takes an extra 8-byte slot ahead
  // of the ids: 16 + 8 * 70001 = 560024 bytes.
  for (Pgid i = 2; i < 2 + 70000; i++) ids.push_back(i);
  f->Init(ids);
  EXPECT_EQ(f->EstimatedWritePageSize(), 16u + 8u * 70001u);
  std::vector<uint8_t> buf(f->EstimatedWritePageSize(), 0);
  auto* p = reinterpret_cast<Page*>(buf.data());
  f->Write(p);
  EXPECT_EQ(p->flags, common::kFreelistPageFlag);
  EXPECT_EQ(p->count, 0xFFFF);
  auto back = New();
  back->Read(p, buf.size());
  EXPECT_EQ(back->FreeCount(), 70000u);
  EXPECT_EQ(All(*back), ids);
}

TEST_P(BothKinds, ReloadDropsPendingIds) {
  auto f = New();
  f->Init({4, 5, 6});
  Page p = PageAt(9);
  f->Free(3, &p);
  // Page 9 is in the reloaded list but still pending for transaction 3, so it must not become
  // allocatable, though Freed still reports it.
  f->NoSyncReload({4, 5, 6, 9});
  EXPECT_EQ(f->FreePageIds(), (Pgids{4, 5, 6}));
  EXPECT_TRUE(f->Freed(9));
}

INSTANTIATE_TEST_SUITE_P(Kinds, BothKinds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "hashmap" : "array"; });

TEST(ArrayFreelist, FirstFitByPageId) {
  ArrayFreelist f;
  f.Init({3, 4, 5, 8, 9});
  EXPECT_EQ(f.Allocate(1, 2), 3u);
  EXPECT_EQ(f.FreePageIds(), (Pgids{5, 8, 9}));
  // The ids left are 5, 8 and 9, whose longest run is two pages, so a request for three gets 0,
  // the result for no fit.
  EXPECT_EQ(f.Allocate(1, 3), 0u);
  EXPECT_EQ(f.Allocate(1, 2), 8u);
  EXPECT_EQ(f.Allocate(1, 0), 0u);
  ArrayFreelist g;
  g.Init({2, 3, 7});
  EXPECT_EQ(g.Allocate(1, 1), 2u);
  EXPECT_FALSE(g.Freed(2));
}

TEST(HashMapFreelist, MergesAdjacentSpans) {
  HashMapFreelist f;
  f.Init({7, 8, 9});
  f.MergeSpans({5, 6});
  // The forward map goes from a span's first page to its length, the backward map from its last
  // page to its length, and the free maps from a length to the first pages. Joining 5-6 with 7-9
  // leaves one span of five pages starting at 5.
  EXPECT_EQ(f.ForwardMap().at(5), 5u);
  EXPECT_EQ(f.BackwardMap().at(9), 5u);
  EXPECT_TRUE(f.Freemaps().at(5).contains(5));
  EXPECT_EQ(f.ForwardMap().size(), 1u);
  EXPECT_EQ(f.FreeCount(), 5u);
}

TEST(HashMapFreelist, AllocatesFromALargerSpan) {
  HashMapFreelist f;
  Pgids ids;
  for (Pgid i = 20; i < 30; i++) ids.push_back(i);
  f.Init(ids);
  EXPECT_EQ(f.Allocate(1, 4), 20u);
  // Taking 20 to 23 from the span 20 to 29 leaves six pages, 24 to 29, and both maps must be
  // re-keyed to that remainder.
  EXPECT_EQ(f.ForwardMap().at(24), 6u);
  EXPECT_EQ(f.BackwardMap().at(29), 6u);
  EXPECT_EQ(f.Allocate(1, 7), 0u);
  EXPECT_EQ(f.Allocate(1, 6), 24u);
  EXPECT_EQ(f.FreeCount(), 0u);
  EXPECT_DEATH(f.Init({5, 3}), "pgids not sorted");
}

}  // namespace
}  // namespace hullbay::freelist
