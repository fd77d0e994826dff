// The collector's pause on meta.db graphs shaped like pulled images: an
// image record on an index blob, the index referring to a manifest, the
// manifest to a config and three layers ("hullbay.io/gc.ref.content.*"), the
// config to the top of a three-snapshot chain
// ("hullbay.io/gc.ref.snapshot.dirs"); containers on some chains, leases
// holding some blobs, expired ingests. One image in ten has lost its image
// record, so about a tenth of the records is unreachable.
//
// For each size it prints MetaD (the time writers are held off), the
// content and snapshot sweep times, and MetaD against one plain read pass
// over every bucket of the same file in the same run.
//
//   gc_bench [records...]      default: 10000 100000
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/metadata/db.h"
#include "core/metadata/gc.h"
#include "core/metadata/keelutil/keelutil.h"
#include "core/metadata/testing_snapshotter.h"
#include "keeldb/keeldb.h"
#include "log/log.h"
#include "pkg/digest/digest.h"
#include "pkg/sys/fs.h"
#include "plugins/content/local/store.h"

using namespace hullbay;
using Clock = std::chrono::steady_clock;

namespace {

// The floating-point duration keeps the fraction that an integer cast would cut off: 1,500,000 ns
// gives 1.5.
double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// std::exit runs no destructors of local objects and returns to no caller, so a failure inside
// run() leaves its directory under /tmp in place.
[[noreturn]] void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.Text().c_str());
  std::exit(1);
}

template <typename T>
T must(Result<T> r, const char* what) {
  // die() does not return, so the dereference below is reached only with a value present. Moving
  // it out lets move-only results pass through.
  if (!r) die(what, r.error());
  return std::move(*r);
}
// Result<void> has no value to hand back, so it gets this overload instead of the template.
void must(Result<void> r, const char* what) {
  if (!r) die(what, r.error());
}

// Touches every key and value of every bucket.
size_t readBucket(keeldb::Bucket* b) {
  // The sum of key and value lengths. A nested bucket adds the length of its own name and then,
  // through the recursion, everything below it.
  size_t n = 0;
  keeldb::Cursor c = b->Cursor();
  for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
    n += it.key.size();
    if (it.IsBucket()) {
      n += readBucket(b->GetBucket(it.key));
    } else {
      n += it.value.size();
    }
  }
  return n;
}

// Tallies kept while building, printed beside the timings. They come from the builder's own
// counting, not from the collector.
struct graph {
  int records = 0;
  int unreachable = 0;
};

