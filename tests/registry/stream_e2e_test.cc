// Download streams of the fetcher as a table over a scripted registry that
// serves files with chosen answers: ranges honoured or not, bodies cut
// short, bodies too long, and Content-Encoding.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/remotes/docker/fetcher.h"
#include "core/content/helpers.h"
#include "core/leases/leases.h"
#include "core/metadata/db.h"
#include "core/metadata/leases.h"
#include "core/remotes/docker/resolver.h"
#include "core/remotes/fetch.h"
#include "keeldb/keeldb.h"
#include "pkg/digest/digest.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"
#include "plugins/content/local/store.h"
#include "tests/registry/registry_env.h"

namespace hullbay::registrytest {
namespace {

namespace docker = remotes::docker;

// The sign and size of window_bits choose the framing zlib writes: 16 + 15 gives a gzip header and
// trailer, -15 gives a raw deflate stream with no wrapper at all. One call with Z_FINISH is enough
// because the output buffer covers the worst case.
std::string Deflate(const std::string& in, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound reads the settings made by deflateInit2, so it has to come after it.
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // The buffer was sized for the worst case. Without the cut its unused zero bytes would be served
  // as part of the body.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// One-shot compression at level 3. The bound sizes the destination, and the returned frame length
// then trims it.
std::string Zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

// gtest builds a new fixture for each test, so each one has its own directory, server and request
// log. A test puts files into data_, reads them back through a fetcher, and checks in the log
// which requests were sent.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.File("data");
    std::filesystem::create_directories(data_);
    plain_.resize(100000);
    // The pattern repeats only after 251 bytes, so data taken from a wrong offset shows as a
    // mismatch unless the shift is a multiple of 251. Byte 0 is 0 and byte 100 is 700 % 251 = 198.
    // Chunks of 1000 bytes that changed places would differ too, as 1000 % 251 is 247.
    for (size_t i = 0; i < plain_.size(); i++) plain_[i] = static_cast<char>(i * 7 % 251);
    auto s = ScriptServer::Start(
        {"/usr/bin/python3", REGISTRY_TESTDATA "/fake_registry.py", "{port_file}", dir_.File("fake.log"), data_});
    HB_ASSERT_OK(s);
    fake_ = std::move(*s);
  }

  // Serves `body` as repository `name` with the options' JSON.
  void Serve(const std::string& name, const std::string& body, const std::string& json) {
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete before a request can follow. Serving a name a second time truncates and replaces
    // its files; the resume tests use this to switch a slow body to a fast one.
    std::ofstream(data_ + "/" + name, std::ios::binary) << body;
    std::ofstream(data_ + "/" + name + ".json") << json;
  }

  // A size of -2 means the size of plain_; any other value goes into the descriptor as it is,
  // negative ones included. The digest is that of plain_ even when the served body is compressed
  // or broken, so the descriptor describes the decoded content.
  Result<std::unique_ptr<remotes::ReadCloser>> Open(const std::string& name, int64_t size = -2,
                                                    std::string mt = "application/vnd.oci.image.layer.v1.tar",
                                                    const remotes::DownloadOptions& opts = {}) {
    std::string addr = fake_->Addr();
    auto resolver =
        std::dynamic_pointer_cast<remotes::ResolverWithOptions>(docker::NewResolver({.Hosts = FakeHosts()}));
    // The options are set before Fetcher is called, so that the fetcher comes from a resolver that
    // already has them.
    resolver->SetOptions(opts);
    auto fetcher = HB_TRY(resolver->Fetcher(Context(), addr + "/" + name + ":v1"));
    oci::Descriptor d;
    d.MediaType = mt;
    d.Digest = digest::FromBytes(plain_);
    d.Size = size == -2 ? static_cast<int64_t>(plain_.size()) : size;
    // This keeps only the fetcher of the latest call. Tests that open several streams go on
    // reading the earlier ones after this reference has moved on.
    fetcher_ = fetcher;
    return fetcher->Fetch(Context(), d);
  }

  static Result<std::string> ReadAll(remotes::ReadCloser& r) { return ioutil::ReadAll(r); }

  // The fake's file scenario as the one registry host.
  docker::RegistryHosts FakeHosts() {
    // The address is copied into the closure, which therefore stays bound to the server running at
    // the time of the call. After fake_ is replaced, FakeHosts has to be called again. It must not
    // be called while fake_ is empty.
    std::string addr = fake_->Addr();
    return [addr](std::string_view) -> Result<std::vector<docker::RegistryHost>> {
      docker::RegistryHost h;
      h.Client = std::make_shared<httpclient::Client>(docker::DefaultHTTPTransport(std::nullopt));
      h.Host = addr;
      h.Scheme = "http";
      // Ranges and the log lines expected by the foreign layer test search for this prefix, so
      // they have to change with it.
      h.Path = "/file/v2";
      h.Capabilities = docker::HostCapabilityAll;
      return std::vector<docker::RegistryHost>{h};
    };
  }

