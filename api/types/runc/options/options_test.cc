/*
 * Checks the options JSON code in two ways. One test writes an options message into a temporary
 * bundle directory, reads it back and compares mode and content. The other walks the schema by
 * reflection and holds the hand-written encoder to the output of the native one. Because the
 * fields come from the descriptor, a field added to the schema joins that comparison without an
 * edit here.
 */
#include "api/types/runc/options/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "api/types/nativejson.h"

namespace hullbay::runc::v1 {
namespace {

class OptionsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array,
    // and dir_ takes its value only after the call has succeeded.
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
  // The deprecated fields still travel through the options file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  o.set_task_api_address("deprecated");
  o.set_task_api_version(3);
#pragma GCC diagnostic pop
  ASSERT_TRUE(WriteOptionsFile(dir_, o));
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/options.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ReadOptionsFile(dir_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SerializeAsString(), o.SerializeAsString());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_EQ(back->task_api_version(), 3u);
#pragma GCC diagnostic pop

  auto missing = ReadOptionsFile(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(faultset::IsErrno(missing.error(), ENOENT));
}

// The hand-written encoder writes what the native JSON encoder writes,
// for every field of the schema: each set alone and all together, strings
// that need escaping, and bytes that are not UTF-8.
TEST(OptionsJSON, SameAsTheNativeEncoder) {
  namespace pb = google::protobuf;
  const pb::Descriptor* d = Options::descriptor();
  const pb::Reflection* r = Options::GetReflection();
  auto set = [&](Options* o, const pb::FieldDescriptor* f, const std::string& text) {
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(o, f, true); break;
      case pb::FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(o, f, 4294967295u); break;
      case pb::FieldDescriptor::CPPTYPE_STRING: r->SetString(o, f, text); break;
      // A field of another type fails here instead of staying unset: both encoders could leave out
      // a default value, and the outputs would agree without having tested it.
      default: ADD_FAILURE() << "a field type the encoder does not write: " << f->full_name();
    }
  };
  std::vector<Options> cases(1);  // all zero: "{}"
  for (const std::string& text : {std::string("/run/hullbay/runc"), std::string("q\"uo\\te\n\t\x01 ü 🐳"),
                                  std::string("bad \xff\xfe utf-8")}) {
    Options all;
    for (int i = 0; i < d->field_count(); ++i) {
      Options one;
      set(&one, d->field(i), text);
      set(&all, d->field(i), text);
      // With n fields, each text adds n + 1 messages, so the three texts and the empty message
      // give 3(n + 1) + 1 cases.
      cases.push_back(one);
    }
    cases.push_back(all);
  }
  for (const auto& o : cases) {
    auto ours = MarshalOptionsJSON(o);
    auto native = types::MarshalNativeJSON(o);
    ASSERT_TRUE(ours && native) << o.ShortDebugString();
    EXPECT_EQ(*ours, *native) << o.ShortDebugString();
  }
}

}  // namespace
}  // namespace hullbay::runc::v1
