#include "pkg/archive/compression/compression.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::compression {
namespace {

// Returns the raw wait status, so 0 means the shell command succeeded. In a pipeline the shell
// reports the last command, so an earlier stage can fail unnoticed.
int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A file that cannot be opened reads as an empty string rather than as an error.
std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The inner scope closes the file before it is used: Linux refuses to execute a script that is
// still open for writing. The chmod sets the exact mode, which the umask would otherwise narrow.
void Spit(const std::string& p, const std::string& data, mode_t mode = 0644) {
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
  }
  ::chmod(p.c_str(), mode);
}

TEST(Compression, Detection) {
  struct Case {
    std::string bytes;
    Compression want;
  };
  // Lengths are given explicitly because a zero byte would end a C string early. Gzip needs its
  // three leading bytes. A zstd skippable frame starts with 0x50 to 0x5f followed by 2a 4d 18, and
  // counts only with its four length bytes present: 8 bytes match, 7 do not, and 0x60 is just past
  // the range.
  std::vector<Case> cases = {
      {"", kUncompressed},
      {std::string("\x1f\x8b\x08", 3), kGzip},
      {std::string("\x1f\x8b", 2), kUncompressed},
      {std::string("\x28\xb5\x2f\xfd", 4), kZstd},
      {std::string("\x50\x2a\x4d\x18\x00\x00\x00\x00", 8), kZstd},
      {std::string("\x50\x2a\x4d\x18\x00\x00\x00", 7), kUncompressed},
      {std::string("\x5f\x2a\x4d\x18\x00\x00\x00\x00", 8), kZstd},
      {std::string("\x60\x2a\x4d\x18\x00\x00\x00\x00", 8), kUncompressed},
      {"ustar-ish plain bytes", kUncompressed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectCompression(std::span<const char>(c.bytes.data(), c.bytes.size())), c.want)
        << testing::PrintToString(c.bytes);
  }
  EXPECT_EQ(Extension(kGzip), "gz");
  EXPECT_EQ(Extension(kZstd), "zst");
  EXPECT_EQ(Extension(kUncompressed), "");
  EXPECT_EQ(Extension(kUnknown), "unknown");
}

// `kind` is set before the body is read, so it is known even when decoding fails later. `r` is
// declared before the reader that draws on it and so outlives it.
Result<std::string> DecodeAll(const std::string& in, Compression* kind = nullptr) {
  ioutil::StringReader r(in);
  auto rc = HB_TRY(DecompressStream(r));
  if (kind) *kind = rc->GetCompression();
  std::string out = HB_TRY(ioutil::ReadAll(*rc));
  HB_CHECK(rc->Close());
  return out;
}