  // Serves a layer of four copy buffers and a little more as `name`, sent
  // 64 KiB each 20 ms; its descriptor, and its bytes in *body.
  oci::Descriptor SlowLayer(const std::string& name, std::string* body) {
    // Whole copies of plain_ are added until four copy buffers are reached, so the length is a
    // multiple of 100000 and passes the mark by less than one copy. Whatever the caller had in
    // *body is dropped.
    body->clear();
    while (body->size() < 4 * content::kCopyBufferSize) *body += plain_;
    Serve(name, *body, R"({"mode": "trickle:20:65536"})");
    oci::Descriptor d;
    d.MediaType = "application/vnd.oci.image.layer.v1.tar";
    d.Digest = digest::FromBytes(*body);
    d.Size = static_cast<int64_t>(body->size());
    return d;
  }

  // The Range headers of the requests logged for `name`, in order.
  std::vector<std::string> Ranges(const std::string& name) {
    std::vector<std::string> out;
    std::ifstream in(dir_.File("fake.log"));
    std::string line;
    while (std::getline(in, line)) {
      // The slash after the name keeps "ignore" from also matching the requests of "ignorechunks".
      if (line.find("/file/v2/" + name + "/") == std::string::npos) continue;
      size_t at = line.find(" range=");
      // The text " range=" is 7 characters long and the value ends at the next space. With the
      // marker at 40 and the value "bytes=100-", the value starts at 47, the next space is at 57,
      // and the length is 57 - 40 - 7 = 10. A request without a Range header yields "-".
      out.push_back(line.substr(at + 7, line.find(' ', at + 1) - at - 7));
    }
    return out;
  }

