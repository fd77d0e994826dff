// Reopens a content store and a meta.db written by another process and
// opens the view's writer on "layer-x" in namespace "default"; prints what
// it resumed: "<offset> <backend ref> <expireat unix nanos>".
#include <cstdio>

#include "core/content/content.h"
#include "core/metadata/buckets.h"
#include "core/metadata/db.h"
#include "core/metadata/keelutil/keelutil.h"
#include "keeldb/keeldb.h"
#include "pkg/namespaces/namespaces.h"
#include "plugins/content/local/store.h"

using namespace hullbay;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto cs = local::NewStore(argv[1]);
  auto f = keeldb::Open(argv[2], 0644, nullptr);
  if (!cs || !f) return 3;
  auto db = metadata::NewDB(metadata::NewKeelTransactor(std::move(*f)), std::shared_ptr<content::Store>(std::move(*cs)), {});
  if (!db->Init(Context())) return 4;
  Context ctx = namespaces::WithNamespace(Context(), "default");
  auto w = db->ContentStore()->Writer(ctx, {content::WithRef("layer-x")});
  if (!w) {
    std::fprintf(stderr, "%s\n", w.error().Text().c_str());
    return 5;
  }
  auto st = (*w)->Status();
  if (!st) return 6;
  std::string ref;
  int64_t expireat = 0;
  (void)db->View([&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* b = metadata::getIngestBucket(tx, "default", "layer-x");
    if (b == nullptr) return Ok();
    if (auto v = b->Get("ref")) ref = std::string(*v);
    if (auto v = b->Get("expireat")) {
      if (auto t = keelutil::DecodeTime(*v)) expireat = t->UnixNano();
    }
    return Ok();
  });
  std::printf("%lld %s %lld\n", static_cast<long long>(st->Offset), ref.c_str(), static_cast<long long>(expireat));
  (void)(*w)->Close();
  (void)db->Close();
  return 0;
}
