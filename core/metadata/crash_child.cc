// Test helper of crash_test.cc: creates containers with synced commits in
// the meta.db named by argv[1] until killed, writing each id to stdout once
// its Create has returned.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/metadata/containers.h"
#include "core/metadata/db.h"
#include "keeldb/keeldb.h"
#include "pkg/namespaces/namespaces.h"

using namespace hullbay;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // The options the metadata plug-in opens meta.db with (synced commits).
  keeldb::Options o;
  o.NoFreelistSync = true;
  o.NoStatistics = true;
  auto f = keeldb::Open(argv[1], 0644, &o);
  if (!f) return 3;
  auto db = metadata::NewDB(metadata::NewKeelTransactor(std::move(*f)), nullptr, {});
  if (!db->Init(Context())) return 4;
  auto store = metadata::NewContainerStore(db);
  Context ctx = namespaces::WithNamespace(Context(), "crash");
  for (int i = 0;; i++) {
    containers::Container c;
    char id[32];
    std::snprintf(id, sizeof id, "c%06d", i);
    c.ID = id;
    c.Runtime.Name = "io.hullbay.runc.v2";
    c.Spec = anykind::Any{"hullbay.test.Spec", std::string(200, 's')};
    c.Labels = {{"n", std::to_string(i)}};
    if (!store->Create(ctx, c)) return 5;
    std::string line = c.ID + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 6;
  }
}