  // Members are destroyed in reverse order, so this directory goes last, after the server that
  // reads and logs in it.
  testutil::TempDir dir_{"hullbay-stream"};
  std::string data_;
  // The content that Open describes. Tests that need a smaller blob put a prefix here around the
  // call and restore it afterwards.
  std::string plain_;
  // Reset by the restart test to end the server. Open, FakeHosts and SlowLayer's callers need it
  // set whenever they ask for its address.
  std::unique_ptr<ScriptServer> fake_;
  std::shared_ptr<remotes::Fetcher> fetcher_;
};

TEST_F(StreamTest, EncodingsAndBrokenBodies) {
  struct Row {
    std::string name, body, json;
    std::string err;  // empty: reads the plain content
  };
  // The encoded rows must yield the plain bytes, so size and digest refer to what comes out of the
  // decoder. The rows broken3 and broken4 stand on the two sides of a limit: the first still
  // delivers everything, the second ends in an error. The toolong body has 100010 bytes against a
  // described 100000, and must fail rather than be cut to size.
  std::vector<Row> rows{
      {"plain", plain_, R"({})", ""},
      {"gzip", Deflate(plain_, 16 + 15), R"({"headers": {"Content-Encoding": "gzip"}})", ""},
      {"deflate", Deflate(plain_, -15), R"({"headers": {"Content-Encoding": "deflate"}})", ""},
      {"zstd", Zstd(plain_), R"({"headers": {"Content-Encoding": "zstd"}})", ""},
      {"gzipidentity", Deflate(plain_, 16 + 15), R"({"headers": {"Content-Encoding": "gzip, identity"}})", ""},
      {"notgzip", plain_, R"({"headers": {"Content-Encoding": "gzip"}})", "gzip: invalid header"},
      {"br", plain_, R"({"headers": {"Content-Encoding": "br"}})", "unsupported Content-Encoding algorithm: br"},
      {"broken3", plain_, R"({"mode": "broken:3"})", ""},
      {"broken4", plain_, R"({"mode": "broken:4"})", "unexpected EOF"},
      {"toolong", plain_ + "0123456789", R"({})", "httpReadSeeker: read past expected size 100000"},
  };
  for (const auto& row : rows) {
    Serve(row.name, row.body, row.json);
    auto rc = Open(row.name);
    HB_ASSERT_OK(rc) << row.name;  // nothing is sent before the first read
    auto got = ReadAll(**rc);
    if (row.err.empty()) {
      HB_EXPECT_OK(got) << row.name;
      // HB_EXPECT_OK does not end the test, so the value is touched only when there is one.
      if (got) {
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing 100000 binary bytes; the
        // size is reported instead.
        EXPECT_TRUE(*got == plain_) << row.name << ": " << got->size() << " bytes";
      }
    } else {
      ASSERT_FALSE(got) << row.name;
      // A substring is enough, which leaves room for context that the layers above put around the
      // error.
      EXPECT_NE(got.error().Text().find(row.err), std::string::npos) << row.name << ": " << got.error().Text();
    }
    (void)(*rc)->Close();
  }
}

TEST_F(StreamTest, SeeksAndRanges) {
  // A server that ignores the range: the prefix is read away.
  Serve("ignore", plain_, R"({"mode": "ignore-range"})");
  auto rc = Open("ignore");
  HB_ASSERT_OK(rc);
  auto* seeker = dynamic_cast<ioutil::Seeker*>(rc->get());
  ASSERT_NE(seeker, nullptr);
  // No request has been sent yet, so the seek decides the offset of the first one. ReadAll then
  // continues on the same object from byte 100.
  EXPECT_EQ(seeker->Seek(100, ioutil::Whence::kStart).pos, 100);
  auto rest = ReadAll(**rc);
  HB_ASSERT_OK(rest);
  EXPECT_TRUE(*rest == plain_.substr(100));
  // The same with chunks asked for: parallelism falls to 1 and one GET
  // serves the rest.
  Serve("ignorechunks", plain_, R"({"mode": "ignore-range"})");
  // A buffer of 1000 would split the remaining 99900 bytes into 100 chunks if the server honoured
  // ranges.
  auto unsplit = Open("ignorechunks", -2, "application/vnd.oci.image.layer.v1.tar",
                      {.MaxConcurrentDownloads = 4, .ConcurrentLayerFetchBuffer = 1000});
  HB_ASSERT_OK(unsplit);
  EXPECT_EQ(dynamic_cast<ioutil::Seeker*>(unsplit->get())->Seek(100, ioutil::Whence::kStart).pos, 100);
  auto rest2 = ReadAll(**unsplit);
  HB_ASSERT_OK(rest2);
  EXPECT_TRUE(*rest2 == plain_.substr(100));
  // Exactly one logged request shows that the answer which ignored the range was itself used for
  // the rest, and that no chunk requests followed it.
  EXPECT_EQ(Ranges("ignorechunks"), std::vector<std::string>{"bytes=100-"});
  // A Content-Range that does not start at the offset fails the open.
  Serve("badrange", plain_, R"({"mode": "bad-range"})");
  auto bad = Open("badrange");
  HB_ASSERT_OK(bad);
  // The seek only moves the position. The mismatch shows at the read below, which sends the
  // request: byte 100 was asked for and the answer claims to start at 0, so its bytes would land
  // in the wrong place.
  dynamic_cast<ioutil::Seeker*>(bad->get())->Seek(100, ioutil::Whence::kStart);
  char buf[10];
  auto r = (*bad)->Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("unhandled content range in response: bytes 0-99999/100000"), std::string::npos)
      << r.err.Text();
  // A honoured range, then a read at the end without a request.
  Serve("ranged", plain_, R"({})");
  auto ok = Open("ranged");
  HB_ASSERT_OK(ok);
  auto* s = dynamic_cast<ioutil::Seeker*>(ok->get());
  // The end is known from the size, so -10 gives 100000 - 10 = 99990.
  EXPECT_EQ(s->Seek(-10, ioutil::Whence::kEnd).pos, static_cast<int64_t>(plain_.size()) - 10);
  auto tail = ReadAll(**ok);
  HB_ASSERT_OK(tail);
  EXPECT_TRUE(*tail == plain_.substr(plain_.size() - 10));
  auto at_end = (*ok)->Read(buf);
  EXPECT_TRUE(faultset::Is(at_end.err, ioutil::ErrEOF()));
  // Unknown size: no seeking from the end, and reading to the body's end.
  struct Mem : remotes::ReadCloser {
    ioutil::StringReader r;
    explicit Mem(std::string s) : r(std::move(s)) {}
    ioutil::IoResult Read(std::span<char> b) override { return r.Read(b); }
    Result<void> Close() override { return Ok(); }
  };
  std::string body = plain_;
  // Here -1 stands for an unknown size. The callback takes the place of the HTTP request: it is
  // given an offset and returns a body that starts there, so no server is involved.
  auto unknown = docker::HTTPReadSeeker::New(-1, [body](int64_t off) -> Result<std::unique_ptr<remotes::ReadCloser>> {
    return std::unique_ptr<remotes::ReadCloser>(std::make_unique<Mem>(body.substr(off)));
  });
  HB_ASSERT_OK(unknown);
  auto from_end = (*unknown)->Seek(0, ioutil::Whence::kEnd);
  EXPECT_TRUE(faultset::IsUnavailable(from_end.err));
  // The refused seek leaves the reader usable and at the start, so the whole body still arrives.
  auto all = ReadAll(**unknown);
  HB_ASSERT_OK(all);
  EXPECT_EQ(all->size(), plain_.size());
  // Only -1 has a meaning among the two negative sizes tried here; -2 is refused at construction.
  EXPECT_FALSE(docker::HTTPReadSeeker::New(-2, nullptr));
  // A negative size is invalid.
  auto neg = Open("ranged", -5);
  // The size is -5 because Open would replace -2 by the real size. The refusal comes from Fetch
  // itself, before any read.
  ASSERT_FALSE(neg);
  EXPECT_TRUE(faultset::IsInvalidArgument(neg.error()));
}

