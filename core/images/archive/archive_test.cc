/*
 * Builds tar archives in memory, imports them into a content store, exports images from a store,
 * and compares the resulting blobs, descriptors, tar entries and error texts with values worked
 * out from the same input. The import fixture owns the stores that its helpers share, and the
 * export fixture extends it with a small two-platform image graph, stored from the leaves up
 * because a parent holds its children's digests. Store wrappers and a bounded writer stand between
 * the code under test and the real store or destination to bring about failures at chosen points.
 * Expected digests are computed from the bytes, so the builders have to give the same bytes for
 * the same arguments.
 */
#include "core/images/archive/archive.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>

#include "core/content/helpers.h"
#include "core/images/archive/testing_store.h"
#include "core/images/mediatypes.h"
#include "log/log.h"
#include "pkg/archive/compression/compression.h"
#include "pkg/archive/tar/reader.h"
#include "pkg/archive/tar/writer.h"
#include "pkg/labels/labels.h"
#include "pkg/oci/image.h"

namespace hullbay::oci {
// GoogleTest finds a printer by argument-dependent lookup, so it has to be in the namespace of the
// type it prints. A descriptor that can't be marshalled prints as "?" rather than failing a second
// time inside a failure message.
void PrintTo(const Descriptor& d, std::ostream* os) { *os << Marshal(d).value_or("?"); }
}  // namespace hullbay::oci
namespace hullbay::platforms {
// Kept in the namespace of Platform for the same lookup; without it a failed comparison would fall
// back to GoogleTest's generic printing.
void PrintTo(const Platform& p, std::ostream* os) { *os << FormatAll(p); }
}  // namespace hullbay::platforms

namespace hullbay::images::archive {
namespace {

using Json = nlohmann::ordered_json;

// One of two overloads picked by the type of the target pointer, which lets Decode stay a single
// template for indexes and manifests.
Result<void> Unmarshal(std::string_view s, oci::Index* v) {
  *v = HB_TRY(oci::UnmarshalIndex(s));
  return Ok();
}
Result<void> Unmarshal(std::string_view s, oci::Manifest* v) {
  *v = HB_TRY(oci::UnmarshalManifest(s));
  return Ok();
}

// ---- Building archives and blobs ----

struct Entry {
  // The type decides how data is used: a regular file stores it as the body, a symlink as the
  // target in the header, and MakeTar ignores it for a directory.
  char type = tar::kTypeReg;
  std::string name;
  std::string data;  // file bytes, or the link target
};

// Writes the entries in the order given, without sorting them or adding parent directories, so a
// test controls exactly what the importer meets first. A failed write is recorded as a test
// failure, but the function still returns whatever bytes it has.
std::string MakeTar(const std::vector<Entry>& entries) {
  ioutil::StringWriter out;
  tar::Writer tw(out);
  for (const Entry& e : entries) {
    tar::Header h;
    h.typeflag = e.type;
    h.name = e.name;
    h.mode = 0644;
    if (e.type == tar::kTypeSymlink) {
      h.linkname = e.data;
    } else if (e.type == tar::kTypeReg) {
      // A tar header comes before its body, so the size must be known here. Links and directories
      // keep the default size and get no body below.
      h.size = static_cast<int64_t>(e.data.size());
    }
    EXPECT_TRUE(tw.WriteHeader(h).has_value());
    if (e.type == tar::kTypeReg) {
      EXPECT_FALSE(ioutil::WriteAll(tw, {e.data.data(), e.data.size()}).err);
    }
  }
  // Close writes the end of the archive, so the string may be taken only after it.
  EXPECT_TRUE(tw.Close().has_value());
  return out.str();
}

// A layer: a tar with one file.
std::string Layer(const std::string& file, const std::string& data) { return MakeTar({{tar::kTypeReg, file, data}}); }

// Compresses the whole string in one go. The stream is closed before the result is read, because
// the last compressed data and the gzip trailer are written at the close.
std::string Gzip(const std::string& plain) {
  ioutil::StringWriter out;
  auto w = compression::CompressStream(out, compression::kGzip);
  EXPECT_TRUE(w.has_value());
  EXPECT_FALSE(ioutil::WriteAll(**w, {plain.data(), plain.size()}).err);
  EXPECT_TRUE((*w)->Close().has_value());
  return out.str();
}

// Ordered JSON keeps the members in the order they are added here, so equal arguments give equal
// bytes and thus an equal digest. The tests depend on this when they compare a config with
// digest::FromBytes.
std::string Config(const std::string& arch, const std::vector<std::string>& diffIDs) {
  Json j = {{"architecture", arch}, {"os", "linux"}};
  // The variant goes in only for arm64, which gives the import test something to normalise away.
  if (arch == "arm64") j["variant"] = "v8";
  j["rootfs"] = {{"type", "layers"}, {"diff_ids", diffIDs}};
  return j.dump();
}

// Walks the archive to its end and returns the headers in archive order. With a map given, it also
// collects the bodies by entry name; a repeated name keeps the last body, and names already in the
// map from an earlier call stay there.
std::vector<tar::Header> Headers(const std::string& archive, std::map<std::string, std::string>* files = nullptr) {
  ioutil::StringReader r(archive);
  tar::Reader tr(r);
  std::vector<tar::Header> out;
  for (;;) {
    auto h = tr.Next();
    // The message after << is built only when the check fails, so error() is not asked of a result
    // that holds a value.
    EXPECT_TRUE(h.has_value()) << h.error().Text();
    // Two ways to stop: the first test is a read error, the second an empty header, which marks
    // the normal end of the archive.
    if (!h || !*h) break;
    if (files) {
      // The body has to be read before the next call to Next, which moves on to the following
      // entry.
      auto data = ioutil::ReadAll(tr);
      EXPECT_TRUE(data.has_value());
      (*files)[(*h)->name] = *data;
    }
    out.push_back(**h);
  }
  return out;
}

// GoogleTest makes a new fixture object for each test, so blobs and labels from one test don't
// reach the next. Within a test, the helpers below work on the same store, and what one import
// leaves there is seen by the next.
class ArchiveTest : public ::testing::Test {
 protected:
  Context ctx() { return stores_.Ctx(); }
  content::Store& cs() { return stores_.Content(); }

  // Stores the bytes and returns a descriptor with their true digest and size. The media type goes
  // into the descriptor and says nothing about the bytes, so a caller may pick one that suits the
  // case.
  oci::Descriptor Put(const std::string& data, const std::string& mediaType = "application/octet-stream") {
    oci::Descriptor d;
    d.MediaType = mediaType;
    d.Digest = digest::FromBytes(data);
    d.Size = static_cast<int64_t>(data.size());
    ioutil::StringReader r(data);
    // The digest is part of the ingest reference, so different blobs use different references.
    auto w = content::WriteBlob(ctx(), cs(), "test-" + d.Digest.String(), r, d);
    EXPECT_TRUE(w.has_value()) << w.error().Text();
    return d;
  }
  std::string Get(const oci::Descriptor& d) {
    auto b = content::ReadBlob(ctx(), cs(), d);
    EXPECT_TRUE(b.has_value()) << b.error().Text();
    // After a failed read the test carries on with an empty string; the failure is already
    // recorded by the line above.
    return b ? *b : std::string();
  }
  template <typename T>
  T Decode(const oci::Descriptor& d) {
    // Starts as a default value, which is also what a caller gets if parsing fails. The failure is
    // recorded but does not stop the test, so later checks may fail as well.
    T v;
    auto r = Unmarshal(Get(d), &v);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return v;
  }
  Result<oci::Descriptor> Import(const std::string& archive, std::vector<ImportOpt> opts = {}) {
    // A new reader for each call starts at the first byte, so one archive string can be imported
    // several times.
    ioutil::StringReader r(archive);
    return ImportIndex(ctx(), cs(), r, opts);
  }
  // Blobs in the store that carry the uncompressed label.
  std::map<digest::Digest, std::string> Compressed() {
    // Maps the digest of a compressed copy to the label's value, which is the digest of the
    // uncompressed layer it was made from.
    std::map<digest::Digest, std::string> out;
    auto r = cs().Walk(
        ctx(),
        [&](const content::Info& info) -> Result<void> {
          if (auto l = info.Labels.find(labels::kLabelUncompressed); l != info.Labels.end()) {
            out[info.Digest] = l->second;
          }
          return Ok();
        },
        {});
    EXPECT_TRUE(r.has_value());
    return out;
  }

