/*
 * Checks the byte layout of pages, the fatal errors on damaged ones, and the chunked Inodes list.
 * The page tests fill a zeroed 4096-byte buffer through Meta::Write, WriteInodeToPage or plain
 * stores, then read it back both as raw bytes and through the records laid over it. The two list
 * tests drive Inodes beside a std::vector that serves as the model, and compare positions and
 * contents after the changes. Their random numbers come from a fixed seed with unsigned
 * wraparound, so a failure repeats exactly.
 */
#include "keeldb/internal/common/page.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "keeldb/internal/common/errors.h"

namespace hullbay::common {
namespace {

// Builds a valid meta page in which only txid varies. Root 3 and freelist 2 must stay below the
// high water mark 4, or Write is fatal.
std::vector<uint8_t> NewMetaPage(uint64_t txid) {
  std::vector<uint8_t> buf(4096, 0);
  Meta m{};
  m.magic = kMagic;
  m.version = kVersion;
  m.page_size = 4096;
  m.root = {3, 0};
  m.freelist = 2;
  m.pgid = 4;
  m.txid = txid;
  m.Write(buf.data());
  return buf;
}

TEST(MetaTest, LayoutAndChecksum) {
  auto buf = NewMetaPage(0);
  auto* p = reinterpret_cast<Page*>(buf.data());
  EXPECT_EQ(p->id, 0u);
  EXPECT_EQ(p->flags, kMetaPageFlag);
  // The magic at page offset 16, little-endian.
  EXPECT_EQ(buf[16], 0xED);
  EXPECT_EQ(buf[17], 0xDA);
  EXPECT_EQ(buf[18], 0x0C);
  EXPECT_EQ(buf[19], 0xED);
  // A nil Error converts to false, so this expects validation to succeed.
  EXPECT_FALSE(p->GetMeta()->Validate());
  // Byte 0 is the low byte of the little-endian page id, and 7 & 1 is 1.
  EXPECT_EQ(NewMetaPage(7)[0], 1) << "odd transactions write page 1";
  // Known answer, computed apart from this code: FNV-1a 64 of the 56 record
  // bytes ED DA 0C ED | 02 00 00 00 | 00 10 00 00 | 00 00 00 00 | root 3 |
  // sequence 0 | freelist 2 | pgid 4 | txid 1 (little-endian).
  auto one = NewMetaPage(1);
  const Meta* m = reinterpret_cast<Page*>(one.data())->GetMeta();
  EXPECT_EQ(m->Sum64(), 0x264C351A5179480Full);
  EXPECT_EQ(m->checksum, 0x264C351A5179480Full);
  const uint8_t stored[8] = {0x0F, 0x48, 0x79, 0x51, 0x1A, 0x35, 0x4C, 0x26};
  // The checksum sits at page offset 72: 16 header bytes plus the 56 bytes it covers.
  EXPECT_EQ(std::vector<uint8_t>(one.begin() + 72, one.begin() + 80), std::vector<uint8_t>(stored, stored + 8));
}

TEST(MetaTest, ValidationErrors) {
  struct Case {
    size_t offset;
    uint8_t flip;
    const Error& want;
  };
  // Offsets count from the page start, so the record's own offset is 16 less: 20 is the version at
  // 4, and 71 is byte 55, the top byte of txid.
  const Case cases[] = {
      {16, 0x01, ErrInvalid()},           // magic
      {20, 0x01, ErrVersionMismatch()},   // version
      {24, 0x10, ErrChecksum()},          // page size
      {71, 0x80, ErrChecksum()},          // last checksummed byte
      {72, 0x01, ErrChecksum()},          // the checksum itself
  };
  for (const Case& c : cases) {
    // A fresh page for each case keeps the damage to one byte. The first two flips also spoil the
    // checksum, so they show that magic and version are tested before it.
    auto buf = NewMetaPage(2);
    buf[c.offset] ^= c.flip;
    Error e = reinterpret_cast<Page*>(buf.data())->GetMeta()->Validate();
    EXPECT_TRUE(e.SameAs(c.want)) << "offset " << c.offset << ": " << e.Text();
  }
  auto buf = NewMetaPage(2);
  // The record ends at 16 + 64 = 80, so byte 90 is outside it.
  buf[90] ^= 0xFF;  // behind the record: not covered
  EXPECT_FALSE(reinterpret_cast<Page*>(buf.data())->GetMeta()->Validate());
}

TEST(MetaTest, Print) {
  auto buf = NewMetaPage(5);
  std::string s = reinterpret_cast<Page*>(buf.data())->GetMeta()->Print();
  EXPECT_NE(s.find("Version:    2\nPage Size:  4096 bytes\nFlags:      00000000\n"), std::string::npos);
  EXPECT_NE(s.find("Txn ID:     5\n"), std::string::npos);
  EXPECT_EQ(s.substr(s.size() - 2), "\n\n");
}

TEST(PageTest, TypeNames) {
  Page p{};
  // Flags are compared as a whole, not bit by bit: 0x03 has both the branch and the leaf bit and
  // is still unknown.
  const std::pair<uint16_t, const char*> cases[] = {
      {0x01, "branch"}, {0x02, "leaf"}, {0x04, "meta"}, {0x10, "freelist"}, {0x20, "unknown<20>"}, {0x03, "unknown<03>"}};
  for (auto [flags, name] : cases) {
    p.flags = flags;
    EXPECT_EQ(p.Typ(), name);
  }
  p.id = 9;
  p.flags = 2;
  p.count = 3;
  p.overflow = 1;
  EXPECT_EQ(p.String(), "ID: 9, Type: leaf, count: 3, overflow: 1");
}

TEST(PageTest, InodesRoundTrip) {
  std::vector<uint8_t> buf(4096, 0);
  auto* p = reinterpret_cast<Page*>(buf.data());
  p->id = 5;
  p->flags = kLeafPageFlag;
  Inodes in;
  // The list is filled by position, and the writer keeps that order without sorting, so "abc" may
  // stand before "b" here.
  in.push_back({0, 0, "abc", ""});
  in.push_back({kBucketLeafFlag, 0, "b", "xyz"});
  uint32_t end = WriteInodeToPage(in, p);
  // WriteInodeToPage leaves count alone; without this line the reader would return an empty list.
  p->count = 2;
  EXPECT_EQ(end, 16u + 32u + 3u + 0u + 1u + 3u);
  // Element 1's key starts behind element 0's key and value.
  EXPECT_EQ(p->LeafPageElementAt(0)->pos, 32u);
  // Element 1's record is at 32 and its key at 48 + 3 = 51, which makes pos 19.
  EXPECT_EQ(p->LeafPageElementAt(1)->pos, 16u + 3u);
  Inodes out = ReadInodeFromPage(p, buf.size());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].key, "abc");
  EXPECT_EQ(out[0].value, "");
  // LeafKV builds the value with a pointer into the page even when its length is 0.
  EXPECT_FALSE(IsNone(out[0].value)) << "an empty value read from a page is not none";
  EXPECT_EQ(out[1].flags, kBucketLeafFlag);
  EXPECT_EQ(out[1].value, "xyz");
}