// Both repositories serve the same bytes, so the content cannot tell which one was used. The first
// log line does: its path names the repository, and its xt field shows whether the header set for
// the transfer was sent along.
TEST_F(StreamTest, ForeignLayersOnlyFromAllowedHostsAndWithoutTheTransfersHeaders) {
  Serve("foreign", plain_, R"({})");
  Serve("reg", plain_, R"({})");
  std::string addr = fake_->Addr();
  std::string other = "localhost:" + std::to_string(fake_->Port());  // another name for the fake
  docker::RegistryHosts hosts = FakeHosts();
  std::string url = "http://" + other + "/file/v2/foreign/blobs/" + digest::FromBytes(plain_).String();
  struct Case {
    std::string what, mt;
    std::vector<std::string> allowed;
    std::string want;  // the line the fake logs
  };
  const std::string nondist = "application/vnd.oci.image.layer.nondistributable.v1.tar";
  // An entry must match in host and port, with letter case ignored. Hence LOCALHOST with the right
  // port is accepted, while localhost:1 falls back to the registry. The last case shows that an
  // allowed host is not enough: the media type must be a nondistributable one as well.
  for (const auto& c : std::vector<Case>{
           {"allowed foreign layer", nondist, {other}, "GET /file/v2/foreign/blobs/"},
           {"allowed host named in upper case", nondist, {"LOCALHOST:" + std::to_string(fake_->Port())},
            "GET /file/v2/foreign/blobs/"},
           {"allowed host on another port", nondist, {"localhost:1"}, "GET /file/v2/reg/blobs/"},
           {"host not allowed", nondist, {"elsewhere:1"}, "GET /file/v2/reg/blobs/"},
           {"distributable layer", "application/vnd.oci.image.layer.v1.tar", {other}, "GET /file/v2/reg/blobs/"},
       }) {
    ::truncate(dir_.File("fake.log").c_str(), 0);
    httpclient::Header hdr;
    hdr.Set("X-Transfer", "secret");
    auto resolver =
        std::dynamic_pointer_cast<remotes::ResolverWithOptions>(docker::NewResolver({.Hosts = hosts, .Headers = hdr}));
    resolver->SetOptions({.ForeignLayerHosts = c.allowed});
    auto fetcher = resolver->Fetcher(Context(), addr + "/reg:v1");
    HB_ASSERT_OK(fetcher);
    oci::Descriptor d;
    d.MediaType = c.mt;
    d.Digest = digest::FromBytes(plain_);
    d.Size = static_cast<int64_t>(plain_.size());
    d.URLs = {url};
    auto rc = (*fetcher)->Fetch(Context(), d);
    HB_ASSERT_OK(rc);
    auto got = ReadAll(**rc);
    HB_ASSERT_OK(got) << c.what;
    EXPECT_TRUE(*got == plain_) << c.what;
    std::ifstream in(dir_.File("fake.log"));
    std::string line;
    // The log was emptied at the start of the case, so its first line belongs to this fetch.
    std::getline(in, line);
    EXPECT_TRUE(line.starts_with(c.want)) << c.what << ": " << line;
    bool foreign = c.want.find("foreign") != std::string::npos;
    // The space after the value makes it match as a whole: "xt=- " cannot match a longer value
    // that begins with a dash.
    EXPECT_NE(line.find(foreign ? "xt=- " : "xt=secret "), std::string::npos) << c.what << ": " << line;
  }
}