// Builds the records and the backends; returns what was made.
graph build(const std::string& root, metadata::DB& db, local::Store& cs, metadata::testing::DirSnapshotter& sn,
            int target) {
  graph g;
  Context ctx;
  Timestamp now = Timestamp::Now();
  std::string t = keelutil::EncodeTime(now);
  std::string expired = keelutil::EncodeTime(now.Add(-std::chrono::hours(48)));
  int img = 0;
  std::string blobs = root + "/content/blobs/sha256";
  must(sys::MkdirAll(blobs, 0755), "mkdir blobs");
  // Writes the blob's file and its record, and returns the digest that a referring blob puts in
  // its labels. Blobs are therefore made leaf first: layers, config, manifest, index. It returns a
  // plain string, so errors go to must() and end the program, where the code around it passes them
  // on with HB_TRY.
  auto blob = [&](keeldb::Bucket* bb, const std::string& data, keelutil::StringMap labels) -> std::string {
    digest::Digest d = digest::Canonical().FromBytes(data);
    // The temporary stream is destroyed at the end of the statement, which closes the file. The
    // directory is fixed to sha256, so the canonical digest has to be of that algorithm.
    std::ofstream(blobs + "/" + std::string(d.Encoded())) << data;
    keeldb::Bucket* b = must(bb->CreateBucketIfNotExists(d.String()), "blob");
    must(b->Put("createdat", t), "put");
    must(b->Put("updatedat", t), "put");
    must(b->Put("size", keelutil::EncodeInt(static_cast<int64_t>(data.size()))), "put");
    must(keelutil::WriteLabels(b, labels), "labels");
    g.records++;
    return d.String();
  };
  while (g.records < target) {
    // One transaction per batch of images keeps the build quick.
    must(db.Update([&](keeldb::Tx& tx) -> Result<void> {
      // The target is checked only between images, so the last image is finished and the total can
      // overshoot. With a target of 10, image 0 alone makes 11 records: 3 snapshots, 6 blobs, an
      // image and a container.
      for (int k = 0; k < 200 && g.records < target; k++, img++) {
        // Images are dealt out over four namespaces in turn, so the buckets shared by a namespace
        // usually exist already, while names carrying the image's number are new.
        std::string ns = "ns" + std::to_string(img % 4);
        keeldb::Bucket* nb = HB_TRY(HB_TRY(tx.CreateBucketIfNotExists("v1"))->CreateBucketIfNotExists(ns));
        keeldb::Bucket* content = HB_TRY(nb->CreateBucketIfNotExists("content"));
        keeldb::Bucket* bb = HB_TRY(content->CreateBucketIfNotExists("blob"));
        keeldb::Bucket* sb = HB_TRY(HB_TRY(nb->CreateBucketIfNotExists("snapshots"))->CreateBucketIfNotExists("dirs"));
        bool lost = img % 10 == 9;
        // The mark from which a lost image's records are counted at the end of the round.
        int before = g.records;
        std::string id = std::to_string(img);
        // Snapshot chain: records and backend snapshots.
        std::string parent, bparent;
        for (int l = 0; l < 3; l++) {
          std::string key = "chain-" + id + "-" + std::to_string(l);
          uint64_t n = HB_TRY(sb->NextSequence());
          std::string bkey = ns + "/" + std::to_string(n) + "/" + key;
          // The working key "tmp" is used again for each layer, so its commit has to come before
          // the next Prepare. The parent passed here is the backend's key, not the record's.
          if (auto m = sn.Prepare(ctx, "tmp", bparent, {}); !m) return Fail(m.error());
          HB_CHECK(sn.Commit(ctx, bkey, "tmp", {}));
          keeldb::Bucket* r = HB_TRY(sb->CreateBucket(key));
          HB_CHECK(r->Put("name", bkey));
          HB_CHECK(r->Put("createdat", t));
          HB_CHECK(r->Put("updatedat", t));
          // The link is stored from both ends: chain-0-1 names chain-0-0 as its parent, and
          // chain-0-0 lists chain-0-1 under "children". The bottom layer has no parent and skips
          // this.
          if (!parent.empty()) {
            HB_CHECK(r->Put("parent", parent));
            HB_CHECK(HB_TRY(sb->GetBucket(parent)->CreateBucketIfNotExists("children"))->Put(key, ""));
          }
          parent = key;
          bparent = bkey;
          g.records++;
        }
        std::vector<std::string> layers;
        for (int l = 0; l < 3; l++) layers.push_back(blob(bb, "layer " + id + "/" + std::to_string(l), {}));
        // After the loop, parent names the top of the chain, such as chain-0-2. The container
        // below uses the same key.
        std::string config = blob(bb, "config " + id, {{"hullbay.io/gc.ref.snapshot.dirs", parent}});
        keelutil::StringMap ml = {{"hullbay.io/gc.ref.content.config", config}};
        for (int l = 0; l < 3; l++) ml["hullbay.io/gc.ref.content.l." + std::to_string(l)] = layers[l];
        std::string manifest = blob(bb, "manifest " + id, ml);
        std::string index = blob(bb, "index " + id, {{"hullbay.io/gc.ref.content.m.0", manifest}});
        // Without this record nothing refers to the index, so the 6 blobs and 3 snapshots of a
        // lost image hang together but have no root.
        if (!lost) {
          keeldb::Bucket* ib = HB_TRY(HB_TRY(nb->CreateBucketIfNotExists("images"))->CreateBucket("image-" + id));
          HB_CHECK(ib->Put("createdat", t));
          HB_CHECK(ib->Put("updatedat", t));
          keeldb::Bucket* tb = HB_TRY(ib->CreateBucket("target"));
          HB_CHECK(tb->Put("digest", index));
          HB_CHECK(tb->Put("mediatype", "application/vnd.oci.image.index.v1+json"));
          HB_CHECK(tb->Put("size", keelutil::EncodeInt(64)));
          g.records++;
        }
        if (img % 5 == 0) {
          keeldb::Bucket* cb = HB_TRY(HB_TRY(nb->CreateBucketIfNotExists("containers"))->CreateBucket("c-" + id));
          HB_CHECK(cb->Put("snapshotter", "dirs"));
          HB_CHECK(cb->Put("snapshotKey", parent));
          HB_CHECK(cb->Put("image", "image-" + id));
          g.records++;
          // A container keeps its chain of a lost image alive.
          if (lost) before = g.records;
        }
        // Remainder 3 is never a lost image, so the leased layer is also reachable through its
        // image, and the unreachable count is unaffected.
        if (img % 10 == 3) {
          keeldb::Bucket* lb = HB_TRY(HB_TRY(nb->CreateBucketIfNotExists("leases"))->CreateBucket("lease-" + id));
          HB_CHECK(lb->Put("createdat", t));
          HB_CHECK(HB_TRY(lb->CreateBucket("content"))->Put(layers[0], ""));
          g.records++;
        }
        // The ingest expired 48 hours before the build and counts as unreachable by itself.
        // Remainder 7 is never a lost image, so it is not counted a second time below.
        if (img % 10 == 7) {
          keeldb::Bucket* ing =
              HB_TRY(HB_TRY(content->CreateBucketIfNotExists("ingests"))->CreateBucket("ingest-" + id));
          HB_CHECK(ing->Put("ref", ns + "/1/ingest-" + id));
          HB_CHECK(ing->Put("expireat", expired));
          g.records++;
          g.unreachable++;
        }
        // Ten images make 103 records: 90 blobs and snapshots, 9 images, 2 containers, a lease and
        // an ingest. Of these 10 are unreachable, 9 from the lost image and the ingest.
        if (lost) g.unreachable += g.records - before;
      }
      return Ok();
    }), "build");
  }
  (void)cs;
  return g;
}