TEST(PageDeathTest, DamagedElementsStopWithAMessage) {
  std::vector<uint8_t> buf(4096, 0);
  auto* p = reinterpret_cast<Page*>(buf.data());
  p->id = 5;
  p->flags = kLeafPageFlag;
  Inodes in;
  in.push_back({0, 0, "k", "v"});
  WriteInodeToPage(in, p);
  p->count = 1;
  // The element would end at 16 + 5000 + 2 = 5018, beyond the 4096 bytes. EXPECT_DEATH runs its
  // statement in a child process, so the same page can be damaged again afterwards.
  p->LeafPageElementAt(0)->pos = 5000;  // points outside the page
  EXPECT_DEATH(ReadInodeFromPage(p, buf.size()), "page 5: element 0 lies beyond the page");
  // With pos 16 and both sizes 0 the element ends at 32 and passes the bounds checks, so the empty
  // key is what stops the read.
  p->LeafPageElementAt(0)->pos = 16;
  p->LeafPageElementAt(0)->ksize = 0;
  p->LeafPageElementAt(0)->vsize = 0;
  EXPECT_DEATH(ReadInodeFromPage(p, buf.size()), "assertion failed: read: zero-length inode key");
  p->LeafPageElementAt(0)->ksize = 1;
  p->count = 2;  // more elements than the (inline) page image holds
  // Element 0 ends at 33 and is read; the record of element 1 would end at 48, above the limit of
  // 40.
  EXPECT_DEATH(ReadInodeFromPage(p, 40), "page 5: element 1 lies beyond the page");
  EXPECT_DEATH(p->FastCheck(6), "assertion failed: Page expected to be: 6, but self identifies as 5");
  // The id now matches, which leaves the type as the only failing check.
  p->flags = 0x20;
  EXPECT_DEATH(p->FastCheck(5), "assertion failed: page 5: has unexpected type/flags: 20");
}

