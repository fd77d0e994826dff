/*
 * Runs a writer thread against a reader on the test's thread to check that data arrives whole
 * before the closing error, and that closing the reader frees a writer.
 */
#include "pkg/ioutil/pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace hullbay::ioutil {
namespace {

TEST(Pipe, DataThenErrorAfterIt) {
  auto [r, w] = Pipe();
  std::thread t([w = w] {
    std::string big(100000, 'p');
    auto res = w->WriteString(big);
    EXPECT_EQ(res.n, big.size());
    w->CloseWithError(Error::New("writer failed"));
  });
  std::string got;
  char buf[777];
  Error end;
  for (;;) {
    IoResult res = r->Read(buf);
    // Append before looking at the error, as a reader may return both; 100000 bytes take 129
    // reads, the last of 544.
    got.append(buf, res.n);
    if (res.err) {
      end = res.err;
      break;
    }
  }
  t.join();
  EXPECT_EQ(got, std::string(100000, 'p'));
  EXPECT_EQ(end.Text(), "writer failed");
}

TEST(Pipe, CleanEndAndClosedReader) {
  auto [r, w] = Pipe();
  std::thread t([w = w] {
    w->WriteString("abc");
    w->Close();
  });
  auto all = ReadAll(*r);
  t.join();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, "abc");

  auto [r2, w2] = Pipe();
  std::thread t2([w2 = w2] {
    // blocks until the reader goes away
    auto res = w2->WriteString("never read");
    EXPECT_TRUE(faultset::Is(res.err, ErrClosedPipe()));
  });
  // Only a hint to the scheduler: Write fails the same way whether the close comes before or
  // during it.
  std::this_thread::yield();
  r2->Close();
  t2.join();
}

}  // namespace
}  // namespace hullbay::ioutil