  // Shared by the helpers above for the length of one test.
  testing::Stores stores_;
};

// ---- Import ----

// A docker tar whose layers are reached through links, one of them a link
// to a link, in every order of its entries.
TEST_F(ArchiveTest, ImportDockerTarFollowsLinkChainsInAnyOrder) {
  // The first layer is plain and sits behind two links; the second is a gzip file named directly.
  // The importer has to tell them apart by content, since both names end in ".tar".
  const std::string l1 = Layer("a", "first");
  const std::string l2 = Gzip(Layer("b", "second"));
  // Diff IDs are digests of uncompressed layers, so the second one is taken from the tar before
  // Gzip and differs from the digest of l2.
  const std::string cfg = Config("arm64", {digest::FromBytes(l1).String(), digest::FromBytes(Layer("b", "second")).String()});
  // The first image has two names and the second has none, which gives three index entries: one
  // per name, and one without annotations for the unnamed image.
  Json mf = Json::array({
      {{"Config", "cfg.json"}, {"RepoTags", {"app:v1", "example.com/team/app:2"}}, {"Layers", {"l2/layer.tar", "gz.tar"}}},
      {{"Config", "cfg.json"}, {"Layers", {"abc/layer.tar"}}},
  });
  // The chain is l2/layer.tar to l1/layer.tar to abc/layer.tar. The link targets are relative to
  // the directory of the link, so "../abc/layer.tar" inside l1/ means abc/layer.tar.
  std::vector<Entry> entries = {
      {tar::kTypeReg, "cfg.json", cfg},
      {tar::kTypeDir, "abc/", ""},
      {tar::kTypeReg, "abc/layer.tar", l1},
      {tar::kTypeSymlink, "l1/layer.tar", "../abc/layer.tar"},
      {tar::kTypeSymlink, "l2/layer.tar", "../l1/layer.tar"},
      {tar::kTypeReg, "gz.tar", l2},
      {tar::kTypeReg, "manifest.json", mf.dump()},
  };
  std::optional<oci::Descriptor> first;
  // A fixed seed makes the sequence of orders repeat from run to run, so a failing run number can
  // be reproduced.
  std::mt19937 rng(7);
  for (int run = 0; run < 8; ++run) {
    auto idx = Import(MakeTar(entries));
    ASSERT_TRUE(idx.has_value()) << idx.error().Text();
    // The first import uses the order written above, with the manifest last; the shuffle comes
    // after the comparison, so the seven later runs get mixed orders and are held against that
    // first result.
    if (!first) first = *idx;
    // Compares the whole index descriptor. Its digest covers the index bytes, and through the
    // digests in them the manifests too, so one comparison catches a difference anywhere below.
    EXPECT_EQ(*idx, *first) << "run " << run;
    std::shuffle(entries.begin(), entries.end(), rng);
  }
  EXPECT_EQ(first->MediaType, kMediaTypeImageIndex);

  Json index = Json::parse(Get(*first));
  EXPECT_EQ(index["schemaVersion"], 2);
  // The media type is given in the descriptor of the generated index but not inside its JSON.
  EXPECT_FALSE(index.contains("mediaType"));
  ASSERT_EQ(index["manifests"].size(), 3u);
  auto idx = Decode<oci::Index>(*first);
  const oci::Descriptor& named = idx.Manifests[0];
  EXPECT_EQ(named.MediaType, kMediaTypeDockerSchema2Manifest);
  // The short tag "app:v1" is stored under its full name, while the reference-name annotation
  // holds just the tag.
  EXPECT_EQ(named.Annotations, (std::map<std::string, std::string>{
                                   {kAnnotationImageName, "docker.io/library/app:v1"},
                                   {kAnnotationRefName, "v1"}}));
  // Two names for one image give two entries with the same digest, differing in their annotations.
  EXPECT_EQ(idx.Manifests[1].Digest, named.Digest);
  EXPECT_EQ(idx.Manifests[1].Annotations.at(kAnnotationImageName), "example.com/team/app:2");
  EXPECT_TRUE(idx.Manifests[2].Annotations.empty());
  ASSERT_TRUE(named.Platform.has_value());
  // Normalised: v8 is the only arm64 variant there is.
  EXPECT_EQ(*named.Platform, (platforms::Platform{.Architecture = "arm64", .OS = "linux"}));

  // Members in the order of a docker manifest; layers typed by their bytes.
  std::string text = Get(named);
  // Compares raw text instead of parsed values, because the order of the members affects the
  // digest and would be lost by parsing.
  EXPECT_TRUE(text.starts_with(R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json","config":{"mediaType":"application/vnd.docker.container.image.v1+json",)"))
      << text;
  auto m = Decode<oci::Manifest>(named);
  EXPECT_EQ(m.Config.Digest, digest::FromBytes(cfg));
  ASSERT_EQ(m.Layers.size(), 2u);
  // The layer's digest is that of the file at the end of the link chain, not of anything made from
  // the link's name.
  EXPECT_EQ(m.Layers[0].Digest, digest::FromBytes(l1));
  EXPECT_EQ(m.Layers[0].MediaType, kMediaTypeDockerSchema2Layer);
  EXPECT_EQ(m.Layers[1].Digest, digest::FromBytes(l2));
  EXPECT_EQ(m.Layers[1].MediaType, kMediaTypeDockerSchema2LayerGzip);
}

// With compression, an uncompressed layer is replaced by a gzip copy that
// carries its diff ID; any later import refers to that copy.
TEST_F(ArchiveTest, ImportCompressionStoresAndReusesAGzipCopy) {
  // A plain layer, so that the compression option has something to do. The archive also holds
  // g.tar, which is gzip already and is placed after the manifest that names it.
  const std::string plain = Layer("f", std::string(100000, 'x'));
  const std::string cfg = Config("amd64", {digest::FromBytes(plain).String()});
  const std::string archive = MakeTar({{tar::kTypeReg, "c.json", cfg},
                                       {tar::kTypeReg, "l.tar", plain},
                                       {tar::kTypeReg, "manifest.json",
                                        R"([{"Config":"c.json","RepoTags":["x:1"],"Layers":["l.tar","g.tar"]}])"},
                                       {tar::kTypeReg, "g.tar", Gzip(Layer("g", "z"))}});
  // The import without the option runs first, while no labelled copy exists yet. It fixes the
  // baseline: the plain layer is referred to as it is and no label is written.
  auto without = Import(archive);
  ASSERT_TRUE(without.has_value()) << without.error().Text();
  auto m0 = Decode<oci::Manifest>(Decode<oci::Index>(*without).Manifests[0]);
  EXPECT_EQ(m0.Layers[0].MediaType, kMediaTypeDockerSchema2Layer);
  EXPECT_TRUE(Compressed().empty());

  auto with = Import(archive, {WithImportCompression()});
  ASSERT_TRUE(with.has_value()) << with.error().Text();
  auto m1 = Decode<oci::Manifest>(Decode<oci::Index>(*with).Manifests[0]);
  ASSERT_EQ(m1.Layers.size(), 2u);
  auto copies = Compressed();
  // One copy for two layers: l.tar was compressed, while g.tar was left alone because it is a gzip
  // stream already.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies.begin()->second, digest::FromBytes(plain).String());
  // The manifest must name the copy, so its digest differs from that of the file in the archive.
  EXPECT_EQ(m1.Layers[0].Digest, copies.begin()->first);
  EXPECT_EQ(m1.Layers[0].MediaType, kMediaTypeDockerSchema2LayerGzip);
  // The whole descriptor of the gzip layer is the same with and without the option.
  EXPECT_EQ(m1.Layers[1], m0.Layers[1]);
  // The copy is a gzip stream of the layer.
  std::string gz = Get(m1.Layers[0]);
  ioutil::StringReader gr(gz);
  auto dec = compression::DecompressStream(gr);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(*ioutil::ReadAll(**dec), plain);
  (void)(*dec)->Close();
  // The uncompressed blob stays.
  EXPECT_EQ(Get(m0.Layers[0]), plain);

  // Both rounds must give the index of the compressed import. The round without the option shows
  // the effect of the label: the same call gave an index with the plain layer before the copy
  // existed. The count staying at one shows that no second copy was made.
  for (auto opts : {std::vector<ImportOpt>{}, std::vector<ImportOpt>{WithImportCompression()}}) {
    auto again = Import(archive, opts);
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(*again, *with);
    EXPECT_EQ(Compressed().size(), 1u);
  }
}

// Covers several rules at once: a leading "./" in the layout's name is accepted, text after the
// first JSON value is ignored, index.json wins over a manifest.json beside it, and a file under
// blobs/ need not match the digest in its name for the import to succeed.
TEST_F(ArchiveTest, ImportOCILayoutAnswersItsIndex) {
  const std::string index = R"({"schemaVersion":2,"manifests":[]})";
  auto idx = Import(MakeTar({{tar::kTypeReg, "./oci-layout", R"({"imageLayoutVersion":"1.0.0"} trailing)"},
                             {tar::kTypeReg, "index.json", index},
                             {tar::kTypeReg, "manifest.json", "[]"},
                             {tar::kTypeReg, "blobs/sha256/0000", "not checked"}}));
  ASSERT_TRUE(idx.has_value()) << idx.error().Text();
  EXPECT_EQ(idx->MediaType, kMediaTypeImageIndex);
  // The index is taken over byte for byte, so its digest and size are those of the file, with no
  // new marshalling in between.
  EXPECT_EQ(idx->Digest, digest::FromBytes(index));
  EXPECT_EQ(idx->Size, static_cast<int64_t>(index.size()));
  EXPECT_EQ(Get(*idx), index);
  EXPECT_EQ(Get(Put("not checked")), "not checked");
}

// A store that hands every call to another one; tests change what they
// need.
class ForwardingStore : public content::Store {
 public:
  explicit ForwardingStore(content::Store& s) : s_(s) {}
  Result<content::Info> Info(const Context& c, const digest::Digest& d) override { return s_.Info(c, d); }
  Result<content::Info> Update(const Context& c, const content::Info& i, std::span<const std::string> f) override {
    return s_.Update(c, i, f);
  }
  Result<void> Walk(const Context& c, const content::WalkFunc& fn, std::span<const std::string> f) override {
    return s_.Walk(c, fn, f);
  }
  Result<void> Delete(const Context& c, const digest::Digest& d) override { return s_.Delete(c, d); }
  Result<std::unique_ptr<content::ReaderAt>> ReaderAt(const Context& c, const oci::Descriptor& d) override {
    return s_.ReaderAt(c, d);
  }
  Result<content::Status> Status(const Context& c, const std::string& r) override { return s_.Status(c, r); }
  Result<std::vector<content::Status>> ListStatuses(const Context& c, std::span<const std::string> f) override {
    return s_.ListStatuses(c, f);
  }
  Result<void> Abort(const Context& c, const std::string& r) override { return s_.Abort(c, r); }
  Result<std::unique_ptr<content::Writer>> Writer(const Context& c, const std::vector<content::WriterOpt>& o) override {
    return s_.Writer(c, o);
  }

