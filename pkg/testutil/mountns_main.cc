// main() for test binaries that mount: the whole binary runs in a mount
// namespace of its own, with every mount private, so nothing a test mounts
// (or fails to unmount) is seen by the host or by other tests. It must run
// before any thread starts: unshare(CLONE_NEWNS) affects only the calling
// thread's later children otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "unshare(CLONE_NEWNS): %s\n", std::strerror(errno));
    return 1;
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "make / private: %s\n", std::strerror(errno));
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
