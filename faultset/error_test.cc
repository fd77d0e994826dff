/*
 * Checks the promises other code makes of Error values: exact texts, kind tests that search the
 * whole chain, the one kind Resolve settles on, and lookup of payloads and system error numbers.
 * The tests build small chains with Wrap, Join and CollapsedError, then compare what the chain
 * contains with what it resolves to, since the two can differ. Half, Quarter and Check feed one
 * another so that a failure has to pass through HB_TRY and HB_CHECK before ResultTest sees it.
 */
#include "faultset/error.h"

#include <gtest/gtest.h>

namespace hullbay::faultset {
namespace {

TEST(ErrorTest, WrappedSentinelKeepsKindAndText) {
  Error e = Wrap(Wrap(ErrNotFound(), "inner"), "outer");
  EXPECT_EQ(e.Text(), "outer: inner: not found");
  EXPECT_TRUE(IsNotFound(e));
  EXPECT_TRUE(Resolve(e).SameAs(ErrNotFound()));
  EXPECT_TRUE(Is(e, ErrNotFound()));
  EXPECT_FALSE(Is(e, ErrAlreadyExists()));
}

TEST(ErrorTest, WithMessageHasExactTextAndKind) {
  Error e = ErrNotFound().WithMessage("no such thing");
  EXPECT_EQ(e.Text(), "no such thing");
  EXPECT_TRUE(IsNotFound(e));
  EXPECT_TRUE(Is(e, ErrNotFound()));
  EXPECT_TRUE(Resolve(e).SameAs(ErrNotFound()));
}

TEST(ErrorTest, MarkerOnlyTypeHasKind) {
  Error e = Error::New("custom type", Kind::kNotFound);
  EXPECT_TRUE(IsNotFound(e));
  EXPECT_TRUE(Resolve(e).SameAs(ErrNotFound()));
  // New makes a fresh node that merely declares the kind, so the identity test fails, while
  // Resolve still maps the declared kind to the shared sentinel.
  EXPECT_FALSE(Is(e, ErrNotFound()));
}

TEST(ErrorTest, JoinResolvesToFirstKindAndTestsAll) {
  Error e = Join({Error::New("plain"), ErrNotFound(), ErrAlreadyExists()});
  EXPECT_EQ(e.Text(), "plain\nnot found\nalready exists");
  // The plain member declares no kind and is passed over, so the second member decides.
  EXPECT_TRUE(Resolve(e).SameAs(ErrNotFound()));
  EXPECT_TRUE(IsNotFound(e));
  EXPECT_TRUE(IsAlreadyExists(e));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(ErrorTest, PlainAndUnexpectedStatusResolveToUnknown) {
  EXPECT_TRUE(Resolve(Error::New("boom")).SameAs(ErrUnknown()));
  Error s = ErrUnexpectedStatus(404);
  EXPECT_EQ(s.Text(), "unexpected status 404");
  EXPECT_TRUE(Resolve(s).SameAs(ErrUnknown()));
  ASSERT_NE(As<UnexpectedStatus>(Wrap(s, "fetch")), nullptr);
  EXPECT_EQ(As<UnexpectedStatus>(Wrap(s, "fetch"))->status, 404);
  EXPECT_FALSE(Resolve(Error()));
}

TEST(ErrorTest, ContextErrorsResolveToThemselves) {
  EXPECT_TRUE(Resolve(ErrCanceled()).SameAs(ErrCanceled()));
  EXPECT_TRUE(Resolve(Wrap(ErrDeadlineExceeded(), "call")).SameAs(ErrDeadlineExceeded()));
  EXPECT_EQ(ErrCanceled().Text(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded().Text(), "context deadline exceeded");
}

TEST(ErrorTest, OuterDeclaredKindWinsResolution) {
  Error inner = Wrap(ErrNotFound(), "lookup");
  Error outer = Error::New("bad", Kind::kInvalidArgument);
  // Invalid argument is declared on the first member itself, not found one wrap below the second;
  // the first decides, yet the other stays visible to kind tests.
  Error e = Join({outer, inner});
  EXPECT_TRUE(Resolve(e).SameAs(ErrInvalidArgument()));
  EXPECT_TRUE(IsNotFound(e));
}

TEST(ErrorTest, CollapsedHidesExtrasFromText) {
  Error e = CollapsedError(ErrNotFound(), {ErrAlreadyExists()});
  EXPECT_EQ(e.Text(), "not found");
  EXPECT_TRUE(IsNotFound(e));
  EXPECT_TRUE(IsAlreadyExists(e));
}

TEST(ErrorTest, ErrnoAndPathError) {
  Error e = Error::PathError("open", "/x", ENOENT);
  EXPECT_EQ(e.Text(), "open /x: no such file or directory");
  EXPECT_TRUE(IsErrno(Wrap(e, "load"), ENOENT));
  EXPECT_FALSE(IsErrno(e, EEXIST));
  EXPECT_TRUE(e.IsSystemRecord());
  EXPECT_EQ(e.shape(), Error::Shape::kWrap);
  Error l = Error::LinkError("symlink", "/a", "/b", EEXIST);
  EXPECT_EQ(l.Text(), "symlink /a /b: file exists");
  EXPECT_TRUE(l.IsSystemRecord());
  EXPECT_TRUE(IsErrno(l, EEXIST));
  Error s = Error::SyscallError("pidfd_open", ESRCH);
  EXPECT_EQ(s.Text(), "pidfd_open: no such process");
  EXPECT_TRUE(s.IsSystemRecord());
  EXPECT_FALSE(Wrap(Error::Errno(ENOENT), "open /x").IsSystemRecord());
  // Being a record belongs to the node, not the chain: one more Wrap hides it, although IsErrno
  // still finds the number below.
  EXPECT_FALSE(Wrap(e, "load").IsSystemRecord());
}

Result<int> Half(int v) {
  if (v % 2) return Fail(Wrapf(ErrInvalidArgument(), "odd value {}", v));
  return v / 2;
}
Result<int> Quarter(int v) {
  int h = HB_TRY(Half(v));
  return HB_TRY(Half(h));
}
Result<void> Check(int v) {
  // Works on a Result<int> too, because the macro only tests the result and moves its error out;
  // the value is dropped.
  HB_CHECK(Quarter(v));
  return Ok();
}

TEST(ResultTest, PropagationMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  // Half(6) gives 3 and the second Half rejects that, so the text names 3 and not 6.
  EXPECT_EQ(r.error().Text(), "odd value 3: invalid argument");
  EXPECT_TRUE(Check(4));
  EXPECT_TRUE(IsInvalidArgument(Check(2).error()));
}

}  // namespace
}  // namespace hullbay::faultset

namespace hullbay::faultset {
namespace {
TEST(ErrorTest, FormatsAsItsText) {
  EXPECT_EQ(fmt::format("x: {}", Wrap(ErrNotFound(), "y")), "x: y: not found");
}
}  // namespace
}  // namespace hullbay::faultset