TEST(Compression, PlainAndZstdInProcess) {
  Compression k;
  auto empty = DecodeAll("", &k);
  HB_ASSERT_OK(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(k, kUncompressed);
  // Larger than the 32 KiB look-ahead buffer, so the reader has to continue from the buffered
  // bytes into the source without losing or repeating any.
  std::string plain(200000, 'p');
  auto p = DecodeAll(plain, &k);
  HB_ASSERT_OK(p);
  EXPECT_EQ(*p, plain);

  // zstd with a leading skippable frame, as `zstd -dc` reads it
  testutil::TempDir tmp;
  Spit(tmp.File("in"), plain + "tail");
  ASSERT_EQ(Sh("zstd -q -c " + tmp.File("in") + " > " + tmp.File("z")), 0);
  // Four magic bytes, the little-endian length 4, then the 4 bytes "skip": 12 in all. None of them
  // may show up in the output.
  std::string skippable("\x50\x2a\x4d\x18\x04\x00\x00\x00" "skip", 12);
  auto z = DecodeAll(skippable + Slurp(tmp.File("z")), &k);
  HB_ASSERT_OK(z);
  EXPECT_EQ(k, kZstd);
  EXPECT_EQ(*z, plain + "tail");
}

TEST(Compression, NamedDecodersReadTheirKindOnly) {
  testutil::TempDir tmp;
  std::string plain(100000, '\0');
  // Gives 0, 7, 14 and so on, repeating after 251 bytes. The start matches neither the gzip nor
  // the zstd magic, which the "plain bytes as" cases rely on.
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<char>(i * 7 % 251);
  Spit(tmp.File("in"), plain);
  // Two gzip members, one zstd frame and raw DEFLATE, each by its tool.
  ASSERT_EQ(Sh("gzip -c " + tmp.File("in") + " > " + tmp.File("gz") + " && gzip -c " + tmp.File("in") + " >> " +
               tmp.File("gz")),
            0);
  ASSERT_EQ(Sh("zstd -q -c " + tmp.File("in") + " > " + tmp.File("zst")), 0);
  // The negative window size -15 makes zlib emit raw DEFLATE, without header or checksum.
  ASSERT_EQ(Sh("/usr/bin/python3 -c 'import sys, zlib; c = zlib.compressobj(6, zlib.DEFLATED, -15); "
               "sys.stdout.buffer.write(c.compress(open(sys.argv[1], \"rb\").read()) + c.flush())' " +
               tmp.File("in") + " > " + tmp.File("raw")),
            0);
  enum Kind { kGz, kZst, kRaw };
  // Errors from creating a reader and from reading it come back the same way, so a case does not
  // tell at which of the two steps the input was refused.
  auto decode = [](Kind k, const std::string& data) -> Result<std::string> {
    ioutil::StringReader src(data);
    std::unique_ptr<ioutil::Reader> r;
    if (k == kGz) r = HB_TRY(NewGzipReader(src));
    if (k == kZst) r = HB_TRY(NewZstdReader(src));
    if (k == kRaw) r = NewFlateReader(src);
    return ioutil::ReadAll(*r);
  };
  struct Case {
    std::string what;
    Kind kind;
    std::string input, want, err;
  };
  // An empty `err` means the case must succeed. Gzip read as raw DEFLATE fails at once: the low
  // three bits of 0x1f are 111, a final block of the reserved type 3. The cut zstd input keeps its
  // frame header but ends inside the frame.
  for (const auto& c : std::vector<Case>{
           {"gzip, two members", kGz, Slurp(tmp.File("gz")), plain + plain, ""},
           {"zstd", kZst, Slurp(tmp.File("zst")), plain, ""},
           {"raw deflate", kRaw, Slurp(tmp.File("raw")), plain, ""},
           {"plain bytes as gzip", kGz, plain, "", "gzip: invalid header"},
           {"zstd as gzip", kGz, Slurp(tmp.File("zst")), "", "gzip: invalid header"},
           {"plain bytes as zstd", kZst, plain, "", "zstd: Unknown frame descriptor"},
           {"gzip as raw deflate", kRaw, Slurp(tmp.File("gz")), "", "flate: corrupt input"},
           {"cut zstd", kZst, Slurp(tmp.File("zst")).substr(0, 100), "", "unexpected EOF"},
       }) {
    auto got = decode(c.kind, c.input);
    if (c.err.empty()) {
      HB_ASSERT_OK(got) << c.what;
      // Compared as a bool so that a mismatch prints the size and not hundreds of kilobytes of
      // data.
      EXPECT_TRUE(*got == c.want) << c.what << ": " << got->size() << " bytes";
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Text(), c.err) << c.what;
    }
  }
}