TEST(FreelistPageTest, Counts) {
  std::vector<uint8_t> buf(4096, 0);
  auto* p = reinterpret_cast<Page*>(buf.data());
  p->flags = kFreelistPageFlag;
  // 0xFFFF moves the count into the word at byte 16, so the ids start at byte 24.
  p->count = 0xFFFF;
  uint64_t five = 5;
  std::memcpy(buf.data() + 16, &five, 8);
  for (uint64_t i = 0; i < 5; i++) {
    uint64_t id = 10 + i;
    std::memcpy(buf.data() + 24 + i * 8, &id, 8);
  }
  auto [idx, n] = p->FreelistPageCount();
  EXPECT_EQ(idx, 1u);
  EXPECT_EQ(n, 5u);
  auto ids = p->FreelistPageIds(buf.size());
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[0], 10u);
  EXPECT_EQ(ids[4], 14u);
  p->flags = kLeafPageFlag;
  // The two spaces before the 2 are intended: the message pads the flags to two columns.
  EXPECT_DEATH(p->FreelistPageCount(),
               "assertion failed: can't get freelist page count from a non-freelist page:  2");
}

TEST(PgidsTest, Merge) {
  Pgids a{2, 5, 9}, b{3, 4, 10};
  EXPECT_EQ(Merge(a, b), (Pgids{2, 3, 4, 5, 9, 10}));
  EXPECT_EQ(Merge({}, b), b);
  EXPECT_EQ(Merge(a, {}), a);
  // Equal ids are kept, both within one list and across the two.
  EXPECT_EQ(Merge(Pgids{1, 1, 3}, Pgids{1, 2}), (Pgids{1, 1, 1, 2, 3}));
  Pgids dst(5);
  // The expected text is a regular expression, hence the escaped plus signs. Five slots are one
  // too few for six ids.
  EXPECT_DEATH(Mergepgids(dst.data(), dst.size(), a, b), "mergepgids bad len 5 < 3 \\+ 3");
}

TEST(VerifyTest, Switch) {
  const std::pair<const char*, bool> cases[] = {
      {"all", true}, {"ALL", true}, {"assert", true}, {"AsSeRt", true}, {"other", false}, {"", false}};
  // The variable enables a check when it says "all" or names the check itself, in either letter
  // case; another name does not.
  for (auto [value, want] : cases) {
    ::setenv("KEELDB_VERIFY", value, 1);
    EXPECT_EQ(IsVerificationEnabled("assert"), want) << value;
  }
  ::unsetenv("KEELDB_VERIFY");
  EXPECT_FALSE(IsVerificationEnabled("assert"));
}

TEST(InodesTest, ChunkedListKeepsOrder) {
  Inodes l;
  std::vector<int> model;
  uint32_t seed = 1;
  for (int i = 0; i < 5000; i++) {
    seed = seed * 1103515245 + 12345;
    // The modulus is size + 1, so the position one past the end occurs and appends are covered
    // too.
    size_t pos = model.empty() ? 0 : (seed >> 8) % (model.size() + 1);
    // About one step in four removes, so the list grows to well over kMaxChunk elements and has to
    // split.
    if (!model.empty() && (seed >> 4) % 4 == 0) {
      // A removal needs an existing element, and pos may be one past the last.
      pos = std::min(pos, model.size() - 1);
      l.erase(pos);
      model.erase(model.begin() + static_cast<ptrdiff_t>(pos));
    } else {
      // The keys stay empty, so flags carries the identity and only positions are under test.
      l.insert(pos, Inode{static_cast<uint32_t>(i), 0, {}, {}});
      model.insert(model.begin() + static_cast<ptrdiff_t>(pos), i);
    }
  }
  ASSERT_EQ(l.size(), model.size());
  for (size_t i = 0; i < model.size(); i++) ASSERT_EQ(l[i].flags, static_cast<uint32_t>(model[i]));
  // 890 elements fit the 16-bit positions, so the slice is a single chunk although it exceeds
  // kMaxChunk.
  Inodes s = l.Slice(10, 900);
  ASSERT_EQ(s.size(), 890u);
  EXPECT_EQ(s[0].flags, static_cast<uint32_t>(model[10]));
  Inodes a = l.Slice(0, 10);
  // The result has chunks of 10 and 890 elements, so indexing goes through the Fenwick tree over
  // uneven sizes.
  a.append(s);
  EXPECT_EQ(a.size(), 900u);
  EXPECT_EQ(a[899].flags, static_cast<uint32_t>(model[899]));
}