void run(int target) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/gc-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  std::string root = tmpl;
  auto cs = std::shared_ptr<local::Store>(must(local::NewStore(root + "/content"), "content store"));
  auto sn = std::make_shared<metadata::testing::DirSnapshotter>(root + "/snapshots");
  keeldb::Options o;
  // Commits do not wait for the disk, which shortens the build and keeps disk waits out of the
  // timings.
  o.NoSync = true;
  o.NoFreelistSync = true;
  // The name "dirs" has to match the snapshots bucket, the label suffix and the containers'
  // "snapshotter" value that build() writes.
  auto db = metadata::NewDB(metadata::NewKeelTransactor(must(keeldb::Open(root + "/meta.db", 0644, &o), "open")), cs,
                            {{"dirs", sn}});
  must(db->Init(Context()), "init");
  graph g = build(root, *db, *cs, *sn, target);

  // The plain read pass, best of three.
  std::chrono::nanoseconds plain = std::chrono::hours(1);
  size_t bytes = 0;
  // These passes must run before the collection, which removes records, so that they read the
  // graph the collector will meet. Nothing writes between them, so bytes is simply set anew each
  // time.
  for (int i = 0; i < 3; i++) {
    auto t0 = Clock::now();
    must(db->View([&](keeldb::Tx& tx) -> Result<void> {
      bytes = readBucket(tx.Bucket("v1"));
      return Ok();
    }), "read");
    plain = std::min<std::chrono::nanoseconds>(plain, Clock::now() - t0);
  }
  auto stats = must(db->GarbageCollect(Context()), "collect");
  std::chrono::nanoseconds snap{0};
  // The snapshot times may be absent, in which case the total stays zero.
  if (stats->SnapshotD) {
    for (const auto& [name, d] : *stats->SnapshotD) snap += d;
  }
  // The ratio divides raw tick counts, so it holds only while MetaD counts in nanoseconds as plain
  // does.
  std::printf("records=%d unreachable=%d MetaD=%.2fms ContentD=%.2fms SnapshotD=%.2fms plain_read=%.2fms (%zu bytes) "
              "MetaD/plain_read=%.1fx\n",
              g.records, g.unreachable, ms(stats->MetaD), ms(stats->ContentD), ms(snap), ms(plain), bytes,
              static_cast<double>(stats->MetaD.count()) / static_cast<double>(plain.count()));
  (void)db->Close();
  must(sys::RemoveAll(root), "cleanup");
}

}  // namespace

int main(int argc, char** argv) {
  log::StandardLogger().SetLevel(log::Level::kError);
  std::vector<int> sizes;
  for (int i = 1; i < argc; i++) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};
  // Each size gets its own directory, stores and database, so one run leaves no records for the
  // next.
  for (int n : sizes) run(n);
  return 0;
}