TEST(Compression, CompressStreamPeers) {
  testutil::TempDir tmp;
  std::string data;
  // The 64-bit counter matters: 399999 * 7919 is about 3.17 billion, beyond a 32-bit int. The text
  // starts with "0\n", so the uncompressed pass is not mistaken for a compressed stream when it is
  // read back.
  for (int64_t i = 0; i < 400000; ++i) data += std::to_string(i * 7919 % 100003) + (i % 13 ? " " : "\n");
  for (Compression c : {kGzip, kZstd, kUncompressed}) {
    SCOPED_TRACE(std::string(Extension(c)));
    ioutil::StringWriter out;
    auto w = CompressStream(out, c);
    HB_ASSERT_OK(w);
    // odd write sizes cross the block boundaries
    for (size_t off = 0; off < data.size();) {
      // Sizes run from 1 to 70001, so the loop always advances. They double at first (1, 2, 4 up
      // to 65536), which brings `off` to 131071, one byte short of a 128 KiB block; the next
      // write, of 61071 bytes, straddles the boundary.
      size_t n = std::min<size_t>(data.size() - off, 1 + (off % 70001));
      auto r = (*w)->Write(std::span<const char>(data.data() + off, n));
      ASSERT_FALSE(r.err) << r.err.Text();
      off += n;
    }
    // Must come before `out` is read, since Close is what ends the compressed stream.
    HB_ASSERT_OK((*w)->Close());
    Spit(tmp.File("c"), out.str());
    std::string tool = c == kGzip ? "gzip -dc " : c == kZstd ? "zstd -q -dc " : "cat ";
    ASSERT_EQ(Sh(tool + tmp.File("c") + " > " + tmp.File("d")), 0);
    EXPECT_TRUE(Slurp(tmp.File("d")) == data);
    auto back = DecodeAll(out.str());
    HB_ASSERT_OK(back);
    EXPECT_TRUE(*back == data);
  }
  ioutil::StringWriter out;
  // `out` is used again below, where `gzip -t` would reject any bytes this refused call had put
  // ahead of the gzip header.
  auto bad = CompressStream(out, kUnknown);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported compression format unknown");
  // an empty gzip stream is still a valid one
  auto w = CompressStream(out, kGzip);
  HB_ASSERT_OK(w);
  HB_ASSERT_OK((*w)->Close());
  Spit(tmp.File("e.gz"), out.str());
  EXPECT_EQ(Sh("gzip -t " + tmp.File("e.gz")), 0);
}

