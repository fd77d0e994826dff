/*
 * Checks the tar writer and reader against fixed byte layouts, against each other and against
 * external tar tools. Most tests pass through two helpers: one turns a list of entries into
 * archive bytes in memory, the other drives the reader over such bytes until it reports the end or
 * an error. Archives that the writer refuses to produce are assembled block by block from raw
 * headers, PAX records and padding. The last two tests run shell commands in a temporary
 * directory, so they need GNU tar, bsdtar, Python 3 and the right to chown files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/archive/tar/format.h"
#include "pkg/archive/tar/reader.h"
#include "pkg/archive/tar/writer.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::tar {
namespace {

// One archive member held whole in memory, with its data beside its header. Nothing ties
// data.size() to h.size; a test has to keep them equal, or the writer reports an error.
struct Entry {
  Header h;
  std::string data;
};

// Failures are recorded with EXPECT and the function carries on, so a caller still gets whatever
// bytes were produced. Closing before out.str() matters, since the writer holds small output in
// its own buffer until then.
std::string WriteArchive(const std::vector<Entry>& entries) {
  ioutil::StringWriter out;
  Writer tw(out);
  for (const auto& e : entries) {
    auto r = tw.WriteHeader(e.h);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    if (!e.data.empty()) {
      auto w = tw.Write(std::span<const char>(e.data.data(), e.data.size()));
      EXPECT_FALSE(w.err) << w.err.Text();
    }
  }
  auto r = tw.Close();
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return out.str();
}

// Any error from Next or from reading the data ends the call, and the entries collected so far are
// dropped. A test that expects a failure therefore sees only the error.
Result<std::vector<Entry>> ReadArchive(const std::string& bytes) {
  ioutil::StringReader in(bytes);
  Reader tr(in);
  std::vector<Entry> out;
  for (;;) {
    auto h = HB_TRY(tr.Next());
    // An empty optional marks the end of the archive, as distinct from an error, which HB_TRY has
    // already returned.
    if (!h) break;
    Entry e{std::move(*h), {}};
    // The reader acts as the data stream of the current entry, so the data has to be drained
    // before the next call to Next moves on.
    e.data = HB_TRY(ioutil::ReadAll(tr));
    out.push_back(std::move(e));
  }
  return out;
}

// Binary mode keeps archive bytes as they are. A file that cannot be opened gives an empty string,
// not an error.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Returns the raw status of std::system. Callers compare it with 0 only, which means the shell ran
// and its last command succeeded.
int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A regular file whose fields fit a plain ustar block as long as the name does. The whole-second
// mtime matters: a nanosecond part would force a PAX header and shift the offsets that tests rely
// on.
Header File(std::string name, int64_t size) {
  Header h;
  h.typeflag = kTypeReg;
  h.name = std::move(name);
  h.size = size;
  h.mode = 0644;
  h.mtime = Timestamp::FromUnix(1700000000, 0);
  return h;
}

TEST(TarWriter, PlainUstarBytes) {
  Header h = File("a/b", 3);
  h.uid = 1000;
  h.gid = 1000;
  std::string out = WriteArchive({{h, "hey"}});
  // one header, one data block, two zero blocks, nothing more
  ASSERT_EQ(out.size(), 4u * 512);
  // Expected fields are built with an explicit length so that the closing NUL is compared too. A
  // seven-digit field takes 8 bytes, and 1000 appears below as octal 1750.
  EXPECT_EQ(out.substr(100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(out.substr(108, 8), std::string("0001750\0", 8));
  EXPECT_EQ(out.substr(124, 12), std::string("00000000003\0", 12));
  // The literal is in two pieces because "\000" would be read as one octal escape, losing both
  // version digits.
  EXPECT_EQ(out.substr(257, 8), std::string("ustar\0" "00", 8));
  // The checksum field starts at 148, so after six digits its NUL and space sit at 154 and 155.
  EXPECT_EQ(out.substr(154, 2), std::string("\0 ", 2));
  EXPECT_EQ(out.substr(329, 16), std::string("0000000\0" "0000000\0", 16));
  EXPECT_EQ(out.substr(265, 64), std::string(64, '\0'));  // no user or group names
  EXPECT_EQ(out.substr(512, 3), "hey");
  EXPECT_EQ(out.substr(1024), std::string(1024, '\0'));
  // checksum is six octal digits of the header sum
  auto [u, s] = detail::Checksums(out.data());
  (void)s;
  char want[8];
  // Six digits suffice for any block: 512 bytes of 255 add up to 130560, which is octal 377000.
  // With the NUL that needs 7 of the 8 bytes.
  std::snprintf(want, sizeof want, "%06llo", static_cast<unsigned long long>(u));
  EXPECT_EQ(out.substr(148, 6), std::string(want));
}

TEST(TarWriter, PaxOnlyWhenNeededAndSorted) {
  // At 120 bytes the directory is too long for the 100-byte name field but fits the 155-byte
  // prefix, so the same string drives both the PAX case and the split case.
  std::string dir(120, 'd');
  Header longdir;
  longdir.typeflag = kTypeDir;
  longdir.name = dir + "/";
  longdir.mode = 0755;
  // The full name is 120 + 1 + 90 = 211 bytes. Split at the slash, it leaves 120 for the prefix
  // and 90 for the name, so no PAX header is needed.
  Header split = File(dir + "/" + std::string(90, 'e'), 0);
  Header cap = File("bin/ping", 0);
  // The explicit length keeps the NUL bytes in the value; without it the string would stop at the
  // first one.
  cap.pax_records["SCHILY.xattr.security.capability"] = std::string("\x01\x00\x00\x02\x00\x20", 6);
  cap.uid = 3000000;  // beyond 7 octal digits
  std::string out = WriteArchive({{longdir, ""}, {split, ""}, {cap, ""}});

  // longdir: PAX header named "<name>/PaxHeaders.0" cut to 100 bytes
  EXPECT_EQ(out[156], 'x');
  EXPECT_EQ(detail::ParseString(out.substr(0, 100)), (dir + "/PaxHeaders.0").substr(0, 100));
  // The length in a PAX record counts itself: "131 path=" is 9 bytes, the name with its slash 121
  // and the newline 1, which makes 131.
  std::string rec = "131 path=" + dir + "/\n";
  EXPECT_EQ(out.substr(512, rec.size()), rec);
  // The PAX header takes block 0 and its records block 1, so the directory's own header is block 2
  // and the next entry starts at 3 * 512 = 1536.
  EXPECT_EQ(out.substr(1024 + 156, 1), "5");
  // split name: plain ustar with prefix
  size_t off = 1536;
  EXPECT_EQ(out[off + 156], '0');
  EXPECT_EQ(detail::ParseString(out.substr(off, 100)), std::string(90, 'e'));
  EXPECT_EQ(detail::ParseString(out.substr(off + 345, 155)), dir);
  off += 512;
  EXPECT_EQ(out[off + 156], 'x');
  EXPECT_EQ(detail::ParseString(out.substr(off, 100)), "bin/PaxHeaders.0/ping");
  std::string recs = out.substr(off + 512, 512);
  // Records are sorted by byte value, so the uppercase "S" comes before "u" although the uid was
  // found not to fit first.
  EXPECT_LT(recs.find("SCHILY.xattr"), recs.find(" uid=3000000\n"));

  auto got = ReadArchive(out);
  HB_ASSERT_OK(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].h.name, dir + "/");
  EXPECT_EQ((*got)[1].h.name, split.name);
  EXPECT_EQ((*got)[2].h.uid, 3000000);
  EXPECT_EQ((*got)[2].h.pax_records.at("SCHILY.xattr.security.capability"),
            cap.pax_records["SCHILY.xattr.security.capability"]);
}

TEST(TarWriter, SameInputSameBytes) {
  // The 300-byte name has no slash to split at, so the comparison covers a PAX header as well as a
  // plain block.
  std::vector<Entry> es = {{File("x", 5), "hello"}, {File(std::string(300, 'n'), 1), "z"}};
  EXPECT_EQ(WriteArchive(es), WriteArchive(es));
}

TEST(TarWriter, Misuse) {
  ioutil::StringWriter out;
  Writer tw(out);
  HB_ASSERT_OK(tw.WriteHeader(File("a", 2)));
  auto w = tw.Write(std::span<const char>("abc", 3));
  // The two bytes that fit are taken and the third is refused. This error does not stick to the
  // writer, which is why the next WriteHeader succeeds.
  EXPECT_EQ(w.n, 2u);
  EXPECT_TRUE(faultset::Is(w.err, ErrWriteTooLong()));
  HB_ASSERT_OK(tw.WriteHeader(File("b", 2)));
  auto r = tw.Close();
  ASSERT_FALSE(r);
  // Entry "b" announced 2 bytes and got none, so Close stops before it writes the end blocks.
  EXPECT_EQ(r.error().Text(), "tar: missed writing 2 bytes");
}

// Field values written and read back through every header form.
TEST(TarRoundTrip, Fields) {
  struct Case {
    const char* what;
    Header h;
    std::string data;
  };
  std::vector<Case> cases;
  {
    Header h = File("short", 4);
    cases.push_back({"plain", h, "data"});
  }
  {
    // At 456 bytes this is beyond what prefix and name can hold together, so only a path record
    // can carry it.
    Header h = File(std::string(255, 'a') + "/" + std::string(200, 'b'), 0);
    cases.push_back({"name over 255 bytes", h, ""});
  }
  {
    // Seven raw bytes fit the ustar name field and go there unchanged, with no PAX record that
    // would have to be UTF-8.
    Header h = File(std::string("caf\xe9-\xff\xfe", 7), 0);
    cases.push_back({"name not UTF-8", h, ""});
  }
  {
    Header h;
    // The time is set explicitly because the writer stores 0 for an unset one, and the mtime read
    // back is compared with this value.
    h.mtime = Timestamp::FromUnix(0, 0);
    h.typeflag = kTypeSymlink;
    h.name = "l";
    // 151 bytes do not fit the 100-byte link field. Link names have no prefix to split into, so
    // this needs a linkpath record.
    h.linkname = "/" + std::string(150, 't');
    h.mode = 0777;
    cases.push_back({"long link target", h, ""});
  }
  {
    Header h = File("ns", 0);
    h.mtime = Timestamp::FromUnix(1700000000, 123456789);
    cases.push_back({"nanosecond mtime", h, ""});
  }
  {
    Header h = File("old", 0);
    // The half second alone is enough to send this time to a PAX record, which has to carry both
    // the negative seconds and the fraction.
    h.mtime = Timestamp::FromUnix(-86400 * 365, 500000000);
    cases.push_back({"pre-1970 mtime", h, ""});
  }
  {
    Header h;
    h.mtime = Timestamp::FromUnix(1, 0);
    h.typeflag = kTypeChar;
    h.name = "dev/null";
    h.mode = 0666;
    h.devmajor = 1;
    h.devminor = 3;
    cases.push_back({"device", h, ""});
  }
  {
    Header h = File("big-ids", 0);
    // 2^33 is beyond the seven octal digits of the uid field, whose limit is 2097151, and beyond
    // 32 bits as well. The gid 65534 is octal 177776 and stays in the block.
    h.uid = 1LL << 33;
    h.gid = 65534;
    h.uname = "user";
    cases.push_back({"ids", h, ""});
  }
  {
    Header h = File("modes", 0);
    h.mode = 07755;
    cases.push_back({"setuid setgid sticky", h, ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ReadArchive(WriteArchive({{c.h, c.data}}));
    HB_ASSERT_OK(got);
    ASSERT_EQ(got->size(), 1u);
    const Header& g = (*got)[0].h;
    EXPECT_EQ(g.typeflag, c.h.typeflag);
    EXPECT_EQ(g.name, c.h.name);
    EXPECT_EQ(g.linkname, c.h.linkname);
    EXPECT_EQ(g.mode, c.h.mode);
    EXPECT_EQ(g.uid, c.h.uid);
    EXPECT_EQ(g.gid, c.h.gid);
    EXPECT_EQ(g.uname, c.h.uname);
    EXPECT_EQ(g.mtime, c.h.mtime);
    // The writer emits no access time, so a set value here would mean that the reader made one up.
    EXPECT_TRUE(g.atime.IsZero());
    EXPECT_EQ(g.devmajor, c.h.devmajor);
    EXPECT_EQ(g.devminor, c.h.devminor);
    EXPECT_EQ((*got)[0].data, c.data);
  }
}

// A raw header block with the given type flag and size field, checksummed.
std::string RawHeader(char type, const std::string& name, int64_t size, const std::string& link = "") {
  std::string b(512, '\0');
  detail::FormatString(b.data(), detail::kName, name);
  detail::FormatOctal(b.data(), detail::kMode, 0644);
  detail::FormatOctal(b.data(), detail::kUid, 0);
  detail::FormatOctal(b.data(), detail::kGid, 0);
  detail::FormatOctal(b.data(), detail::kSize, size);
  detail::FormatOctal(b.data(), detail::kMtime, 0);
  b[156] = type;
  detail::FormatString(b.data(), detail::kLinkname, link);
  std::memcpy(b.data() + 257, "ustar\0" "00", 8);
  // The checksum covers the whole block, so it has to be set after the other fields are in place.
  detail::SetChecksum(b.data());
  return b;
}

// Rounds up to whole 512-byte blocks: 3 bytes become 512, 512 stay 512 and an empty string gets no
// block at all.
std::string Padded(std::string s) {
  s.resize((s.size() + 511) / 512 * 512, '\0');
  return s;
}

TEST(TarReader, RawTypesAndSizes) {
  std::string pax = detail::FormatPAXRecord("comment", "hello");
  std::string a;
  a += RawHeader('g', "global", static_cast<int64_t>(pax.size())) + Padded(pax);
  a += RawHeader('7', "contig", 3) + Padded("abc");
  a += RawHeader('V', "volume", 0);
  // a symbolic link whose size field claims data it does not carry
  a += RawHeader('2', "link", 5000, "target");
  a += RawHeader('0', "after", 2) + Padded("ok");
  a += std::string(1024, '\0');
  auto got = ReadArchive(a);
  HB_ASSERT_OK(got);
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ((*got)[0].h.typeflag, 'g');
  EXPECT_EQ((*got)[0].h.size, static_cast<int64_t>(pax.size()));
  EXPECT_EQ((*got)[0].h.pax_records.at("comment"), "hello");
  // The reader has already consumed the global header's data to parse its records, so nothing is
  // left to read as entry data.
  EXPECT_EQ((*got)[0].data, "");
  EXPECT_EQ((*got)[1].h.typeflag, '7');
  EXPECT_EQ((*got)[1].data, "abc");
  EXPECT_EQ((*got)[2].h.typeflag, 'V');
  EXPECT_EQ((*got)[3].h.size, 5000);
  EXPECT_EQ((*got)[3].data, "");
  EXPECT_EQ((*got)[4].h.name, "after");
  EXPECT_EQ((*got)[4].data, "ok");
}

TEST(TarReader, Failures) {
  std::string good = RawHeader('0', "f", 3) + Padded("abc") + std::string(1024, '\0');
  std::string bad_sum = good;
  // Changes the first byte of the name from 'f' to 'g' and leaves the stored checksum alone, so
  // the sum is off by one.
  bad_sum[0] = 'g';
  auto r1 = ReadArchive(bad_sum);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(faultset::Is(r1.error(), ErrHeader()));

  // Keeps the header and 2 of the 3 data bytes, so the source ends in the middle of an entry.
  auto r2 = ReadArchive(good.substr(0, 512 + 2));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(faultset::Is(r2.error(), ioutil::ErrUnexpectedEOF())) << r2.error().Text();

  // the end of the source at a header boundary is a clean end
  auto r3 = ReadArchive(good.substr(0, 1024));
  HB_ASSERT_OK(r3);
  EXPECT_EQ(r3->size(), 1u);

  // The record claims 8 bytes, but the text up to its newline has only 6. Counting 8 takes in the
  // X and a padding NUL, so the record does not end in a newline.
  std::string bad_pax = RawHeader('x', "p", 8) + Padded("8 a=b\nX") + RawHeader('0', "f", 0);
  auto r4 = ReadArchive(bad_pax);
  ASSERT_FALSE(r4);
  EXPECT_TRUE(faultset::Is(r4.error(), ErrHeader()));
}

// A NUL inside any record that becomes a name or a link name makes the
// archive invalid: C calls would see the name cut short ("..\0/x" is "..").
TEST(TarReader, NamesWithNULAreInvalid) {
  // Builds a PAX header block and its padded records, to be put in front of the entry they
  // describe.
  auto pax = [](std::vector<std::pair<std::string, std::string>> recs) {
    std::string data;
    for (const auto& [k, v] : recs) data += detail::FormatPAXRecord(k, v);
    return RawHeader('x', "pax", static_cast<int64_t>(data.size())) + Padded(data);
  };
  // The length argument keeps all five bytes, including the NUL that the cases depend on.
  const std::string evil("..\0/x", 5);
  const std::string end(1024, '\0');
  struct Case {
    const char* what;
    std::string archive;
  };
  // One case for each way a name can arrive. The long-name entries declare 6 bytes, the five of
  // the name plus its closing NUL, so the inner NUL is followed by more name and cannot pass for
  // padding.
  std::vector<Case> cases = {
      {"path", pax({{"path", evil}}) + RawHeader('0', "f", 0) + end},
      {"linkpath", pax({{"linkpath", evil}}) + RawHeader('2', "l", 0, "t") + end},
      {"GNU.sparse.name (1.0)",
       pax({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.name", evil},
            {"GNU.sparse.realsize", "1024"}}) +
           RawHeader('0', "GNUSparseFile.0/x", 512) + Padded("0\n") + end},
      {"GNU.sparse.name (0.1)",
       pax({{"GNU.sparse.map", "0,0"}, {"GNU.sparse.name", evil}, {"GNU.sparse.size", "1"}}) +
           RawHeader('0', "x", 0) + end},
      {"GNU long name", RawHeader('L', "././@LongLink", 6) + Padded(evil + '\0') + RawHeader('0', "f", 0) + end},
      {"GNU long link name",
       RawHeader('K', "././@LongLink", 6) + Padded(evil + '\0') + RawHeader('2', "l", 0, "t") + end},
  };
  // a global header carries records too
  std::string grec = detail::FormatPAXRecord("path", evil);
  cases.push_back({"global header path", RawHeader('g', "g", static_cast<int64_t>(grec.size())) + Padded(grec) + end});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ReadArchive(c.archive);
    ASSERT_FALSE(r);
    EXPECT_TRUE(faultset::Is(r.error(), ErrInvalidArchive())) << r.error().Text();
  }
  // NUL padding after a long name is the format, not a NUL inside it
  auto ok = ReadArchive(RawHeader('L', "././@LongLink", 8) + Padded(std::string("name\0\0\0\0", 8)) +
                        RawHeader('0', "f", 0) + end);
  HB_ASSERT_OK(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].h.name, "name");
}

// A sparse 1.0 entry: PAX records, then the map and the stored data.
std::string Sparse10(const std::string& realsize, const std::string& map, const std::string& data) {
  std::string recs = detail::FormatPAXRecord("GNU.sparse.major", "1") + detail::FormatPAXRecord("GNU.sparse.minor", "0") +
                     detail::FormatPAXRecord("GNU.sparse.name", "s") +
                     detail::FormatPAXRecord("GNU.sparse.realsize", realsize);
  // The map is padded to a full block because the stored data starts on a block boundary. The size
  // in the header counts both parts, so 3 data bytes after a short map give 515.
  std::string body = Padded(map) + data;
  return RawHeader('x', "pax", static_cast<int64_t>(recs.size())) + Padded(recs) +
         RawHeader('0', "GNUSparseFile.0/s", static_cast<int64_t>(body.size())) + Padded(body) + std::string(1024, '\0');
}

// ReadData gives the stored runs with their offsets and skips the holes.
TEST(TarReader, SparseDataRuns) {
  // Two runs of 3 bytes, the second starting at 1073741821 so that it ends exactly at the real
  // size of 2^30. The hole between them is far too large to expand in a test.
  std::string a = Sparse10("1073741824", "2\n4096\n3\n1073741821\n3\n", "abcxyz");
  ioutil::StringReader in(a);
  Reader tr(in);
  auto h = tr.Next();
  HB_ASSERT_OK(h);
  ASSERT_TRUE(*h);
  EXPECT_EQ((*h)->name, "s");
  EXPECT_EQ((*h)->size, int64_t{1} << 30);
  ASSERT_TRUE(tr.IsSparse());
  std::vector<std::pair<int64_t, std::string>> runs;
  // Smaller than a run on purpose, so each run takes two reads. The second read must stop after
  // one byte and not run on into the next fragment.
  char buf[2];
  for (;;) {
    // Reset on each pass, so an offset that ReadData failed to set would show up as -1 in the
    // comparison.
    int64_t off = -1;
    auto r = tr.ReadData(std::span<char>(buf, sizeof buf), &off);
    // Bytes are recorded before the error is looked at, since one call may return both.
    if (r.n) runs.emplace_back(off, std::string(buf, r.n));
    if (r.err) {
      EXPECT_TRUE(faultset::Is(r.err, ioutil::ErrEOF())) << r.err.Text();
      break;
    }
  }
  std::vector<std::pair<int64_t, std::string>> want = {
      {4096, "ab"}, {4098, "c"}, {1073741821, "xy"}, {1073741823, "z"}};
  EXPECT_EQ(runs, want);
}

// A map that does not describe a file of the declared real size is an
// invalid archive.
TEST(TarReader, SparseMapsThatDoNotFit) {
  // Each map breaks one rule. With a real size of 10, 3 bytes at offset 8 end at 11; offset 50
  // comes before 10; 3 bytes are stored where the map accounts for 1; and the largest int64 plus 3
  // cannot be represented, so the end has to be checked without overflowing.
  struct Case {
    const char* what;
    std::string archive;
  } cases[] = {
      {"fragment past the real size", Sparse10("10", "1\n8\n3\n", "abc")},
      {"negative real size", Sparse10("-1", "1\n0\n3\n", "abc")},
      {"fragments out of order", Sparse10("100", "2\n50\n1\n10\n2\n", "abc")},
      {"more stored data than the map", Sparse10("100", "1\n0\n1\n", "abc")},
      {"offset overflows", Sparse10("100", "1\n9223372036854775807\n3\n", "abc")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ReadArchive(c.archive);
    ASSERT_FALSE(r);
    EXPECT_TRUE(faultset::Is(r.error(), ErrInvalidArchive())) << r.error().Text();
  }
}

TEST(TarReader, RestAfterEndBlocks) {
  std::string a = WriteArchive({{File("f", 1), "x"}});
  // 5000 is not a multiple of 512, so the comparison also shows that Rest neither rounds to blocks
  // nor loses bytes the reader had already fetched.
  std::string trailer(5000, 'T');
  ioutil::StringReader in(a + trailer);
  Reader tr(in);
  auto h = tr.Next();
  HB_ASSERT_OK(h);
  ASSERT_TRUE(*h);
  // The data of "f" was never read, so this call has to skip its byte and padding before it can
  // find the end blocks.
  auto end = tr.Next();
  HB_ASSERT_OK(end);
  EXPECT_FALSE(*end);
  auto rest = ioutil::ReadAll(tr.Rest());
  HB_ASSERT_OK(rest);
  EXPECT_EQ(*rest, trailer);
}

// Archives written by GNU tar, read back against GNU tar's own listing.
TEST(TarReader, GNUTarArchives) {
  testutil::TempDir tmp;
  std::string src = tmp.File("src");
  std::string longdir = std::string(110, 'L');
  // The tree needs long names, a long link target, ids beyond seven octal digits and a file with
  // holes. Writing "end" at 1048573 finishes exactly at 1 MiB, and conv=notrunc keeps dd from
  // cutting the file short.
  ASSERT_EQ(Sh("mkdir -p " + src + "/" + longdir + " && cd " + src +
                " && printf 'abc' > " + longdir + "/" + std::string(120, 'f') +
                " && ln -s " + std::string(130, 'k') + " " + longdir + "/lnk" +
                " && truncate -s 1M sparse && printf 'mid' | dd of=sparse bs=1 seek=300000 conv=notrunc status=none"
                " && printf 'end' | dd of=sparse bs=1 seek=1048573 conv=notrunc status=none"
                " && printf 'owned' > owned && chown 3000000:3000001 owned"),
            0);
  struct Case {
    const char* what;
    std::string flags;
  };
  std::vector<Case> cases = {
      {"pax", "--format=pax"},
      {"gnu", "--format=gnu"},
      {"pax sparse 1.0", "--format=pax --sparse"},
      {"pax sparse 0.1", "--format=pax --sparse --sparse-version=0.1"},
      {"pax sparse 0.0", "--format=pax --sparse --sparse-version=0.0"},
  };
  // Reading through the file system fills the holes with zeros, which is what the reader has to
  // produce for each sparse format.
  std::string want_sparse = ReadFile(src + "/sparse");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = tmp.File("a.tar");
    ASSERT_EQ(Sh("tar -C " + src + " " + c.flags + " -cf " + out + " . 2>/dev/null"), 0);
    auto got = ReadArchive(ReadFile(out));
    HB_ASSERT_OK(got);
    // The checks below run only for names that match, so these flags catch an entry that is
    // missing or has the wrong name.
    bool saw_sparse = false, saw_long = false, saw_link = false, saw_owned = false;
    for (const auto& e : *got) {
      if (e.h.name == "./sparse") {
        saw_sparse = true;
        EXPECT_EQ(e.h.typeflag, kTypeReg);
        EXPECT_EQ(e.h.size, 1 << 20);
        // EXPECT_TRUE keeps a mismatch from printing two strings of 1 MiB.
        EXPECT_TRUE(e.data == want_sparse);
      } else if (e.h.name == "./" + longdir + "/" + std::string(120, 'f')) {
        saw_long = true;
        EXPECT_EQ(e.data, "abc");
      } else if (e.h.name == "./" + longdir + "/lnk") {
        saw_link = true;
        EXPECT_EQ(e.h.linkname, std::string(130, 'k'));
      } else if (e.h.name == "./owned") {
        saw_owned = true;
        EXPECT_EQ(e.h.uid, 3000000);
        EXPECT_EQ(e.h.gid, 3000001);
        EXPECT_EQ(e.data, "owned");
      }
    }
    EXPECT_TRUE(saw_sparse && saw_long && saw_link && saw_owned);
  }
  // Old GNU sparse entries come back with their raw type.
  std::string out = tmp.File("old.tar");
  ASSERT_EQ(Sh("tar -C " + src + " --format=gnu --sparse -cf " + out + " sparse"), 0);
  auto got = ReadArchive(ReadFile(out));
  HB_ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].h.typeflag, 'S');
}

// Our stream as other readers see it: GNU tar, bsdtar and Python's tarfile
// list it without complaint and with our names.
TEST(TarWriter, PeersListOurStream) {
  testutil::TempDir tmp;
  std::vector<Entry> es;
  Header d;
  d.typeflag = kTypeDir;
  d.name = std::string(120, 'd') + "/";
  d.mode = 0755;
  es.push_back({d, ""});
  // The part after the slash is 140 bytes, more than the name field holds, so this entry needs a
  // PAX path record.
  es.push_back({File(d.name + std::string(140, 'f'), 2), "hi"});
  es.push_back({File(std::string("caf\xc3\xa9"), 0), ""});
  es.push_back({File(std::string("raw-\xff\xfe"), 0), ""});
  Header ns = File("ns", 0);
  ns.mtime = Timestamp::FromUnix(1700000000, 5);
  es.push_back({ns, ""});
  Header cap = File("cap", 0);
  cap.pax_records["SCHILY.xattr.security.capability"] = std::string("\x01\x00\x00\x02", 4);
  es.push_back({cap, ""});
  std::string path = tmp.File("ours.tar");
  {
    std::ofstream f(path, std::ios::binary);
    std::string a = WriteArchive(es);
    f.write(a.data(), static_cast<std::streamsize>(a.size()));
  }
  std::string err = tmp.File("err");
  // Python runs with warnings turned into errors. The other tools may warn and still exit with 0,
  // which is why their error output has to be empty as well.
  for (std::string cmd : {"tar -tvf ", "bsdtar -tvf ",
                          "/usr/bin/python3 -W error -c 'import sys,tarfile\nwith tarfile.open(sys.argv[1]) as t: [print(m.name) for m in t]' "}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(Sh(cmd + path + " >" + tmp.File("out") + " 2>" + err), 0);
    EXPECT_EQ(ReadFile(err), "");
    std::string listing = ReadFile(tmp.File("out"));
    EXPECT_NE(listing.find(std::string(140, 'f')), std::string::npos);
    EXPECT_NE(listing.find("caf\xc3\xa9"), std::string::npos);
  }
}

}  // namespace
}  // namespace hullbay::tar