 protected:
  // Held by reference and not owned, so the wrapped store has to outlive the wrapper. It is
  // protected because the subclasses call it directly when they let a call through.
  content::Store& s_;
};

// A store whose writers fail at commit.
class FailingCommits : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // Records the reference and still passes the call on, so a test can check both that the importer
  // asked for the abort and that the real ingest is gone.
  Result<void> Abort(const Context& c, const std::string& r) override {
    aborted.push_back(r);
    return s_.Abort(c, r);
  }
  Result<std::unique_ptr<content::Writer>> Writer(const Context& c, const std::vector<content::WriterOpt>& o) override {
    // The real writer is opened first, so an ingest exists in the underlying store by the time the
    // commit fails, and there is something to clean up.
    std::unique_ptr<content::Writer> w = HB_TRY(s_.Writer(c, o));
    content::WriterOpts wo;
    // Options are functions that fill in a WriterOpts. They are applied to a local one here just
    // to learn the reference; the real store was given the same options above.
    for (const auto& f : o) (void)f(wo);
    // Writers for other references are returned unchanged, so the files of the archive are stored
    // normally and the failure hits the gzip copy alone.
    if (!wo.Ref.starts_with("compress-blob-")) return w;
    // Passes everything but Commit to the real writer, so the copy is compressed and written in
    // full before it fails.
    struct W : content::Writer {
      std::unique_ptr<content::Writer> w;
      ioutil::IoResult Write(std::span<const char> b) override { return w->Write(b); }
      Result<void> Close() override { return w->Close(); }
      // The inner writer is not told of the commit, so its ingest stays open until someone aborts
      // it.
      Result<void> Commit(const Context&, int64_t, const digest::Digest&, const std::vector<content::Opt>&) override {
        return Fail(Error::New("disk on fire"));
      }
      digest::Digest Digest() override { return w->Digest(); }
      Result<content::Status> Status() override { return w->Status(); }
      Result<void> Truncate(int64_t n) override { return w->Truncate(n); }
    };
    auto fw = std::make_unique<W>();
    // The wrapper takes over the real writer, which is then destroyed together with it.
    fw->w = std::move(w);
    return std::unique_ptr<content::Writer>(std::move(fw));
  }
  // References in the order of the calls, kept even if the real abort fails.
  std::vector<std::string> aborted;
};

// A store that answers already exists for the writers of one file of the
// archive (its ingest reference ends with "-" and the path), without taking
// any bytes.
class HoldsBlob : public ForwardingStore {
 public:
  // An empty path turns the special case off and leaves a plain forwarding store, which lets one
  // test body serve both kinds of case.
  HoldsBlob(content::Store& s, std::string path) : ForwardingStore(s), path_(std::move(path)) {}
  Result<std::unique_ptr<content::Writer>> Writer(const Context& c, const std::vector<content::WriterOpt>& o) override {
    content::WriterOpts wo;
    for (const auto& f : o) (void)f(wo);
    // With the path "index.json", the writer's reference must start with "tar-" and end with
    // "-index.json". Other writers go to the real store, including those for other files of the
    // same archive.
    if (!path_.empty() && wo.Ref.starts_with("tar-") && wo.Ref.ends_with("-" + path_)) {
      // The error comes from opening the writer, before a byte has been read from the archive. The
      // digest in the import's result therefore can't come from what this writer was given.
      return Fail(faultset::Wrap(faultset::ErrAlreadyExists(), "content exists"));
    }
    return s_.Writer(c, o);
  }