// Runs the road program in a process of its own with the given extra
// environment and input file.
std::map<std::string, std::string> Road(const std::vector<std::string>& env, const std::string& input,
                                        const std::vector<std::string>& args = {"decode"},
                                        std::string* err_out = nullptr) {
  process::Cmd cmd;
  cmd.path = ROAD_PROGRAM;
  cmd.args = {ROAD_PROGRAM};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = env;
  bool has_path = false;
  for (const auto& e : env) has_path |= e.starts_with("PATH=");
  if (!has_path) cmd.env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  cmd.env.push_back("TMPDIR=/tmp");
  // Becomes the helper's standard input, and stays open until `Run` has returned.
  sys::UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  cmd.stdin_ = process::Stdio::Fd(in.Get());
  auto out = process::Run(Context(), cmd);
  EXPECT_TRUE(out.has_value()) << out.error().Text();
  std::map<std::string, std::string> fields;
  // The empty map makes later lookups yield "", so the caller's checks on non-empty values fail
  // too.
  if (!out) return fields;
  if (err_out) *err_out = out->stderr_data;
  std::string line = out->stdout_data;
  // Removes just the newline the helper prints itself. An error text ending in a newline of its
  // own keeps it, as the failure tests expect.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  fields["raw"] = line;
  // fields are space separated; error= runs to the end of the line
  size_t e = line.find(" error=");
  if (e != std::string::npos) {
    // Skips the 7 characters of " error=". The rest is cut off first because error texts contain
    // spaces and would be split into false fields.
    fields["error"] = line.substr(e + 7);
    line = line.substr(0, e);
  }
  std::istringstream ss(line);
  for (std::string kv; ss >> kv;) {
    size_t eq = kv.find('=');
    if (eq != std::string::npos) fields[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return fields;
}

TEST(CompressionRoads, EachRoadDecodesLikeTheTools) {
  testutil::TempDir tmp;
  // a plain tar, multi-member gzip and zstd with a skippable frame
  ASSERT_EQ(Sh("tar -C /usr/share -cf " + tmp.File("plain.tar") + " common-licenses 2>/dev/null"), 0);
  // `tail -c +300001` counts from 1, so the second member starts right after the 300000 bytes of
  // the first.
  ASSERT_EQ(Sh("head -c 300000 " + tmp.File("plain.tar") + " | gzip -6 > " + tmp.File("multi.gz") +
               " && tail -c +300001 " + tmp.File("plain.tar") + " | gzip -1 >> " + tmp.File("multi.gz")),
            0);
  // The octal escapes spell the same 12-byte skippable frame as in the in-process zstd test.
  ASSERT_EQ(Sh("printf 'P*M\\030\\004\\000\\000\\000skip' > " + tmp.File("skip.zst") + " && zstd -q -c " +
               tmp.File("plain.tar") + " >> " + tmp.File("skip.zst")),
            0);
  ASSERT_EQ(Sh("gzip -dc " + tmp.File("multi.gz") + " | sha256sum | cut -d' ' -f1 > " + tmp.File("g.sum") +
               " && zstd -q -dc " + tmp.File("skip.zst") + " | sha256sum | cut -d' ' -f1 > " + tmp.File("z.sum") +
               " && sha256sum < " + tmp.File("plain.tar") + " | cut -d' ' -f1 > " + tmp.File("p.sum")),
            0);
  auto sum = [&](const std::string& f) {
    std::string s = Slurp(tmp.File(f));
    return s.substr(0, s.find('\n'));
  };
  ASSERT_EQ(sum("g.sum"), sum("p.sum"));
  struct RoadCase {
    const char* what;
    std::vector<std::string> env;
    std::string road;
  };
  // Expects both tools in /usr/bin. A switch value that does not parse leaves `igzip` enabled and
  // is reported on standard error.
  for (const auto& rc : std::vector<RoadCase>{
           {"igzip", {}, "/usr/bin/igzip"},
           {"unpigz", {"HULLBAY_DISABLE_IGZIP=1"}, "/usr/bin/unpigz"},
           {"in process", {"HULLBAY_DISABLE_IGZIP=true", "HULLBAY_DISABLE_PIGZ=T"}, "in-process"},
           {"unparsable switch", {"HULLBAY_DISABLE_IGZIP=maybe"}, "/usr/bin/igzip"},
       }) {
    SCOPED_TRACE(rc.what);
    for (const auto& [file, want, kind] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"multi.gz", sum("g.sum"), "gz"}, {"skip.zst", sum("z.sum"), "zst"}, {"plain.tar", sum("p.sum"), ""}}) {
      for (const char* mode : {"decode", "decode-fed"}) {
        SCOPED_TRACE(file + " " + mode);
        std::string err;
        auto f = Road(rc.env, tmp.File(file), {mode}, &err);
        // Holds for zstd and plain input too: the helper asks for the external decompressor when
        // it prints, which makes the choice even if decoding never needed it.
        EXPECT_EQ(f["road"], rc.road) << f["raw"];
        EXPECT_EQ(f["kind"], kind);
        EXPECT_EQ(f["sha256"], want);
        EXPECT_EQ(f["error"], "");
        if (std::string(rc.what) == "unparsable switch") {
          EXPECT_NE(err.find("could not parse HULLBAY_DISABLE_IGZIP: maybe"), std::string::npos) << err;
        }
      }
    }
  }
}