TEST_F(StreamTest, AnIndexNamingAnOversizedChildIsRefusedBeforeTheChildIsFetched) {
  // The fake serves the index for every path of the repository: a child
  // that were fetched would show as a second GET.
  struct Case {
    std::string media_type, kind;
  };
  // The kind serves three purposes: it names the store directory, its digest becomes the child's
  // digest, and it is the noun expected in the message. A manifest list is reported there as
  // "index".
  for (const auto& c : std::vector<Case>{{"application/vnd.oci.image.manifest.v1+json", "manifest"},
                                         {"application/vnd.docker.distribution.manifest.list.v2+json", "index"}}) {
    std::string child = digest::FromBytes(c.kind).String();
    std::string index = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)"
                        R"({"mediaType":")" + c.media_type + R"(","digest":")" + child + R"(","size":67108864}]})";
    Serve("idx", index, R"({})");
    ::truncate(dir_.File("fake.log").c_str(), 0);
    auto store = local::NewStore(dir_.File("store-" + c.kind));
    HB_ASSERT_OK(store);
    std::shared_ptr<content::Store> cs = std::move(*store);
    auto fetcher = docker::NewResolver({.Hosts = FakeHosts()})->Fetcher(Context(), fake_->Addr() + "/idx:v1");
    HB_ASSERT_OK(fetcher);
    oci::Descriptor root;
    root.MediaType = "application/vnd.oci.image.index.v1+json";
    // The root carries the true digest and size of the index, so the root itself passes and the
    // refusal can only concern the child.
    root.Digest = digest::FromBytes(index);
    root.Size = static_cast<int64_t>(index.size());
    // The order of the handlers matters: the first stores the index, and the second reads it back
    // from the store to find the children.
    auto r = images::Dispatch(Context(), images::Handlers({remotes::FetchHandler(cs, *fetcher), images::ChildrenHandler(cs)}),
                              nullptr, {root});
    ASSERT_FALSE(r) << c.kind;
    EXPECT_TRUE(faultset::IsInvalidArgument(r.error())) << r.error().Text();
    EXPECT_NE(r.error().Text().find("rejecting 67108864 byte " + c.kind + " " + child + ": larger than 4393216 bytes"),
              std::string::npos)
        << r.error().Text();
    EXPECT_EQ(Ranges("idx").size(), 1u) << c.kind;
  }
}

// A unit of the limiter belongs to an open body, not to a fetcher or to a stream that has not been
// read. It is taken at the first read and given back by Close or by destruction.
TEST_F(StreamTest, LimiterBoundsOpenBodies) {
  Serve("limited", plain_, R"({})");
  auto limiter = std::make_shared<sync::WeightedSemaphore>(2);
  std::string addr = fake_->Addr();
  docker::RegistryHosts hosts = FakeHosts();
  auto resolver = std::dynamic_pointer_cast<remotes::ResolverWithOptions>(docker::NewResolver({.Hosts = hosts}));
  ASSERT_TRUE(resolver);
  resolver->SetOptions({.DownloadLimiter = limiter});
  auto fetcher = resolver->Fetcher(Context(), addr + "/limited:v1");
  HB_ASSERT_OK(fetcher);
  oci::Descriptor d;
  d.MediaType = "application/vnd.oci.image.layer.v1.tar";
  d.Digest = digest::FromBytes(plain_);
  d.Size = static_cast<int64_t>(plain_.size());
  std::vector<std::unique_ptr<remotes::ReadCloser>> streams;
  char buf[10];
  for (int i = 0; i < 2; i++) {
    auto rc = (*fetcher)->Fetch(Context(), d);
    HB_ASSERT_OK(rc);
    // Ten bytes out of 100000 leave the body unfinished, so the unit stays held.
    ASSERT_FALSE((*rc)->Read(buf).err);  // opens the body: one unit each
    streams.push_back(std::move(*rc));
  }
  EXPECT_EQ(limiter->Held(), 2);
  // A third waits for a unit; its context ends first.
  auto [ctx, cancel] = Context().WithTimeout(std::chrono::milliseconds(200));
  // Fetch succeeds although both units are taken; the wait, and with it the deadline error,
  // belongs to the read.
  auto third = (*fetcher)->Fetch(ctx, d);
  HB_ASSERT_OK(third);
  auto r = (*third)->Read(buf);
  EXPECT_TRUE(faultset::IsDeadlineExceeded(r.err)) << r.err.Text();
  cancel();
  streams[0]->Close();
  EXPECT_EQ(limiter->Held(), 1);
  // This destroys one stream that was closed and one that was not. The count must end at 0, so the
  // closed one may not give its unit back twice.
  streams.clear();
  EXPECT_EQ(limiter->Held(), 0);
}