 private:
  const std::string path_;
};

// The digest of every file is that of the bytes the archive holds, whatever
// the store had under the reference earlier imports used for the file.
TEST_F(ArchiveTest, ImportDigestsTheFilesBytes) {
  const std::string index = R"({"schemaVersion":2,"manifests":[]})";
  struct Case {
    std::string name;
    std::string index;     // the archive's index.json
    std::string leftover;  // an ingest of earlier bytes under its reference
    // Makes the test store the blob beforehand and then makes the wrapper answer already exists
    // for it, so that the wrapper's answer is true.
    bool storeHasIt = false;
  } cases[] = {
      {"fresh", index, "", false},
      {"an ingest of other bytes of the same length", index, std::string(index.size(), 'x'), false},
      {"an ingest of a shorter prefix of other bytes", index, R"({"schemaVersion":3)", false},
      {"a store that has the blob without reading it", index, "", true},
      {"an empty file", "", "", false},
  };
  // Counts the cases to give the namespaces different names: digest0, digest1 and so on.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A namespace per case: ingests and blobs of one are not the next one's.
    Context cctx = namespaces::WithNamespace(Context(), "digest" + std::to_string(n++));
    // Leaves an unfinished ingest: bytes are written and the writer is closed without a commit.
    // The index has 34 bytes; the leftovers are 34 bytes of 'x', or 18 bytes that differ from the
    // index in the last one. Bytes kept from either would change the digest checked below.
    if (!c.leftover.empty()) {
      auto w = content::OpenWriter(cctx, cs(), {content::WithRef("tar-index.json")});
      ASSERT_TRUE(w.has_value()) << w.error().Text();
      EXPECT_FALSE(ioutil::WriteAll(**w, {c.leftover.data(), c.leftover.size()}).err);
      EXPECT_TRUE((*w)->Close().has_value());
    }
    // Written directly instead of through Put, because Put uses the fixture's own context and the
    // blob has to be in the namespace of this case.
    if (c.storeHasIt) {
      ioutil::StringReader r(c.index);
      oci::Descriptor d{.Digest = digest::FromBytes(c.index), .Size = static_cast<int64_t>(c.index.size())};
      ASSERT_TRUE(content::WriteBlob(cctx, cs(), "put", r, d).has_value());
    }
    HoldsBlob store(cs(), c.storeHasIt ? "index.json" : "");
    // Another file follows index.json, so the import also has to read on correctly after each way
    // of handling it. The empty case shows that index.json is stored without being parsed as JSON.
    ioutil::StringReader r(MakeTar({{tar::kTypeReg, "oci-layout", R"({"imageLayoutVersion":"1.0.0"})"},
                                    {tar::kTypeReg, "index.json", c.index},
                                    {tar::kTypeReg, "blobs/sha256/0000", "after"}}));
    auto idx = ImportIndex(cctx, store, r, {});
    ASSERT_TRUE(idx.has_value()) << idx.error().Text();
    EXPECT_EQ(idx->Digest, digest::FromBytes(c.index));
    EXPECT_EQ(idx->Size, static_cast<int64_t>(c.index.size()));
    // Read from the real store, past the wrapper, to show that the blob is there under the digest
    // the import returned.
    auto got = content::ReadBlob(cctx, cs(), *idx);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.index);
  }
}

// Follows one failure through the import: the commit of the gzip copy fails, the importer aborts
// that ingest, and the error comes back with the context added at each level.
TEST_F(ArchiveTest, AFailedGzipCopyLeavesNoIngest) {
  const std::string plain = Layer("f", "data");
  FailingCommits store(cs());
  ioutil::StringReader r(MakeTar({{tar::kTypeReg, "c.json", Config("amd64", {})},
                                  {tar::kTypeReg, "l.tar", plain},
                                  {tar::kTypeReg, "manifest.json", R"([{"Config":"c.json","Layers":["l.tar"]}])"}}));
  auto idx = ImportIndex(ctx(), store, r, {WithImportCompression()});
  ASSERT_FALSE(idx.has_value());
  EXPECT_EQ(idx.error().Text(), "failed to resolve layers: failed to commit: disk on fire");
  // The reference is built from the digest of the uncompressed layer, which is known before
  // compression starts. Changing its form also means changing the prefix that FailingCommits looks
  // for.
  const std::string ref = "compress-blob-sha256-" + std::string(digest::FromBytes(plain).Encoded());
  EXPECT_EQ(store.aborted, std::vector<std::string>{ref});
  // Asks the real store, so the check doesn't depend on what the wrapper recorded.
  auto st = cs().Status(ctx(), ref);
  EXPECT_FALSE(st.has_value());
}

// An empty list is a valid docker manifest with no images, whereas the JSON value null is refused
// as an unrecognized format in the failure cases below. Spaces around the value are allowed, and
// the empty list of manifests is written as null.
TEST_F(ArchiveTest, ImportEmptyManifestListGivesANullIndex) {
  auto idx = Import(MakeTar({{tar::kTypeReg, "manifest.json", " [] "}}));
  ASSERT_TRUE(idx.has_value()) << idx.error().Text();
  EXPECT_EQ(Get(*idx), R"({"schemaVersion":2,"manifests":null})");
}

TEST_F(ArchiveTest, ImportFailures) {
  const std::string cfg = Config("amd64", {});
  // Gives a docker tar that is complete except for what the case changes. The config c.json and
  // the layer l.tar are present, extra entries come next and the manifest is last.
  auto docker = [&](const std::string& manifest, std::vector<Entry> extra = {}) {
    std::vector<Entry> e = {{tar::kTypeReg, "c.json", cfg}, {tar::kTypeReg, "l.tar", Layer("a", "b")}};
    e.insert(e.end(), extra.begin(), extra.end());
    e.push_back({tar::kTypeReg, "manifest.json", manifest});
    return MakeTar(e);
  };
  // The expected text is a prefix of the error. That suits "bad config", where the rest comes from
  // the parser and is left open.
  struct Case {
    const char* name;
    std::string archive;
    std::string want;
  } cases[] = {
      {"nothing", MakeTar({{tar::kTypeReg, "x", "y"}}), "unrecognized image format"},
      {"null manifest list", MakeTar({{tar::kTypeReg, "manifest.json", "null"}}), "unrecognized image format"},
      {"layout version", MakeTar({{tar::kTypeReg, "oci-layout", R"({"imageLayoutVersion":"2.0.0"})"}}),
       "unsupported OCI version 2.0.0"},
      {"no index", MakeTar({{tar::kTypeReg, "oci-layout", R"({"imageLayoutVersion":"1.0.0"})"}}),
       "missing index.json in OCI layout 1.0.0"},
      {"bad layout", MakeTar({{tar::kTypeReg, "./oci-layout", R"({"imageLayoutVersion":1})"}}),
       R"(untar oci layout "./oci-layout": json: cannot unmarshal number into value of type string)"},
      {"bad manifest beside a layout",
       MakeTar({{tar::kTypeReg, "oci-layout", R"({"imageLayoutVersion":"1.0.0"})"},
                {tar::kTypeReg, "index.json", "{}"},
                {tar::kTypeReg, "manifest.json", R"({"Config":"c"})"}}),
       R"(untar manifest "manifest.json": json: cannot unmarshal object into value of type array)"},
      {"config with ./", docker(R"([{"Config":"./c.json","Layers":["l.tar"]}])"), R"(image config "./c.json" not found)"},
      {"missing layer", docker(R"([{"Config":"c.json","Layers":["l.tar","./l.tar"]}])"),
       R"(failed to resolve layers: layer "./l.tar" not found)"},
      {"dangling link", docker(R"([{"Config":"c.json","Layers":["k"]}])", {{tar::kTypeSymlink, "k", "nowhere"}}),
       R"(no target for symlink layer from "k" to "nowhere")"},
      {"link loop",
       docker(R"([{"Config":"c.json","Layers":["l.tar"]}])",
              {{tar::kTypeSymlink, "p", "d/q"}, {tar::kTypeSymlink, "d/q", "../p"}}),
       R"(no target for symlink layer from "d/q" to "p")"},
      {"bad name", docker(R"([{"Config":"c.json","RepoTags":["UPPER:x"],"Layers":[]}])"),
       R"(normalize image ref "UPPER:x": invalid reference format)"},
      {"bad config", docker(R"([{"Config":"l.tar","Layers":[]}])"), "unable to resolve platform: "},
  };
  // The cases also fix how paths are matched: "./c.json" and "./l.tar" in a manifest are not found
  // although c.json and l.tar exist. In "link loop" the image uses just l.tar, yet the import
  // fails, so links are resolved even if no layer needs them. The error there names the target as
  // "p", because "../p" is resolved from d/.
  for (const Case& c : cases) {
    auto r = Import(c.archive);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << c.name << ": " << r.error().Text();
  }
}