TEST(CompressionRoads, Failures) {
  testutil::TempDir tmp, bin;
  Spit(tmp.File("data.gz"), "");
  ASSERT_EQ(Sh("head -c 100000 /dev/urandom | gzip > " + tmp.File("data.gz")), 0);
  // a decompressor that writes, complains and exits 1
  Spit(bin.File("igzip"), "#!/bin/sh\nprintf partial\necho 'something broke' >&2\nexit 1\n", 0755);
  auto f = Road({"PATH=" + bin.path()}, tmp.File("data.gz"));
  EXPECT_EQ(f["road"], bin.File("igzip"));
  // The 7 bytes of "partial" reach the reader before the failure does.
  EXPECT_EQ(f["bytes"], "7");
  // the collected standard error as it is, newline included
  EXPECT_EQ(f["error"], "exit status 1: something broke\n");

  // in process: a bad checksum, and a stream that is only the magic
  std::string gz = Slurp(tmp.File("data.gz"));
  // The last 8 bytes are the CRC and then the length, 4 each, so this hits the CRC's third byte
  // and leaves the length intact.
  gz[gz.size() - 6] ^= 0x55;  // inside the CRC
  Spit(tmp.File("badcrc.gz"), gz);
  std::vector<std::string> in_process = {"HULLBAY_DISABLE_IGZIP=1", "HULLBAY_DISABLE_PIGZ=1"};
  auto bad = Road(in_process, tmp.File("badcrc.gz"));
  EXPECT_EQ(bad["error"], "gzip: invalid checksum");
  // The checksum follows the data, so all the bytes are delivered before the error.
  EXPECT_EQ(bad["bytes"], "100000");
  Spit(tmp.File("magic"), std::string("\x1f\x8b\x08", 3));
  auto magic = Road(in_process, tmp.File("magic"));
  // The header is incomplete, so `DecompressStream` itself fails and the helper has no reader to
  // ask for a kind.
  EXPECT_EQ(magic["kind"], "?");
  EXPECT_EQ(magic["error"], "unexpected EOF");
}

// The close of an external decoder reports how the decoder ended: a
// failure of its own, even when the reader stopped before seeing it.
TEST(CompressionRoads, CloseReportsTheDecoderFailure) {
  testutil::TempDir tmp, bin;
  ASSERT_EQ(Sh("head -c 100000 /dev/urandom | gzip > " + tmp.File("data.gz")), 0);
  std::string pidfile = tmp.File("pid");
  Spit(bin.File("igzip"),
       "#!/bin/sh\necho $$ > " + pidfile + "\nprintf partial\necho 'something broke' >&2\nexit 1\n", 0755);
  // The helper reads at most 4 of the 7 bytes written, so the failure has not come up in a read
  // and has to come from Close.
  auto f = Road({"PATH=" + bin.path()}, tmp.File("data.gz"), {"close-after-exit", pidfile});
  EXPECT_EQ(f["raw"], "close=exit status 1: something broke\n");
  // a decoder that ends well closes well
  Spit(bin.File("igzip"), "#!/bin/sh\necho $$ > " + pidfile + "\nexec /usr/bin/igzip \"$@\"\n", 0755);
  auto ok = Road({"PATH=" + bin.path()}, tmp.File("data.gz"), {"close-after-exit", pidfile});
  EXPECT_EQ(ok["raw"], "close=");
}

TEST(CompressionRoads, ClosingEarlyStopsTheDecompressor) {
  testutil::TempDir tmp, bin;
  // Random data barely compresses, and 20 MB is far more than a pipe holds, so the decompressor is
  // still writing when the reader is closed after at most 4096 bytes.
  ASSERT_EQ(Sh("head -c 20000000 /dev/urandom | gzip -1 > " + tmp.File("big.gz")), 0);
  std::string pidfile = tmp.File("pid");
  Spit(bin.File("igzip"), "#!/bin/sh\necho $$ > " + pidfile + "\nexec /usr/bin/igzip \"$@\"\n", 0755);
  auto f = Road({"PATH=" + bin.path()}, tmp.File("big.gz"), {"close-early", pidfile});
  // "gone" requires the process to be reaped as well as ended, as a zombie still answers signal 0.
  // The helper checks right after Close, so Close has to wait for the child.
  EXPECT_EQ(f["raw"], "gone");
}

}  // namespace
}  // namespace hullbay::compression