TEST_F(StreamTest, ParallelChunks) {
  struct Row {
    std::string name;
    size_t size;
    std::string json;
    int64_t chunk, parallelism;
    // Requests for chunks may arrive in any order, so the logged ranges are sorted before the
    // comparison.
    std::vector<std::string> ranges;  // sorted; empty: not checked
    std::string err;                  // empty: reads the content
    size_t bytes_before_err = 0;
    int most_connections = 0;  // 0: not checked
  };
  // The first request asks for the rest of the blob; each later chunk for
  // its own bytes, so that its connection, back in the pool at the chunk's
  // end, serves a later one (129 chunks over four connections at most: the
  // first answer's and one per worker).
  std::vector<Row> rows{
      {"three", 2500, R"({})", 1000, 4, {"bytes=0-", "bytes=1000-1999", "bytes=2000-2499"}, ""},
      {"one", 1000, R"({})", 1000, 4, {"bytes=0-"}, ""},
      {"small", 2500, R"({})", 511, 4, {"-"}, ""},
      {"noranges", 2500, R"({"mode": "ignore-range"})", 1000, 4, {"bytes=0-"}, ""},
      {"laterignored", 2500, R"({"mode": "ignore-later-ranges"})", 1000, 4,
       {"bytes=0-", "bytes=1000-1999", "bytes=2000-2499"}, ""},
      {"odd", 100000, R"({})", 777, 3, {}, "", 0, 4},
      {"chunkfails", 2500, R"({"mode": "fail-from:2000"})", 1000, 4, {}, "denied: chunk refused", 2000},
      {"chunkbroken", 2500, R"({"mode": "broken-at:1000:1"})", 1000, 4, {}, ""},
  };
  for (const auto& row : rows) {
    std::string body = plain_.substr(0, row.size);
    Serve(row.name, body, row.json);
    std::string saved = plain_;
    plain_ = body;  // Open describes plain_
    auto rc = Open(row.name, -2, "application/vnd.oci.image.layer.v1.tar",
                   {.MaxConcurrentDownloads = row.parallelism, .ConcurrentLayerFetchBuffer = row.chunk});
    plain_ = saved;
    HB_ASSERT_OK(rc) << row.name;
    std::string got;
    Error err;
    char buf[4096];
    while (true) {
      auto r = (*rc)->Read(buf);
      // The bytes are taken before the error is looked at, since one read may return both.
      got.append(buf, r.n);
      if (r.err) {
        // Reaching the end is the normal way out, so err stays empty for it and holds only real
        // failures.
        if (!faultset::Is(r.err, ioutil::ErrEOF())) err = r.err;
        break;
      }
    }
    // Close has to succeed after a failed stream too.
    HB_EXPECT_OK((*rc)->Close());
    if (row.err.empty()) {
      EXPECT_FALSE(err) << row.name << ": " << err.Text();
      EXPECT_TRUE(got == body) << row.name << ": " << got.size() << " bytes";
      EXPECT_EQ(digest::FromBytes(got), digest::FromBytes(body)) << row.name;
    } else {
      ASSERT_TRUE(err) << row.name;
      EXPECT_NE(err.Text().find(row.err), std::string::npos) << row.name << ": " << err.Text();
      EXPECT_EQ(got.size(), row.bytes_before_err) << row.name;
      EXPECT_TRUE(got == body.substr(0, got.size())) << row.name;
    }
    if (!row.ranges.empty()) {
      auto ranges = Ranges(row.name);
      std::sort(ranges.begin(), ranges.end());
      EXPECT_EQ(ranges, row.ranges) << row.name;
    }
    if (row.most_connections > 0) {
      int conns = 0;
      // If the count file is missing, the extraction leaves conns at 0 and the lower bound below
      // fails.
      std::ifstream(data_ + "/" + row.name + ".conns") >> conns;
      EXPECT_GE(conns, 1) << row.name;
      EXPECT_LE(conns, row.most_connections) << row.name;
    }
  }
}