// A chain of links is followed for at most kMaxLinkHops links.
TEST_F(ArchiveTest, ImportFollowsAtMost40Links) {
  // Runs the limit itself and one above it, so that moving the bound by one in either direction
  // fails one of the two rounds.
  for (int links : {kMaxLinkHops, kMaxLinkHops + 1}) {
    std::vector<Entry> e = {{tar::kTypeReg, "c.json", Config("amd64", {})}, {tar::kTypeReg, "l.tar", Layer("a", "b")}};
    // Each link points to the next and the last one to the layer. With three links that is link0
    // to link1, link1 to link2, link2 to l.tar, so reaching the layer from link0 takes as many
    // hops as there are links.
    for (int i = 0; i < links; ++i) {
      e.push_back({tar::kTypeSymlink, "link" + std::to_string(i), i + 1 < links ? "link" + std::to_string(i + 1) : "l.tar"});
    }
    e.push_back({tar::kTypeReg, "manifest.json", R"([{"Config":"c.json","Layers":["link0"]}])"});
    auto r = Import(MakeTar(e));
    if (links == kMaxLinkHops) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      // The error names link0, the only link whose chain is one too long; from link1 the layer is
      // reached in exactly kMaxLinkHops.
      EXPECT_EQ(r.error().Text(), R"(no target for symlink layer from "link0" to "link1")");
    }
  }
}

// Links are kept in memory only, never stored, yet count with the files
// toward kMaxArchiveEntries: one more is refused, naming the bound.
TEST_F(ArchiveTest, ImportTakesAtMostKMaxArchiveEntriesFilesAndLinks) {
  // The bound is 30000, as the error text below shows. With 29999 links, index.json brings the
  // count to 30000 and the import passes; with 30000 links it is 30001 and refused. The oci-layout
  // file must not count, or the first round would fail too.
  for (int64_t links : {kMaxArchiveEntries - 1, kMaxArchiveEntries}) {
    std::vector<Entry> e = {{tar::kTypeReg, "oci-layout", R"({"imageLayoutVersion":"1.0.0"})"},
                            {tar::kTypeReg, "index.json", R"({"schemaVersion":2,"manifests":[]})"}};
    // A target of "index.json" seen from l/ means l/index.json, which the archive does not have.
    // The import still passes in the first round, so dangling links do no harm in an OCI layout,
    // unlike in a docker tar.
    for (int64_t i = 0; i < links; ++i) e.push_back({tar::kTypeSymlink, "l/" + std::to_string(i), "index.json"});
    auto r = Import(MakeTar(e));
    if (links < kMaxArchiveEntries) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "archive holds more than 30000 files and links: three for each of at most 10000 "
                                "blobs: resource exhausted");
    // Checks the kind as well as the text, since callers can act on the kind without reading the
    // message.
    EXPECT_TRUE(faultset::IsResourceExhausted(r.error()));
  }
}

TEST_F(ArchiveTest, ImportReadsAtMost20MiBOfJSON) {
  // The brackets enclose as many spaces as the limit has bytes, so the value is 20971522 bytes
  // long and its closing bracket lies two bytes past the limit. It is valid JSON, which means that
  // length is the reason for refusing it.
  std::string big = "[" + std::string(kMaxJSONFileSize, ' ') + "]";
  // A value that does not end within the limit names the limit.
  for (const std::string name : {"manifest.json", "oci-layout"}) {
    // Goes through both files that are parsed while the archive is read; the message differs only
    // in what it calls the file and in the name.
    auto r = Import(MakeTar({{tar::kTypeReg, name, big}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), fmt::format(R"(untar {} "{}": the JSON value does not end within the limit of )"
                                            "20971520 bytes (20 MiB): invalid argument",
                                            name == "oci-layout" ? "oci layout" : "manifest", name));
    EXPECT_TRUE(faultset::IsInvalidArgument(r.error()));
  }
  // An OCI layout's index.json over the limit is refused from its header.
  auto idx = Import(MakeTar({{tar::kTypeReg, "oci-layout", R"({"imageLayoutVersion":"1.0.0"})"},
                             {tar::kTypeReg, "index.json", big}}));
  ASSERT_FALSE(idx.has_value());
  // This message can give the exact size, 20971522, because the tar header states it; the messages
  // above can only say that the value did not end in time.
  EXPECT_EQ(idx.error().Text(), R"(untar index "index.json": 20971522 bytes is over the limit of 20971520 bytes )"
                                "(20 MiB): invalid argument");
  // Whatever follows the first value is not read.
  std::string tail = "[]" + std::string(kMaxJSONFileSize, 'x');
  // The file is longer than the limit as a whole, but its first value ends after two bytes, so the
  // limit applies to the value and not to the file.
  auto ok = Import(MakeTar({{tar::kTypeReg, "manifest.json", tail}}));
  EXPECT_TRUE(ok.has_value()) << ok.error().Text();
}

// A compressed copy shorter than the ten bytes compression is told by is
// taken as a plain layer.
TEST_F(ArchiveTest, ImportTypesAShortCopyAsPlain) {
  const std::string plain = Layer("s", "short");
  // Four bytes, too few to tell a compression from. The blob only poses as a compressed copy
  // through the label set next.
  oci::Descriptor tiny = Put("tiny");
  // Labels the blob as the copy of the plain layer. The field path "labels." plus the key limits
  // the update to this one label.
  ASSERT_TRUE(cs().Update(ctx(), content::Info{.Digest = tiny.Digest, .Labels = {{labels::kLabelUncompressed, digest::FromBytes(plain).String()}}},
                          std::vector<std::string>{std::string("labels.") + labels::kLabelUncompressed})
                  .has_value());
  // No compression option is given: looking for a labelled copy happens either way.
  auto idx = Import(MakeTar({{tar::kTypeReg, "c.json", Config("amd64", {})},
                             {tar::kTypeReg, "l.tar", plain},
                             {tar::kTypeReg, "manifest.json", R"([{"Config":"c.json","Layers":["l.tar"]}])"}}));
  ASSERT_TRUE(idx.has_value()) << idx.error().Text();
  auto m = Decode<oci::Manifest>(Decode<oci::Index>(*idx).Manifests[0]);
  // The labelled blob replaces the layer even though its bytes have nothing to do with it, so the
  // label alone decides.
  EXPECT_EQ(m.Layers[0].Digest, tiny.Digest);
  EXPECT_EQ(m.Layers[0].MediaType, kMediaTypeDockerSchema2Layer);
}


// ---- Export ----

// Two platform images sharing a layer, and an index over them.
struct Fixture {
  // The A members belong to the amd64 image and the R members to the arm64 one. The layer l1 is in
  // both, which lets the tests check that a shared blob is written once.
  oci::Descriptor l1, l2, l3, cA, cR, mA, mR, index;
};

class ExportTest : public ArchiveTest {
 protected:
  // Runs before each export test and stores from the bottom up: layers and configs, then the
  // manifests with their descriptors, then the index. A change to a layer therefore changes the
  // digests of everything above it.
  void SetUp() override {
    f_.l1 = Put(Gzip(Layer("one", "1")), kMediaTypeImageLayerGzip);
    f_.l2 = Put(Gzip(Layer("two", "2")), kMediaTypeImageLayerGzip);
    f_.l3 = Put(Gzip(Layer("three", "3")), kMediaTypeImageLayerGzip);
    f_.cA = Put(Config("amd64", {}), kMediaTypeImageConfig);
    f_.cR = Put(Config("arm64", {}), kMediaTypeImageConfig);
    f_.mA = PutManifest(f_.cA, {f_.l1, f_.l2});
    f_.mR = PutManifest(f_.cR, {f_.l1, f_.l3});
    oci::Index idx;
    idx.SchemaVersion = 2;
    idx.MediaType = kMediaTypeImageIndex;
    // Copies get the platforms, so f_.mA and f_.mR remain without one. Tests that export a
    // manifest directly thus pass a descriptor that doesn't say which platform it is for.
    oci::Descriptor a = f_.mA, r = f_.mR;
    a.Platform = platforms::Platform{.Architecture = "amd64", .OS = "linux"};
    r.Platform = platforms::Platform{.Architecture = "arm64", .OS = "linux", .Variant = "v8"};
    idx.Manifests = {a, r};
    f_.index = Put(*oci::Marshal(idx), kMediaTypeImageIndex);
  }
  // Puts the descriptors into the manifest as they are, without checking that the blobs exist or
  // that the sizes are right. Later tests use this to build manifests with a wrong size or an
  // absent layer.
  oci::Descriptor PutManifest(const oci::Descriptor& config, const std::vector<oci::Descriptor>& layers) {
    oci::Manifest m;
    m.SchemaVersion = 2;
    m.MediaType = kMediaTypeImageManifest;
    m.Config = config;
    m.Layers = layers;
    return Put(*oci::Marshal(m), kMediaTypeImageManifest);
  }
  static Image Img(std::string name, oci::Descriptor target) {
    return Image{.Name = std::move(name), .Target = std::move(target)};
  }
  // Exports into memory, from the fixture's store unless another one is given. If the export
  // fails, its error is returned and the bytes written up to then are dropped.
  Result<std::string> Run(std::vector<ExportOpt> opts, content::InfoReaderProvider* store = nullptr) {
    ioutil::StringWriter out;
    HB_CHECK(Export(ctx(), store ? *store : cs(), out, opts));
    return out.str();
  }
  static std::string Path(const oci::Descriptor& d) { return "blobs/sha256/" + std::string(d.Digest.Encoded()); }
  // The names of the archive's entries, in order.
  static std::vector<std::string> Names(const std::string& archive) {
    std::vector<std::string> out;
    for (const auto& h : Headers(archive)) out.push_back(h.name);
    return out;
  }
  // The entries a layout of these blobs has, in the order they are written.
  static std::vector<std::string> Layout(std::vector<oci::Descriptor> blobs, bool dockerManifest) {
    // The two directories are put first and stay out of the sort below.
    std::vector<std::string> out = {"blobs/", "blobs/sha256/"};
    for (const auto& b : blobs) out.push_back(Path(b));
    // Blobs are ordered by path, which means by hex digest and not by their role, so callers may
    // list them in any order. Duplicates are not removed: a shared blob must be passed once.
    std::sort(out.begin() + 2, out.end());
    out.push_back("index.json");
    if (dockerManifest) out.push_back("manifest.json");
    out.push_back("oci-layout");
    return out;
  }

  Fixture f_;
};

// One manifest under two names gives one set of blobs, two entries in index.json, and one entry in
// manifest.json with both names.
TEST_F(ExportTest, ManifestTargetsWriteOneSetOfBlobsAndBothNames) {
  auto archive = Run({WithImages({Img("docker.io/library/app:1", f_.mA), Img("example.com/b", f_.mA)})});
  ASSERT_TRUE(archive.has_value()) << archive.error().Text();
  std::map<std::string, std::string> files;
  auto headers = Headers(*archive, &files);
  EXPECT_EQ(Names(*archive), Layout({f_.mA, f_.cA, f_.l1, f_.l2}, true));
  // Owner, times and modes are fixed values that don't depend on the machine or the clock, which
  // the comparison of two exports at the end needs. Directories have mode 0755, the two generated
  // lists 0644, and the blobs and oci-layout 0444.
  for (const auto& h : headers) {
    EXPECT_EQ(h.uid, 0);
    EXPECT_EQ(h.gid, 0);
    EXPECT_EQ(h.uname, "");
    EXPECT_EQ(h.gname, "");
    EXPECT_EQ(h.mtime.Unix(), 0) << h.name;
    int64_t mode = h.typeflag == tar::kTypeDir ? 0755 : (h.name == "index.json" || h.name == "manifest.json") ? 0644 : 0444;
    EXPECT_EQ(h.mode, mode) << h.name;
    EXPECT_EQ(h.typeflag, h.name.ends_with("/") ? tar::kTypeDir : tar::kTypeReg) << h.name;
  }
  EXPECT_EQ(files[Path(f_.l2)], Get(f_.l2));
  EXPECT_EQ(files["oci-layout"], R"({"imageLayoutVersion":"1.0.0"})");
  oci::Index idx;
  HB_ASSERT_OK(Unmarshal(files["index.json"], &idx));
  EXPECT_EQ(idx.MediaType, kMediaTypeImageIndex);
  ASSERT_EQ(idx.Manifests.size(), 2u);
  // The tag "1" becomes the reference name here. The second image has no tag, so its reference
  // name is the full name "example.com/b".
  EXPECT_EQ(idx.Manifests[0].Annotations, (std::map<std::string, std::string>{
                                              {kAnnotationImageName, "docker.io/library/app:1"},
                                              {kAnnotationRefName, "1"}}));
  EXPECT_EQ(idx.Manifests[1].Annotations.at(kAnnotationRefName), "example.com/b");
  // Compared as text, so the order of the members counts too. The docker names are the familiar
  // forms: the default registry part is cut off, and a name without a tag gets ":latest".
  EXPECT_EQ(files["manifest.json"],
            Json::array({{{"Config", Path(f_.cA)},
                          {"RepoTags", {"app:1", "example.com/b:latest"}},
                          {"Layers", {Path(f_.l1), Path(f_.l2)}}}})
                .dump());
  // The same images give the same bytes.
  auto again = Run({WithImages({Img("docker.io/library/app:1", f_.mA), Img("example.com/b", f_.mA)})});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *archive);
}

