// Test support: a content store and an image store as the daemon has them
// (the local store under the metadata database) in a temporary root.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/content/content.h"
#include "core/images/images.h"
#include "core/metadata/db.h"
#include "core/metadata/images.h"
#include "keeldb/db.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "plugins/content/local/store.h"

namespace hullbay::images::archive::testing {

class Stores {
 public:
  Stores() {
    auto cs = local::NewStore(dir_.File("content"));
    if (!cs) {
      ADD_FAILURE() << cs.error().Text();
      return;
    }
    backend_ = std::shared_ptr<local::Store>(std::move(*cs));
    keeldb::Options o;
    o.NoSync = true;
    auto f = keeldb::Open(dir_.File("meta.db"), 0644, &o);
    if (!f) {
      ADD_FAILURE() << f.error().Text();
      return;
    }
    db_ = metadata::NewDB(metadata::NewKeelTransactor(std::move(*f)), backend_, {});
    if (auto r = db_->Init(Context()); !r) ADD_FAILURE() << r.error().Text();
    content_ = db_->ContentStore();
    images_ = metadata::NewImageStore(db_);
  }
  ~Stores() {
    images_.reset();
    content_.reset();
    if (db_) (void)db_->Close();
  }
  Stores(const Stores&) = delete;
  Stores& operator=(const Stores&) = delete;

  // The context of every call: the namespace the stores keep records in.
  Context Ctx() const { return namespaces::WithNamespace(Context(), "archive-test"); }
  content::Store& Content() { return *content_; }
  images::Store& Images() { return *images_; }
  const std::string& Root() const { return dir_.path(); }

 private:
  testutil::TempDir dir_{"hullbay-archive"};
  std::shared_ptr<local::Store> backend_;
  std::shared_ptr<metadata::DB> db_;
  std::shared_ptr<content::Store> content_;
  std::unique_ptr<images::Store> images_;
};

}  // namespace hullbay::images::archive::testing