TEST_F(StreamTest, ChunksShareTheDownloadLimiter) {
  // Four downloads of five chunks each under a limiter of two: the fake,
  // which answers slowly, never holds more than two requests at once.
  std::string body = plain_.substr(0, 5000);
  Serve("slow", body, R"({"mode": "delay:30"})");
  auto limiter = std::make_shared<sync::WeightedSemaphore>(2);
  std::string saved = plain_;
  plain_ = body;
  std::vector<std::unique_ptr<remotes::ReadCloser>> streams;
  for (int i = 0; i < 4; i++) {
    // Each Open makes a resolver of its own, so the limiter is the only thing passed to all four
    // downloads that can hold their requests together.
    auto rc = Open("slow", -2, "application/vnd.oci.image.layer.v1.tar",
                   {.DownloadLimiter = limiter, .MaxConcurrentDownloads = 4, .ConcurrentLayerFetchBuffer = 1000});
    HB_ASSERT_OK(rc);
    streams.push_back(std::move(*rc));
  }
  plain_ = saved;
  // The vector has its full size before the threads start, and each thread writes only its own
  // element, so no lock is needed.
  std::vector<Result<std::string>> got(4, std::string());
  {
    // The jthreads join at the end of this block, so every result is complete before it is read
    // below.
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; i++) readers.emplace_back([&, i] { got[i] = ReadAll(*streams[i]); });
  }
  for (int i = 0; i < 4; i++) {
    HB_ASSERT_OK(got[i]) << i;
    EXPECT_TRUE(*got[i] == body) << i;
    HB_EXPECT_OK(streams[i]->Close());
  }
  EXPECT_EQ(limiter->Held(), 0);
  std::ifstream in(data_ + "/slow.max");
  int most = 0;
  in >> most;
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 2);
  // Four downloads of 5000 bytes in chunks of 1000 make 4 * 5 = 20 requests: the limiter delays
  // requests but neither drops nor repeats them.
  EXPECT_EQ(Ranges("slow").size(), 20u);
}

