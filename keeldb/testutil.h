// Helpers shared by the keeldb tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "keeldb/keeldb.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::keeldb::testing {

using hullbay::testutil::TempDir;

// A File that hands every call to another; a test overrides the calls it
// wants to fail, hold up or watch.
class ForwardingFile : public File {
 public:
  // Takes ownership of the wrapped file, which must not be null: the forwarding calls dereference
  // it unchecked.
  explicit ForwardingFile(std::unique_ptr<File> f) : f_(std::move(f)) {}
  // Hands out the real descriptor, so work done directly on it, such as mapping the file, passes
  // by the overrides of a subclass.
  int Fd() const override { return f_->Fd(); }
  const std::string& Name() const override { return f_->Name(); }
  Result<size_t> ReadAt(void* b, size_t n, int64_t off) override { return f_->ReadAt(b, n, off); }
  Result<void> WriteAt(const void* b, size_t n, int64_t off) override { return f_->WriteAt(b, n, off); }
  Result<void> Fdatasync() override { return f_->Fdatasync(); }
  Result<void> Sync() override { return f_->Sync(); }
  Result<void> Truncate(int64_t size) override { return f_->Truncate(size); }
  Result<FileStat> Stat() override { return f_->Stat(); }
  Result<void> Close() override { return f_->Close(); }

 protected:
  // Lets an override reach the real file, for example to carry out a write after counting it. The
  // reference is good as long as this object lives.
  File& Inner() { return *f_; }

 private:
  std::unique_ptr<File> f_;
};

// Drains the check to its end and keeps the texts, so an empty result means that it reported
// nothing. The transaction must stay open during the call.
inline std::vector<std::string> CheckErrors(Tx& tx, std::vector<CheckOption> opts = {}) {
  std::vector<std::string> out;
  for (const Error& e : tx.Check(std::move(opts)).Drain()) out.push_back(e.Text());
  return out;
}

// Runs the check in a read transaction of its own. The callback returns Ok even when problems were
// found: they reach the caller through the returned list, while the expectation covers a View that
// itself fails.
inline std::vector<std::string> CheckDB(DB& db) {
  std::vector<std::string> out;
  auto r = db.View([&](Tx& tx) -> Result<void> {
    out = CheckErrors(tx);
    return Ok();
  });
  EXPECT_TRUE(r.has_value());
  return out;
}

// All three accept a streamed message, like the assertions they wrap.
#define ASSERT_OK(expr)                                   \
  switch (0)                                              \
  case 0:                                                 \
  default:                                                \
    if (auto&& ok_r_ = (expr); ok_r_.has_value()) {       \
    } else                                                \
      FAIL() << #expr << ": " << ok_r_.error().Text() << " "
// The switch wrapper keeps the inner else from pairing with an if at the place of use. ADD_FAILURE
// carries on where FAIL returns, so this form also works in functions that return a value. The
// expression is evaluated once.
#define EXPECT_OK(expr)                                   \
  switch (0)                                              \
  case 0:                                                 \
  default:                                                \
    if (auto&& ok_r_ = (expr); ok_r_.has_value()) {       \
    } else                                                \
      ADD_FAILURE() << #expr << ": " << ok_r_.error().Text() << " "
// Usable anywhere, also inside functions that return a Result.
#define EXPECT_ERR(expr, sentinel)                                       \
  switch (0)                                                             \
  case 0:                                                                \
  default:                                                               \
    if (auto&& err_r_ = (expr); err_r_.has_value()) {                    \
      ADD_FAILURE() << #expr << " succeeded";                            \
    } else if (!::hullbay::faultset::Is(err_r_.error(), sentinel))       \
      ADD_FAILURE() << #expr << ": " << err_r_.error().Text() << " "

}  // namespace hullbay::keeldb::testing