TEST_F(ExportTest, IndexTargetsByPlatform) {
  auto arm = platforms::Only(platforms::Platform{.Architecture = "arm64", .OS = "linux"});
  struct Case {
    const char* name;
    std::vector<ExportOpt> opts;
    std::vector<oci::Descriptor> blobs;
    std::optional<oci::Descriptor> entry;  // the "manifest.json" entry's manifest
  } cases[] = {
      {"no platform", {}, {f_.index, f_.mA, f_.mR, f_.cA, f_.cR, f_.l1, f_.l2, f_.l3}, std::nullopt},
      {"arm64", {WithPlatform(arm)}, {f_.index, f_.mR, f_.cR, f_.l1, f_.l3}, f_.mR},
      {"arm64 and all", {WithPlatform(arm), WithAllPlatforms()}, {f_.index, f_.mA, f_.mR, f_.cA, f_.cR, f_.l1, f_.l2, f_.l3}, f_.mR},
      {"skip docker manifest", {WithPlatform(arm), WithSkipDockerManifest()}, {f_.index, f_.mR, f_.cR, f_.l1, f_.l3}, std::nullopt},
  };
  for (Case& c : cases) {
    // The images option is added here because it is the same for the four cases. This changes the
    // case, so the loop takes it by non-const reference.
    c.opts.insert(c.opts.begin(), WithImages({Img("docker.io/library/multi:1", f_.index)}));
    auto archive = Run(c.opts);
    ASSERT_TRUE(archive.has_value()) << c.name << ": " << archive.error().Text();
    std::map<std::string, std::string> files;
    Headers(*archive, &files);
    EXPECT_EQ(Names(*archive), Layout(c.blobs, c.entry.has_value())) << c.name;
    if (c.entry) {
      Json mf = Json::parse(files["manifest.json"]);
      ASSERT_EQ(mf.size(), 1u);
      auto m = Decode<oci::Manifest>(*c.entry);
      EXPECT_EQ(mf[0]["Config"], Path(m.Config)) << c.name;
      EXPECT_EQ(mf[0]["RepoTags"], Json::array({"multi:1"})) << c.name;
    }
    oci::Index idx;
    HB_ASSERT_OK(Unmarshal(files["index.json"], &idx));
    ASSERT_EQ(idx.Manifests.size(), 1u);
    // The layout's index.json names the index and not the chosen manifest, also when just some of
    // its children were written.
    EXPECT_EQ(idx.Manifests[0].Digest, f_.index.Digest);
  }
  // A platform that no child of the index has is an error, not an export without manifests.
  auto none = Run({WithImages({Img("multi:1", f_.index)}),
                   WithPlatform(platforms::OnlyStrict(platforms::Platform{.Architecture = "s390x", .OS = "linux"}))});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no manifest found for platform: not found");
  EXPECT_TRUE(faultset::IsNotFound(none.error()));
}

