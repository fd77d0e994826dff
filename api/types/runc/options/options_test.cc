#include "api/types/runc/options/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace hullbay::runc::v1 {
namespace {

class OptionsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/options-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(OptionsFile, WriteAndRead) {
  Options o;
  EXPECT_EQ(MarshalOptionsJSON(o).value(), "{}");
  o.set_systemd_cgroup(true);
  EXPECT_EQ(MarshalOptionsJSON(o).value(), R"({"systemd_cgroup":true})");
  o.set_binary_name("runc");
  o.set_io_uid(1000);
  o.set_task_api_address("deprecated");
  o.set_task_api_version(3);
  ASSERT_TRUE(WriteOptionsFile(dir_, o));
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/options.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ReadOptionsFile(dir_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SerializeAsString(), o.SerializeAsString());
  EXPECT_EQ(back->task_api_version(), 3u);

  auto missing = ReadOptionsFile(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(faultset::IsErrno(missing.error(), ENOENT));
}

}  // namespace
}  // namespace hullbay::runc::v1