// LowerBound over many chunks, with keys that the kept 8-byte prefixes
// cannot tell apart (long common prefixes, zero bytes, prefixes of each
// other), and first keys changed in place.
TEST(InodesTest, LowerBoundAcrossChunks) {
  std::vector<std::string> pool;
  uint32_t seed = 7;
  for (int i = 0; i < 3000; i++) {
    seed = seed * 1103515245 + 12345;
    std::string k;
    switch (seed % 4) {
      case 0: k = "commonprefix/" + std::to_string(seed % 997); break;
      case 1: k = std::string("ab\0\0", 4) + std::string(seed % 5, '\0'); break;
      case 2: k = std::string(1 + seed % 9, static_cast<char>('a' + seed % 3)); break;
      default: k = fmt::format("k{:08x}", seed); break;
    }
    pool.push_back(k);
  }
  // This sort only brings duplicates together for unique, as cases 1 and 2 yield few distinct
  // keys; the sort by CompareKeys below sets the order that the list uses.
  std::sort(pool.begin(), pool.end());
  pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
  auto less = [](const std::string& a, const std::string& b) { return CompareKeys(a, b) < 0; };
  std::sort(pool.begin(), pool.end(), less);
  // Keys are views into the pool: it must not move from here on.
  pool.reserve(pool.size() + 100);
  const size_t n = pool.size();
  Inodes l;
  std::vector<std::string> model;
  // Insert in a scrambled order so that chunks split everywhere.
  for (size_t i = 0; i < n; i++) {
    // 7919 is prime and larger than n, which is at most 3000, so the index visits every key
    // exactly once.
    const std::string& k = pool[(i * 7919) % n];
    auto it = std::lower_bound(model.begin(), model.end(), k, less);
    if (it != model.end() && *it == k) continue;
    size_t pos = l.LowerBound(k);
    ASSERT_EQ(pos, static_cast<size_t>(it - model.begin())) << k;
    // The found position and the one before, as a put reads them.
    if (pos < model.size()) {
      // Once there are several chunks, LowerBound has remembered this position, and the lookup is
      // answered from there instead of from the tree.
      ASSERT_EQ(l[pos].key, model[pos]);
    }
    if (pos > 0) {
      ASSERT_EQ(l[pos - 1].key, model[pos - 1]);
    }
    l.insert(pos, Inode{0, 0, k, {}});
    model.insert(it, k);
    // insert has dropped the remembered position, so this also checks the tree after a split.
    ASSERT_EQ(l[pos].key, k);
  }
  ASSERT_EQ(l.size(), model.size());
  // Removal at found positions, each checked against its neighbours.
  for (size_t i = 0; i < model.size(); i += 13) {
    size_t pos = l.LowerBound(model[i]);
    ASSERT_EQ(pos, i);
    l.erase(pos);
    model.erase(model.begin() + static_cast<ptrdiff_t>(i));
    if (i < model.size()) {
      // The successor has moved down into position i.
      ASSERT_EQ(l[i].key, model[i]);
    }
    if (i > 0) {
      ASSERT_EQ(l[i - 1].key, model[i - 1]);
    }
  }
  ASSERT_EQ(l.size(), model.size());
  // A first key replaced by a smaller one that still sorts after its
  // predecessor, as a parent's key is when its child's first key changes.
  for (size_t i = 1; i + 1 < model.size(); i += 97) {
    std::string smaller = model[i];
    // The shortened key must stay strictly above its predecessor, or the list would lose its
    // order.
    if (smaller.size() > 1 && less(model[i - 1], smaller.substr(0, smaller.size() - 1))) {
      smaller.pop_back();
      model[i] = smaller;
      // At most 31 keys are added here, within the 100 spare slots, so the views already held stay
      // valid.
      pool.push_back(smaller);
      l[i].key = pool.back();
      // Refreshes the prefixes kept for this element; without it, searches would go on comparing
      // the old key's bytes.
      l.KeyChanged(i);
    }
  }
  std::vector<std::string> probes = model;
  // A key and the same key plus a zero byte have equal zero-padded prefixes when fewer than eight
  // bytes follow the common ones, so only the full comparison separates them.
  for (const auto& k : model) probes.push_back(k + std::string(1, '\0'));
  probes.push_back("");
  probes.push_back(std::string("ab\0", 3));
  // Sorts behind every key, as they start with a, b, c or k; the expected position is size(),
  // where no element may be read.
  probes.push_back("zzzzzzzzzz");
  for (const auto& k : probes) {
    size_t want = static_cast<size_t>(std::lower_bound(model.begin(), model.end(), k, less) - model.begin());
    ASSERT_EQ(l.LowerBound(k), want) << k;
    // The checks a put makes of the position it was given.
    if (want < model.size()) {
      ASSERT_FALSE(l.LessAt(want, k)) << k;
      ASSERT_EQ(l.KeyEqualsAt(want, k), model[want] == k) << k;
    }
    if (want > 0) {
      // The element before a lower bound is strictly below the key, so it can never equal it.
      ASSERT_TRUE(l.LessAt(want - 1, k)) << k;
      ASSERT_FALSE(l.KeyEqualsAt(want - 1, k)) << k;
    }
  }
  // A walk in order steps from each remembered position to the next, across chunk borders as well.
  for (size_t i = 0; i < model.size(); i++) ASSERT_EQ(l[i].key, model[i]);
}

}  // namespace
}  // namespace hullbay::common
