/*
 * Checks the variant probe against small cpuinfo files written to a temporary directory and
 * against made-up machine names, so most cases don't depend on the host. The machine-name callback
 * is also used as a tripwire: NoMachineCall fails the test if the fallback runs when it must not.
 * The last tests touch the real kernel, and the one for CPUVariant captures the process-wide
 * logger to count messages.
 */
#include "platforms/cpuinfo.h"

#include "log/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace hullbay::platforms::detail {
namespace {

class CPUInfoTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/hullbay-cpuinfo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The counter gives each call its own file, so one test can hold several. The temporary stream
  // closes at the end of its statement, so the content is written out before the path is returned.
  std::string Write(const std::string& content) {
    std::string path = dir_ + "/cpuinfo" + std::to_string(n_++);
    std::ofstream(path) << content;
    return path;
  }

  std::string dir_;
  int n_ = 0;
};

// The name is captured by value because the returned function outlives the parameter.
std::function<Result<std::string>()> Machine(std::string name) {
  return [name] { return Result<std::string>(name); };
}

// ADD_FAILURE doesn't stop the test, so a usable value is still returned to GetCPUVariant.
Result<std::string> NoMachineCall() {
  ADD_FAILURE() << "machine name asked for although cpuinfo answered";
  return std::string("aarch64");
}

TEST_F(CPUInfoTest, FromCPUInfo) {
  struct Case {
    std::string value, want;
  };
  // Mixed-case values exercise the lowering before the table lookup, and "9" shows that an
  // unlisted value is no error.
  const Case cases[] = {{"8", "v8"},     {"AArch64", "v8"}, {"7", "v7"},   {"7M", "v7"},  {"?(12)", "v7"},
                        {"?(17)", "v7"}, {"6TEJ", "v6"},    {"5te", "v5"}, {"4t", "v4"},  {"3", "v3"},
                        {"9", "unknown"}};
  for (const auto& c : cases) {
    // The neighbouring lines must be skipped, including "CPU variant", which shares a prefix with
    // the wanted key.
    std::string path = Write("processor\t: 0\nBogoMIPS\t: 50.00\nCPU architecture: " + c.value + "\nCPU variant\t: 0x3\n");
    auto v = GetCPUVariant(path, NoMachineCall);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(*v, c.want) << c.value;
  }
}

TEST_F(CPUInfoTest, GetCPUInfo) {
  // The second line wins over the third, so the answer is "7" and not "8". It also has odd case,
  // blanks around the key and a second colon.
  std::string path = Write("a: 1\n  cpu ARCHITECTURE  :  7 : extra\ncpu architecture: 8\n");
  EXPECT_EQ(GetCPUInfo(path, "Cpu architecture").value(), "7");

  auto missing = GetCPUInfo(Write("model name: x\n"), "Cpu architecture");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "getCPUInfo for pattern Cpu architecture: not found");
  EXPECT_TRUE(faultset::IsNotFound(missing.error()));

  // An absent file must not look like an absent key, or GetCPUVariant would take the fallback and
  // hide the open error.
  auto nofile = GetCPUInfo(dir_ + "/absent", "x");
  ASSERT_FALSE(nofile.has_value());
  EXPECT_FALSE(faultset::IsNotFound(nofile.error()));
}

TEST_F(CPUInfoTest, FallsBackToMachineName) {
  std::string path = Write("processor: 0\n");
  EXPECT_EQ(GetCPUVariant(path, Machine("aarch64")).value(), "v8");
  EXPECT_EQ(GetCPUVariant(path, Machine("armv7l")).value(), "v7");
  EXPECT_EQ(GetCPUVariant(path, Machine("armv6l")).value(), "v6");
  // Unlike x86_64 below, a name that starts with "armv" is accepted whatever follows, so this
  // succeeds with "unknown".
  EXPECT_EQ(GetCPUVariant(path, Machine("armvXl")).value(), "unknown");

  auto x86 = GetCPUVariant(path, Machine("X86_64"));
  ASSERT_FALSE(x86.has_value());
  EXPECT_EQ(x86.error().Text(),
            "failure getting CPU variant from machine architecture: getCPUVariantFromArch invalid arch: x86_64, "
            "invalid argument");
  // %v flattens: the kind does not survive.
  EXPECT_FALSE(faultset::IsInvalidArgument(x86.error()));

  auto bad_machine = GetCPUVariant(path, [] { return Result<std::string>(Fail(Error::New("boom"))); });
  ASSERT_FALSE(bad_machine.has_value());
  EXPECT_EQ(bad_machine.error().Text(), "failure getting machine architecture: boom");

  // The open failure is reported directly, and NoMachineCall proves that the machine name isn't
  // consulted.
  auto nofile = GetCPUVariant(dir_ + "/absent", NoMachineCall);
  ASSERT_FALSE(nofile.has_value());
  EXPECT_EQ(nofile.error().Text(), "failure getting CPU variant: open " + dir_ + "/absent: no such file or directory");
}

TEST(CPUVariantFromArch, Table) {
  EXPECT_EQ(GetCPUVariantFromArch("AARCH64").value(), "8");
  EXPECT_EQ(GetCPUVariantFromArch("armv8b").value(), "8");
  EXPECT_EQ(GetCPUVariantFromArch("armv5tel").value(), "5");
  EXPECT_EQ(GetCPUVariantFromArch("armv3").value(), "3");
  // Four characters leave no room for a digit. Called directly, the function keeps the
  // invalid-argument kind that GetCPUVariant drops.
  auto short_name = GetCPUVariantFromArch("armv");
  ASSERT_FALSE(short_name.has_value());
  EXPECT_EQ(short_name.error().Text(), "getCPUVariantFromArch invalid arch: armv, invalid argument");
  EXPECT_TRUE(faultset::IsInvalidArgument(short_name.error()));
}

#if defined(__x86_64__)
TEST(CPUVariant, FailureIsLoggedOnceAndLeavesItEmpty) {
  // x86-64 kernels write no CPU architecture line and the machine name is no
  // arm name, so the probe fails here; the default platform never runs it.
  auto sink = std::make_shared<log::StringSink>();
  // The sink has to be in place before the first CPUVariant call in the process, since later calls
  // log nothing. The logger is shared, so its output and format are set again below.
  log::StandardLogger().SetOutput(sink);
  log::StandardLogger().SetFormat(log::Format::kJSON);
  EXPECT_EQ(CPUVariant(), "");
  EXPECT_EQ(CPUVariant(), "");
  log::StandardLogger().SetOutput(log::FdSink(2));
  log::StandardLogger().SetFormat(log::Format::kText);
  std::string out = sink->Contents();
  EXPECT_NE(out.find("\"level\":\"error\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"msg\":\"Error getCPUVariant for OS linux: failure getting CPU variant from machine "
                     "architecture: getCPUVariantFromArch invalid arch: x86_64, invalid argument\""),
            std::string::npos)
      << out;
  // One newline means one log entry, although CPUVariant was called twice.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}
#endif

// The name depends on the machine running the test, so nothing beyond its presence is checked.
TEST(CPUVariantFromArch, MachineNameOfThisHost) {
  auto m = GetMachineArch();
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->empty());
}

}  // namespace
}  // namespace hullbay::platforms::detail
