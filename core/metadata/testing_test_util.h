// Helpers of the metadata tests: a fresh meta.db in a temporary directory,
// opened, wrapped in a DB and initialised, and a context in a namespace.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "core/metadata/db.h"
#include "keeldb/keeldb.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::metadata::testing {

// The free functions turn files and bytes into strings a test can compare, and the fixture opens
// the database before a test and closes it afterwards. A test may call CloseDB and then Open to
// reopen the same file, since the path stays fixed for the fixture's life.
inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Hex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up do not give a negative index; the bytes 0x0A 0xFF become
  // "0A FF".
  for (unsigned char c : b) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { CloseDB(); }

  void Open(std::vector<DBOpt> opts = {}, bool init = true, bool no_sync = true) {
    keeldb::Options o;
    o.NoSync = no_sync;
    auto f = keeldb::Open(Path(), 0644, &o);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    keel_ = NewKeelTransactor(std::move(*f));
    db_ = NewDB(keel_, nullptr, {}, std::move(opts));
    if (init) {
      auto r = db_->Init(Context());
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    }
  }
  void CloseDB() {
    // The check allows for an Open that failed early, and for a test that already closed the
    // database.
    if (db_) (void)db_->Close();
    db_.reset();
    keel_.reset();
  }
  std::string Path() const { return dir_.File("meta.db"); }
  Context NS(const std::string& ns = "test") const { return namespaces::WithNamespace(Context(), ns); }

  // Declared first and so destroyed last, after the database handles below.
  testutil::TempDir dir_{"metadata"};
  std::shared_ptr<KeelTransactor> keel_;
  std::shared_ptr<DB> db_;
};

}  // namespace hullbay::metadata::testing