// For loaders that name images from the layout alone: full names in the
// index's reference-name annotations; and a docker image tar without the
// layout, which such loaders would read first.
TEST_F(ExportTest, FullRefNamesAndDockerTarAlone) {
  // One image has a tag and the other none. With full names the tagged one is annotated as
  // "docker.io/library/app:1" instead of "1"; the untagged one is the same in both modes.
  const std::vector<Image> imgs{Img("docker.io/library/app:1", f_.mA), Img("example.com/b", f_.mA)};
  auto full = Run({WithImages(imgs), WithFullRefNames(), WithSkipDockerManifest()});
  ASSERT_TRUE(full.has_value()) << full.error().Text();
  std::map<std::string, std::string> files;
  Headers(*full, &files);
  EXPECT_FALSE(files.contains("manifest.json"));
  oci::Index idx;
  HB_ASSERT_OK(Unmarshal(files["index.json"], &idx));
  ASSERT_EQ(idx.Manifests.size(), 2u);
  EXPECT_EQ(idx.Manifests[0].Annotations.at(kAnnotationRefName), "docker.io/library/app:1");
  EXPECT_EQ(idx.Manifests[1].Annotations.at(kAnnotationRefName), "example.com/b");

  auto docker = Run({WithImages(imgs), WithSkipOCILayout()});
  ASSERT_TRUE(docker.has_value()) << docker.error().Text();
  // The docker tar keeps the blobs and their directories at the same paths as the layout, so the
  // expected list is the layout's without its two own files.
  std::vector<std::string> want = Layout({f_.mA, f_.cA, f_.l1, f_.l2}, true);
  std::erase(want, "index.json");
  std::erase(want, "oci-layout");
  EXPECT_EQ(Names(*docker), want);

  // Leaving out both formats would give blobs that nothing names, and is refused as an invalid
  // argument.
  auto empty = Run({WithImages(imgs), WithSkipOCILayout(), WithSkipDockerManifest()});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(faultset::IsKind(empty.error(), faultset::Kind::kInvalidArgument)) << empty.error().Text();
}

// A manifest named directly and reached again through an index keeps the
// names recorded for it before the index was resolved.
TEST_F(ExportTest, ManifestAndIndexTargetsShareOneEntryWithBothNames) {
  // The strict amd64 platform makes the index resolve to f_.mA, the manifest that the first and
  // third images name directly. The three names must end up in one entry, in the order of the
  // images.
  auto archive = Run({WithImages({Img("docker.io/library/direct:1", f_.mA), Img("docker.io/library/viaindex:2", f_.index),
                                  Img("docker.io/library/after:3", f_.mA)}),
                      WithPlatform(platforms::OnlyStrict(platforms::Platform{.Architecture = "amd64", .OS = "linux"}))});
  ASSERT_TRUE(archive.has_value()) << archive.error().Text();
  std::map<std::string, std::string> files;
  Headers(*archive, &files);
  Json mf = Json::parse(files["manifest.json"]);
  ASSERT_EQ(mf.size(), 1u);
  EXPECT_EQ(mf[0]["RepoTags"], Json::array({"direct:1", "viaindex:2", "after:3"}));
}

TEST_F(ExportTest, TargetsThatAreNotInTheStoreAreLeftOut) {
  // Without images there are no blobs and not even the blobs/ directories, just the two files that
  // make up an empty layout.
  auto empty = Run({});
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  std::map<std::string, std::string> files;
  Headers(*empty, &files);
  EXPECT_EQ(Names(*empty), (std::vector<std::string>{"index.json", "oci-layout"}));
  EXPECT_EQ(files["index.json"], R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":null})");

  // A copy of a real descriptor with a digest that the store doesn't hold, so the media type and
  // size still look normal.
  oci::Descriptor gone = f_.mA;
  gone.Digest = digest::FromBytes("gone");
  auto logger = log::Logger::New();
  auto sink = std::make_shared<log::StringSink>();
  logger->SetOutput(sink);
  ioutil::StringWriter out;
  // Calls Export directly, since Run uses the fixture's plain context and the logger has to travel
  // in the context.
  auto r = Export(log::WithLogger(ctx(), logger->NewEntry()), cs(), out,
                  {WithImages({Img("gone:1", gone), Img("here:1", f_.mR)})});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The absent target is skipped with a log message instead of an error, so this message is the
  // only sign of it.
  EXPECT_NE(sink->Contents().find("failed to copy distribution.source labels"), std::string::npos) << sink->Contents();
  // Cleared because Headers adds to the map and would keep names from the first archive.
  files.clear();
  Headers(out.str(), &files);
  oci::Index idx;
  HB_ASSERT_OK(Unmarshal(files["index.json"], &idx));
  ASSERT_EQ(idx.Manifests.size(), 1u);
  EXPECT_EQ(idx.Manifests[0].Digest, f_.mR.Digest);
}

TEST_F(ExportTest, DistributionSourceLabelsBecomeAnnotations) {
  const std::string key = std::string(labels::kLabelDistributionSource) + ".example.com";
  // Sets the label on the manifest blob in the store. The descriptor passed to the export has no
  // annotations, so the value found below can only have come from the label.
  HB_ASSERT_OK(cs().Update(ctx(), content::Info{.Digest = f_.mA.Digest, .Labels = {{key, "team/app"}}},
                           std::vector<std::string>{"labels." + key}));
  auto archive = Run({WithImages({Img("example.com/team/app:1", f_.mA)})});
  ASSERT_TRUE(archive.has_value()) << archive.error().Text();
  std::map<std::string, std::string> files;
  Headers(*archive, &files);
  oci::Index idx;
  HB_ASSERT_OK(Unmarshal(files["index.json"], &idx));
  EXPECT_EQ(idx.Manifests[0].Annotations.at(key), "team/app");
}

TEST_F(ExportTest, NonDistributableLayersAreListedButNotWritten) {
  oci::Descriptor foreign;
  foreign.MediaType = kMediaTypeImageLayerNonDistributable;
  foreign.Digest = digest::FromBytes("never stored");
  // The length of the text "never stored", which keeps the descriptor consistent with its digest
  // although the blob is not in the store.
  foreign.Size = 12;
  oci::Descriptor m = PutManifest(f_.cA, {f_.l1, foreign});
  auto archive = Run({WithImages({Img("app:1", m)}), WithSkipNonDistributableBlobs()});
  ASSERT_TRUE(archive.has_value()) << archive.error().Text();
  std::map<std::string, std::string> files;
  Headers(*archive, &files);
  EXPECT_EQ(Names(*archive), Layout({m, f_.cA, f_.l1}, true));
  // The foreign layer is still listed by path, with no entry in the archive at that path. The list
  // has to keep the manifest's number and order of layers.
  EXPECT_EQ(Json::parse(files["manifest.json"])[0]["Layers"], Json::array({Path(f_.l1), Path(foreign)}));
  // Without the option the export tries to read the layer and fails. An absent layer is an error,
  // whereas an absent image target is left out.
  auto without = Run({WithImages({Img("app:1", m)})});
  ASSERT_FALSE(without.has_value());
  EXPECT_TRUE(without.error().Text().starts_with("failed to get reader: ")) << without.error().Text();
}

// A store that answers other bytes than the digest says.
class LyingStore : public content::InfoReaderProvider {
 public:
  explicit LyingStore(content::Store& real) : real_(real) {}
  // Maps a digest to the bytes to hand out for it. Digests not listed here are read from the real
  // store.
  std::map<digest::Digest, std::string> swap;
  // Info stays truthful, so the difference shows up only when the content is read.
  Result<content::Info> Info(const Context& ctx, const digest::Digest& d) override { return real_.Info(ctx, d); }
  Result<std::unique_ptr<content::ReaderAt>> ReaderAt(const Context& ctx, const oci::Descriptor& desc) override {
    auto it = swap.find(desc.Digest);
    if (it == swap.end()) return real_.ReaderAt(ctx, desc);
    // Keeps its own copy of the bytes, so the reader does not depend on the map entry after it has
    // been returned.
    struct R : content::ReaderAt {
      ioutil::StringReader s;
      explicit R(std::string d) : s(std::move(d)) {}
      ioutil::IoResult ReadAt(std::span<char> buf, int64_t off) override { return s.ReadAt(buf, off); }
      Result<void> Close() override { return Ok(); }
      // Reports the length of the replaced bytes, which may differ from the size in the
      // descriptor.
      int64_t Size() const override { return s.Size(); }
    };
    return std::unique_ptr<content::ReaderAt>(new R(it->second));
  }

