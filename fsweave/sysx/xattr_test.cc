/*
 * Checks attribute reads around the 128-byte first buffer, where a read changes from one call to a
 * retry with a larger buffer. Name lists and values are set with the plain system calls and read
 * back, at the boundary and beyond it; missing attributes and files must give their error numbers.
 */
#include "fsweave/sysx/xattr.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"

namespace hullbay::fsweave::sysx {
namespace {

// Files under /tmp may sit on a file system without user attributes; the
// test then has nothing to check.
bool UserXattrs(const std::string& path) {
  // The probe attribute is removed again because the test compares the complete list of names.
  return ::lsetxattr(path.c_str(), "user.probe", "1", 1, 0) == 0 && ::lremovexattr(path.c_str(), "user.probe") == 0;
}

TEST(Xattr, ListAndGetOfAnyLength) {
  testutil::TempDir dir;
  std::string f = dir.File("f");
  int fd = ::open(f.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  if (!UserXattrs(f)) GTEST_SKIP() << "no user attributes here";

  // Names filling exactly the first buffer (128 bytes with their NULs), and
  // then more.
  std::vector<std::string> want;
  size_t total = 0;
  // Eight names of 16 bytes with their NUL make exactly 128.
  for (int i = 0; total < 128; ++i) {
    std::string name = "user." + std::string(10, static_cast<char>('a' + i));  // 15 + NUL
    if (total + name.size() + 1 > 128) name = "user." + std::string(128 - total - 1 - 5, 'z');
    ASSERT_EQ(::lsetxattr(f.c_str(), name.c_str(), "v", 1, 0), 0) << name;
    want.push_back(name);
    total += name.size() + 1;
  }
  ASSERT_EQ(total, 128u);
  auto names = LListxattrAll(f);
  ASSERT_TRUE(names.has_value()) << names.error().Text();
  // The kernel's order need not be the order of creation, so both sides are sorted.
  std::sort(names->begin(), names->end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*names, want);
  // Ten more bytes make 138, so this listing no longer fits the first buffer.
  ASSERT_EQ(::lsetxattr(f.c_str(), "user.more", "v", 1, 0), 0);
  want.push_back("user.more");
  names = LListxattrAll(f);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->size(), want.size());

  for (size_t len : {0u, 1u, 127u, 128u, 129u, 2000u}) {
    std::string value(len, 'x');
    // A NUL as the last byte shows that values are not trimmed the way name lists are.
    if (len > 0) value[len - 1] = '\0';
    ASSERT_EQ(::lsetxattr(f.c_str(), "user.val", value.data(), value.size(), 0), 0) << len << ": " << std::strerror(errno);
    auto got = LGetxattrAll(f, "user.val");
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, value) << len;
  }
  auto missing = LGetxattrAll(f, "user.nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(faultset::IsErrno(missing.error(), ENODATA));
  auto nofile = LListxattrAll(dir.File("nope"));
  ASSERT_FALSE(nofile.has_value());
  EXPECT_TRUE(faultset::IsErrno(nofile.error(), ENOENT));
}

}  // namespace
}  // namespace hullbay::fsweave::sysx