TEST_F(StreamTest, AFetchKilledHalfWayResumesWithOneRangedGet) {
  // A slow body of a few copy buffers, so that the child is killed in the
  // middle of it with a buffer or more written.
  std::string body;
  oci::Descriptor d = SlowLayer("killed", &body);
  std::string store_dir = dir_.File("store");
  process::Cmd cmd;
  cmd.args = {FETCH_CHILD, store_dir, fake_->Addr(), "killed", d.Digest.String(), std::to_string(d.Size)};
  auto child = process::Process::Start(cmd);
  HB_ASSERT_OK(child);
  struct Reap {  // the child never outlives the test
    process::Process* p;
    ~Reap() {
      // A failed ASSERT returns from the test early, and this destructor then kills and collects
      // the child. After the normal path the child has already exited and nothing is done.
      if (!p->Exited()) {
        (void)p->Signal(SIGKILL);
        (void)p->WaitStatus(Context());
      }
    }
  } reap{child->get()};
  auto store = local::NewStore(store_dir);
  HB_ASSERT_OK(store);
  // The ingest is found by this key, derived from the descriptor, so the child's fetch has to
  // arrive at the same one.
  std::string ref = remotes::MakeRefKey(Context(), d);
  int64_t seen = 0;
  const int64_t want = static_cast<int64_t>(content::kCopyBufferSize);
  // Polls for at most 3000 * 10 ms, about 30 seconds plus the status calls. Until the child has
  // begun its ingest Status fails, which just leaves seen at 0.
  for (int i = 0; i < 3000 && seen < want; i++) {
    if (auto st = (*store)->Status(Context(), ref); st) seen = st->Offset;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  HB_ASSERT_OK((*child)->Signal(SIGKILL));
  auto status = (*child)->WaitStatus(Context());
  HB_ASSERT_OK(status);
  ASSERT_EQ(status->signal, SIGKILL) << "the child finished before it was killed";
  // The child may have written more after the last poll, so the offset is read again once it is
  // dead. The resumed request has to start at exactly this value.
  auto st = (*store)->Status(Context(), ref);
  HB_ASSERT_OK(st);
  ASSERT_GE(st->Offset, want);
  ASSERT_LT(st->Offset, d.Size);
  // Here, at full speed: one GET from where the ingest stands.
  Serve("killed", body, R"({})");
  ::truncate(dir_.File("fake.log").c_str(), 0);
  std::string addr = fake_->Addr();
  docker::RegistryHosts hosts = FakeHosts();
  auto fetcher = docker::NewResolver({.Hosts = hosts})->Fetcher(Context(), addr + "/killed:v1");
  HB_ASSERT_OK(fetcher);
  // The same store and descriptor lead to the partial ingest, so only the bytes from its offset
  // onwards are requested.
  HB_ASSERT_OK(remotes::Fetch(Context(), **store, **fetcher, d));
  auto got = content::ReadBlob(Context(), **store, d);
  HB_ASSERT_OK(got);
  EXPECT_TRUE(*got == body);
  EXPECT_EQ(Ranges("killed"), std::vector<std::string>{"bytes=" + std::to_string(st->Offset) + "-"});
}

// The registry dies in the middle of a blob and comes back: the failed
// fetch's lease is deleted and collected as a pull's temporary lease is,
// and the retry under a new lease asks only for the rest.
TEST_F(StreamTest, AFetchCutByARegistryRestartResumesAfterItsLeaseIsGone) {
  std::string body;
  oci::Descriptor d = SlowLayer("restart", &body);
  auto cs = local::NewStore(dir_.File("content"));
  HB_ASSERT_OK(cs);
  auto f = keeldb::Open(dir_.File("meta.db"), 0644, nullptr);
  HB_ASSERT_OK(f);
  auto db = metadata::NewDB(metadata::NewKeelTransactor(std::move(*f)), std::shared_ptr<content::Store>(std::move(*cs)), {});
  HB_ASSERT_OK(db->Init(Context()));
  // Closes the database on early returns by a failed ASSERT as well.
  struct CloseDB {
    std::shared_ptr<metadata::DB> db;
    ~CloseDB() { (void)db->Close(); }
  } close_db{db};
  std::shared_ptr<content::Store> store = db->ContentStore();
  auto lm = metadata::NewLeaseManager(db);
  Context ctx = namespaces::WithNamespace(Context(), "default");
  std::string ref = remotes::MakeRefKey(ctx, d);

  // Fetches under a new lease, as a pull does; the lease is deleted and
  // collected after `then` has looked at the store.
  auto fetch_under_lease = [&](const std::function<void()>& then = nullptr) -> Result<void> {
    // A random ID keeps the lease of the retry apart from that of the first attempt.
    auto lease = HB_TRY(lm->Create(ctx, {leases::WithRandomID()}));
    auto fetcher = HB_TRY(docker::NewResolver({.Hosts = FakeHosts()})->Fetcher(ctx, fake_->Addr() + "/restart:v1"));
    // The result is kept instead of returned at once, so that a failed fetch still has its lease
    // deleted and the collector run. The first call depends on this.
    auto r = remotes::Fetch(leases::WithLease(ctx, lease.ID), *store, *fetcher, d);
    // This has to run before the deletion, because the finished blob may be collected along with
    // the lease.
    if (then) then();
    HB_CHECK(lm->Delete(ctx, lease));
    HB_CHECK(db->GarbageCollect(ctx));
    return r;
  };
  Result<void> first;
  // The fetch runs in a thread so that the test can watch its progress and stop the server
  // meanwhile. The result is read only after the join.
  std::thread t([&] { first = fetch_under_lease(); });
  int64_t seen = 0;
  for (int i = 0; i < 3000 && seen < static_cast<int64_t>(content::kCopyBufferSize); i++) {
    if (auto st = store->Status(ctx, ref); st) seen = st->Offset;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fake_.reset();  // the registry dies with the body half sent
  // The join comes before the assertions: leaving the test with a joinable std::thread would
  // terminate the process.
  t.join();
  ASSERT_GE(seen, static_cast<int64_t>(content::kCopyBufferSize)) << "the download never got under way";
  ASSERT_FALSE(first) << "the fetch finished before the registry was killed";
  // The collector has already run by now, so finding the ingest shows that it outlives the lease
  // it was written under.
  auto kept = store->Status(ctx, ref);
  HB_ASSERT_OK(kept) << "the ingest went with the lease";
  ASSERT_GT(kept->Offset, 0);
  ASSERT_LT(kept->Offset, d.Size);

  // The new server gets the same data directory and log. Its address may differ, which is why
  // fetch_under_lease asks for hosts and address on each call.
  auto s = ScriptServer::Start(
      {"/usr/bin/python3", REGISTRY_TESTDATA "/fake_registry.py", "{port_file}", dir_.File("fake.log"), data_});
  HB_ASSERT_OK(s);
  fake_ = std::move(*s);
  Serve("restart", body, R"({})");
  ::truncate(dir_.File("fake.log").c_str(), 0);
  Result<std::string> got;
  HB_ASSERT_OK(fetch_under_lease([&] { got = content::ReadBlob(ctx, *store, d); }));
  // A single request from the kept offset shows that the new lease picked up the old ingest
  // instead of starting at 0.
  EXPECT_EQ(Ranges("restart"), std::vector<std::string>{"bytes=" + std::to_string(kept->Offset) + "-"});
  HB_ASSERT_OK(got);
  EXPECT_TRUE(*got == body);
}

}  // namespace
}  // namespace hullbay::registrytest