 private:
  content::Store& real_;
};

TEST_F(ExportTest, BlobsAreCheckedAgainstTheirDescriptors) {
  // Copies of a true descriptor with the size off by one, in each direction. The digest stays
  // right, so the size alone causes the failure.
  oci::Descriptor longer = f_.l1, shorter = f_.l1;
  longer.Size += 1;
  shorter.Size -= 1;
  LyingStore lying(cs());
  std::string flipped = Get(f_.l2);
  // Flips the lowest bit of the last byte. The length stays the same, so the size check passes and
  // the digest has to catch it.
  flipped.back() ^= 1;
  lying.swap[f_.l2.Digest] = flipped;
  struct Case {
    const char* name;
    oci::Descriptor target;
    content::InfoReaderProvider* store;
    std::string want;
  } cases[] = {
      {"size too large", PutManifest(f_.cA, {longer}), nullptr, "unexpected copy size for " + Path(f_.l1)},
      {"size too small", PutManifest(f_.cA, {shorter}), nullptr, "failed to copy to tar: tar: write too long"},
      {"other bytes", f_.mA, &lying, "unexpected digest " + digest::FromBytes(flipped).String() + " copied"},
      {"config as target", f_.cA, nullptr, "only manifests may be exported: invalid argument"},
  };
  // The size in the descriptor goes into the tar header before the copy. One byte too many leaves
  // the copy short of it; one too few makes the tar writer refuse the last byte. The config case
  // shows that a target of another type is an error and isn't skipped.
  for (const Case& c : cases) {
    auto r = Run({WithImages({Img("app:1", c.target)})}, c.store);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

// A destination that takes everything but the end of the archive.
class FailingAtEnd : public ioutil::Writer {
 public:
  explicit FailingAtEnd(size_t limit) : limit_(limit) {}
  ioutil::IoResult Write(std::span<const char> buf) override {
    // Takes what still fits. The inner min keeps the unsigned subtraction from wrapping once the
    // limit is reached. With a limit of 100 and 90 bytes written, a buffer of 20 gives n = 10 and
    // an error; the next write gives n = 0 and an error.
    size_t n = std::min(buf.size(), limit_ - std::min(limit_, written_));
    written_ += n;
    // Returns the count of bytes taken along with the error, so the caller can see a partial
    // write.
    if (n < buf.size()) return {n, Error::Errno(ENOSPC)};
    return {n, Error()};
  }

 private:
  size_t limit_;
  size_t written_ = 0;
};

TEST_F(ExportTest, AnArchiveThatCannotBeEndedFails) {
  auto full = Run({WithImages({Img("app:1", f_.mA)})});
  ASSERT_TRUE(full.has_value());
  // A tar ends with two zero blocks of 512 bytes, 1024 in total. The limit lets through everything
  // before them, so the error first comes up when the archive is ended. It is measured on a first
  // export and fits the second because equal exports have equal lengths.
  FailingAtEnd dst(full->size() - 1024);
  auto r = Export(ctx(), cs(), dst, {WithImages({Img("app:1", f_.mA)})});
  ASSERT_FALSE(r.has_value());
  // The cause has to remain recognisable as ENOSPC through whatever context the export adds.
  EXPECT_TRUE(faultset::IsErrno(r.error(), ENOSPC)) << r.error().Text();
}

// Our archive read back: the index is the one written, the manifests are
// the ones exported, every blob arrives.
TEST_F(ExportTest, ReimportGivesTheSameDigests) {
  auto archive = Run({WithImages({Img("docker.io/library/multi:1", f_.index), Img("docker.io/library/one:1", f_.mA)})});
  ASSERT_TRUE(archive.has_value()) << archive.error().Text();
  std::map<std::string, std::string> files;
  Headers(*archive, &files);
  // A separate, empty store, so that a blob found there can only have come from the archive.
  testing::Stores other;
  ioutil::StringReader r(*archive);
  auto idx = ImportIndex(other.Ctx(), other.Content(), r);
  ASSERT_TRUE(idx.has_value()) << idx.error().Text();
  // The import returns the archive's own index.json and does not build a new index from
  // manifest.json.
  EXPECT_EQ(idx->Digest, digest::FromBytes(files["index.json"]));
  auto back = content::ReadBlob(other.Ctx(), other.Content(), *idx);
  ASSERT_TRUE(back.has_value());
  oci::Index index;
  HB_ASSERT_OK(Unmarshal(*back, &index));
  ASSERT_EQ(index.Manifests.size(), 2u);
  EXPECT_EQ(index.Manifests[0].Digest, f_.index.Digest);
  EXPECT_EQ(index.Manifests[1].Digest, f_.mA.Digest);
  // The eight blobs of the fixture. No platform was given, so both children of the index were
  // exported, and f_.mA is reached both directly and through the index.
  for (const auto& d : {f_.index, f_.mA, f_.mR, f_.cA, f_.cR, f_.l1, f_.l2, f_.l3}) {
    auto b = content::ReadBlob(other.Ctx(), other.Content(), d);
    ASSERT_TRUE(b.has_value()) << d.Digest.String();
    EXPECT_EQ(*b, Get(d));
  }
}

// Pure string functions, tested without a store. With the check on, a full reference is kept only
// if it belongs to the given image: "apple:1" does not belong to "app" and gives an empty string.
// A bare word is taken as a tag, so "v2" gives "app:v2" and even "app" gives "app:app".
TEST(ArchiveReferences, Translators) {
  struct Case {
    std::string image;
    bool check;
    std::string ref;
    std::string want;
  } cases[] = {
      {"app", true, "v2", "app:v2"},         {"app", true, "app:v2", "app:v2"},   {"app", false, "app:v2", "app:v2"},
      {"app", true, "apple:1", ""},          {"app", false, "apple:1", "apple:1"}, {"", false, "v2", ""},
      {"app", true, "app/sub:1", "app/sub:1"}, {"app", true, "app@sha256:ab", "app@sha256:ab"},
      {"app", true, "app", "app:app"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refTranslator(c.image, c.check)(c.ref), c.want) << c.image << " " << c.check << " " << c.ref;
  }
  // A sha256 digest has 64 hex digits, so this one is well formed and gets past the reference
  // parser.
  const std::string d = "sha256:" + std::string(64, 'a');
  // The reference name starts at the tag and keeps a digest that follows it. Without a tag the
  // full name is returned, also when there is a digest.
  EXPECT_EQ(ociReferenceName("docker.io/library/app"), "docker.io/library/app");
  EXPECT_EQ(ociReferenceName("docker.io/library/app:1"), "1");
  EXPECT_EQ(ociReferenceName("docker.io/library/app:1@" + d), "1@" + d);
  EXPECT_EQ(ociReferenceName("docker.io/library/app@" + d), "docker.io/library/app@" + d);
  // The familiar form drops the default registry and adds ":latest" where there is no tag; a name
  // from another registry with a tag comes back unchanged.
  EXPECT_EQ(familiarizeReference("docker.io/library/app").value_or("?"), "app:latest");
  EXPECT_EQ(familiarizeReference("example.com/x/y:2").value_or("?"), "example.com/x/y:2");
  auto bad = familiarizeReference("UPPER");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with(R"(failed to parse "UPPER": )")) << bad.error().Text();
  EXPECT_EQ(normalizeReference("busybox").value_or("?"), "docker.io/library/busybox:latest");
  // When a reference has both a tag and a digest, normalising keeps the digest and drops the tag
  // "1".
  EXPECT_EQ(normalizeReference("busybox:1@" + d).value_or("?"), "docker.io/library/busybox@" + d);
  // The prefix has to end at a separator: "a/b" belongs to "a", but "ab" merely starts with the
  // same letter.
  EXPECT_TRUE(isImagePrefix("a/b", "a"));
  EXPECT_FALSE(isImagePrefix("ab", "a"));
  EXPECT_FALSE(isImagePrefix("", "a"));
}

}  // namespace
}  // namespace hullbay::images::archive
