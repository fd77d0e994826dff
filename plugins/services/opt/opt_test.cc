#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "plugin/registry.h"

namespace hullbay::opt {
namespace {

namespace fs = std::filesystem;

// Sets the "path" field of the plug-in's configuration record.
class SetPath : public plugin::ConfigFields {
 public:
  explicit SetPath(std::string v) : value_(std::move(v)) {}
  void String(std::string_view key, std::string* v, plugin::FieldOpts) override {
    if (key == "path") *v = value_;
  }
  void Int(std::string_view, int64_t*, plugin::FieldOpts) override {}
  void Bool(std::string_view, bool*, plugin::FieldOpts) override {}
  void Float(std::string_view, double*, plugin::FieldOpts) override {}
  void Duration(std::string_view, int64_t*, plugin::FieldOpts) override {}
  void StringList(std::string_view, std::vector<std::string>*, plugin::FieldOpts) override {}
  void StringMap(std::string_view, std::map<std::string, std::string>*, plugin::FieldOpts) override {}
  void Record(std::string_view, plugin::ConfigRecord*, plugin::FieldOpts) override {}
  void RecordMap(std::string_view, std::map<std::string, std::shared_ptr<plugin::ConfigRecord>>*,
                 const RecordFactory&, plugin::FieldOpts) override {}

 private:
  std::string value_;
};

class OptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/hullbay-opt-XXXXXX";
    dir_ = mkdtemp(t);
    old_cwd_ = fs::current_path();
    const char* p = std::getenv("PATH");
    old_path_ = p ? p : "";
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Initialises the plug-in with `path` as its configured directory.
  Result<std::shared_ptr<plugin::Instance>> Init(const std::string& path) {
    plugin::Registry reg;
    plugin::RegisterCatalog(reg, {"io.hullbay.internal.v1.opt"});
    for (const auto& r : reg.Graph(nullptr)) {
      if (r.URI() != "io.hullbay.internal.v1.opt") continue;
      plugin::InitContext ic(Context(), nullptr);
      SetPath set(path);
      r.config->Fields(set);
      ic.config = r.config;
      return r.init_fn(ic);
    }
    return Fail(Error::New("opt plug-in not registered"));
  }
  std::string dir_, old_cwd_, old_path_;
};

// A relative directory is judged where it really is and goes on the search
// path as an absolute one (it used to make the check loop forever).
TEST_F(OptTest, RelativePathIsResolved) {
  fs::current_path(dir_);
  auto r = Init("relopt");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(std::string(std::getenv("PATH")), dir_ + "/relopt/bin:" + old_path_);
}

// A link may not lead the search path into a directory others can write.
TEST_F(OptTest, LinkToWritableDirectoryIsNotTrusted) {
  fs::create_directory(dir_ + "/open");
  ASSERT_EQ(chmod((dir_ + "/open").c_str(), 0777), 0);
  fs::create_directory_symlink(dir_ + "/open", dir_ + "/link");
  auto r = Init(dir_ + "/link");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(std::string(std::getenv("PATH")), old_path_);
}

}  // namespace
}  // namespace hullbay::opt
