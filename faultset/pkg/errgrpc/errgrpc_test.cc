#include "faultset/pkg/errgrpc/errgrpc.h"
#include "pkg/gofmt/gofmt.h"

#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>

#include "anykind/anykind.h"
#include "faultset/pkg/errgrpc/grpc_status.h"
#include "faultset/pkg/errgrpc/status_proto.h"

namespace hullbay::errgrpc {
namespace {

using namespace hullbay::faultset;

TEST(ErrGrpc, EveryKindSurvivesTheRoundTrip) {
  struct Case {
    const Error& sentinel;
    int32_t code;
    bool (*test)(const Error&);
  };
  const Case cases[] = {
      {ErrInvalidArgument(), kInvalidArgument, IsInvalidArgument},
      {ErrNotFound(), kNotFound, IsNotFound},
      {ErrAlreadyExists(), kAlreadyExists, IsAlreadyExists},
      {ErrPermissionDenied(), kPermissionDenied, IsPermissionDenied},
      {ErrResourceExhausted(), kResourceExhausted, IsResourceExhausted},
      {ErrFailedPrecondition(), kFailedPrecondition, IsFailedPrecondition},
      {ErrConflict(), kFailedPrecondition, IsConflict},
      {ErrNotModified(), kFailedPrecondition, IsNotModified},
      {ErrAborted(), kAborted, IsAborted},
      {ErrOutOfRange(), kOutOfRange, IsOutOfRange},
      {ErrNotImplemented(), kUnimplemented, IsNotImplemented},
      {ErrInternal(), kInternal, IsInternal},
      {ErrUnavailable(), kUnavailable, IsUnavailable},
      {ErrDataLoss(), kDataLoss, IsDataLoss},
      {ErrUnauthorized(), kUnauthenticated, IsUnauthorized},
      {ErrCanceled(), kCanceled, IsCanceled},
      {ErrDeadlineExceeded(), kDeadlineExceeded, IsDeadlineExceeded},
  };
  for (const Case& c : cases) {
    Error wrapped = Wrap(c.sentinel, "failed to frob");
    Error g = ToGRPC(wrapped);
    const Status* s = FromError(g);
    ASSERT_NE(s, nullptr) << c.sentinel.Text();
    EXPECT_EQ(s->code, c.code) << c.sentinel.Text();
    EXPECT_EQ(s->message, "failed to frob: " + c.sentinel.Text());
    // Through the gRPC representation and back.
    Error back = ToNative(FromGrpcStatus(ToGrpcStatus(g)));
    EXPECT_EQ(back.Text(), wrapped.Text());
    EXPECT_TRUE(c.test(back)) << c.sentinel.Text();
    EXPECT_TRUE(Is(back, c.sentinel)) << c.sentinel.Text();
  }
  EXPECT_EQ(FromError(ToGRPC(Error::New("plain")))->code, kUnknown);
}

TEST(ErrGrpc, ToNativeRebasesMessages) {
  Error e = ToNative(StatusError(kNotFound, "not found"));
  EXPECT_TRUE(e.SameAs(ErrNotFound()));

  e = ToNative(StatusError(kNotFound, "thing gone"));
  EXPECT_EQ(e.Text(), "thing gone");
  EXPECT_TRUE(IsNotFound(e));

  e = ToNative(StatusError(kFailedPrecondition, "x: conflict"));
  EXPECT_TRUE(IsConflict(e));
  e = ToNative(StatusError(kFailedPrecondition, "conflict happened"));
  EXPECT_TRUE(IsFailedPrecondition(e));
  EXPECT_FALSE(IsConflict(e));
  e = ToNative(StatusError(kFailedPrecondition, "not modified"));
  EXPECT_TRUE(e.SameAs(ErrNotModified()));

  // A re-worded conflict that no longer ends in ": conflict" comes back as
  // failed precondition.
  e = ToNative(ToGRPC(ErrConflict().WithMessage("busy")));
  EXPECT_TRUE(IsFailedPrecondition(e));
  EXPECT_FALSE(IsConflict(e));

  e = ToNative(StatusError(kDeadlineExceeded, "context deadline exceeded"));
  EXPECT_TRUE(e.SameAs(ErrDeadlineExceeded()));
  e = ToNative(StatusError(kDeadlineExceeded, "too slow"));
  EXPECT_EQ(e.Text(), "too slow: context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(e));

  e = ToNative(Error::New("plain"));
  EXPECT_EQ(e.Text(), "plain");
  EXPECT_EQ(ResolveKind(e), Kind::kUnknown);
}

TEST(ErrGrpc, UnexpectedStatus) {
  Error e = ToNative(StatusError(kUnknown, "fetch failed: unexpected status 404"));
  EXPECT_EQ(e.Text(), "fetch failed: unexpected status 404");
  EXPECT_EQ(ResolveKind(e), Kind::kUnknown);
  const UnexpectedStatus* u = As<UnexpectedStatus>(e);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->status, 404);
  for (const char* msg : {"fetch failed: unexpected status 199", "fetch failed: unexpected status 600",
                          "fetch failed: unexpected status 404 now", "unexpected status 404"}) {
    e = ToNative(StatusError(kUnknown, msg));
    EXPECT_EQ(e.Text(), msg);
    EXPECT_EQ(As<UnexpectedStatus>(e), nullptr) << msg;
    EXPECT_EQ(ResolveKind(e), Kind::kUnknown);
  }
}

TEST(ErrGrpc, StatusErrorsPassThrough) {
  Error s = StatusError(kAborted, "x");
  Error w = Wrap(s, "outer");
  EXPECT_TRUE(ToGRPC(w).SameAs(w));
  // A wrapping error's whole text is the message on the way back.
  Error back = ToNative(w);
  EXPECT_TRUE(IsAborted(back));
  EXPECT_EQ(back.Text(), w.Text());
}

TEST(ErrGrpc, JoinedErrorsTravelAsDetails) {
  Error j = Join({ErrNotFound(), ErrInvalidArgument()});
  Error g = ToGRPC(j);
  const Status* s = FromError(g);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, kNotFound);
  EXPECT_EQ(s->message, "not found\ninvalid argument");
  ASSERT_EQ(s->details.size(), 1u);
  EXPECT_EQ(s->details[0].type_url, "type.googleapis.com/google.rpc.Status");
  auto nested = UnmarshalStatus(s->details[0].value);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->code, kInvalidArgument);
  EXPECT_EQ(nested->message, "invalid argument");

  Error back = ToNative(FromGrpcStatus(ToGrpcStatus(g)));
  ASSERT_EQ(back.shape(), Error::Shape::kJoin);
  ASSERT_EQ(back.Causes().size(), 2u);
  EXPECT_TRUE(IsNotFound(back.Causes()[0]));
  EXPECT_EQ(back.Causes()[0].Text(), "not found\ninvalid argument");
  EXPECT_TRUE(back.Causes()[1].SameAs(ErrInvalidArgument()));

  // A plain wrap chain carries no details.
  EXPECT_TRUE(FromError(ToGRPC(Wrap(Wrap(ErrNotFound(), "a"), "b")))->details.empty());
}

TEST(ErrGrpc, UndecodableDetailsBecomeErrors) {
  Status s{kInternal, "boom", {{"type.googleapis.com/no.such.Type", "x"}}};
  Error back = ToNative(StatusError(s));
  ASSERT_EQ(back.Causes().size(), 2u);
  EXPECT_NE(back.Causes()[1].Text().find("no.such.Type"), std::string::npos);

  google::protobuf::Any inner;
  inner.set_type_url("no.such.Record");
  Status s2{kInternal, "boom", {{"type.googleapis.com/google.protobuf.Any", inner.SerializeAsString()}}};
  back = ToNative(StatusError(s2));
  ASSERT_EQ(back.Causes().size(), 2u);
  EXPECT_EQ(back.Causes()[1].Text().rfind("error of type \"no.such.Record\" with failure to unmarshal: ", 0), 0u);
}

TEST(ErrGrpc, ToGRPCf) {
  Error g = ToGRPCf(ErrNotFound(), "image {}", "busybox");
  EXPECT_EQ(FromError(g)->code, kNotFound);
  EXPECT_EQ(FromError(g)->message, "image busybox: not found");
}

// A status message is a proto3 string: texts holding bytes that are not UTF-8
// (a path from outside) must leave as valid UTF-8, with U+FFFD in their place,
// in the message and in nested statuses alike.
TEST(ErrGrpc, InvalidUTF8BecomesReplacementCharacters) {
  const std::string bad = "open /x\xff\xc3: not found";
  const std::string good = "open /x\xEF\xBF\xBD\xEF\xBF\xBD: not found";
  Error e = Wrap(ErrNotFound(), "open /x\xff\xc3");
  ASSERT_EQ(e.Text(), bad);

  auto wire = UnmarshalStatus(MarshalStatus(*FromError(ToGRPC(e))));
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->message, good);
  EXPECT_EQ(ToGrpcStatus(e).error_message(), good);
  EXPECT_EQ(ToGrpcStatus(ToGRPC(e)).error_message(), good);

  Error joined = Join({ErrInvalidArgument(), Error::New(bad)});
  auto st = UnmarshalStatus(MarshalStatus(*FromError(ToGRPC(joined))));
  ASSERT_TRUE(st);
  ASSERT_EQ(st->details.size(), 1u);
  auto nested = UnmarshalStatus(st->details[0].value);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->message, good);
  // Valid texts pass unchanged.
  EXPECT_EQ(ToGrpcStatus(Wrap(ErrNotFound(), "caf\xc3\xa9")).error_message(), "caf\xc3\xa9: not found");
}

// A text that repeats huge input (a 1 MiB name) leaves short enough for a
// status, on either wire, and keeps its kind and its ending.
TEST(ErrGrpc, HugeQuotedInputIsCutOnTheWire) {
  Error e = Wrapf(ErrNotFound(), "image {}", gofmt::Quote(std::string(1 << 20, 'n')));
  for (const std::string& msg :
       {ToGrpcStatus(ToGRPC(e)).error_message(), UnmarshalStatus(MarshalStatus(*FromError(ToGRPC(e))))->message}) {
    EXPECT_LT(msg.size(), 400u);
    EXPECT_TRUE(msg.starts_with("image \"nnnn")) << msg;
    EXPECT_TRUE(msg.ends_with(" more bytes)\": not found")) << msg;
  }
  EXPECT_EQ(ToGrpcStatus(ToGRPC(e)).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST(ErrGrpc, StatusErrorText) {
  EXPECT_EQ(StatusError(kNotFound, "gone").Text(), "rpc error: code = NotFound desc = gone");
  EXPECT_FALSE(StatusError(kOK, "fine"));
}

// A google.rpc.Status nested `levels` deep in the details of the one
// above it, the innermost with `message`; built back to front, so that
// its cost is its size.
std::string NestedStatusBytes(size_t levels, const std::string& message) {
  auto varint = [](std::string* out, uint64_t v) {
    for (; v >= 0x80; v >>= 7) out->push_back(static_cast<char>(v | 0x80));
    out->push_back(static_cast<char>(v));
  };
  google::rpc::Status innermost;
  innermost.set_code(kInternal);
  innermost.set_message(message);
  std::string inner = innermost.SerializeAsString();
  std::string reversed(inner.rbegin(), inner.rend());
  size_t len = inner.size();
  const std::string url = "type.googleapis.com/google.rpc.Status";
  for (size_t i = 0; i < levels; i++) {
    std::string any;  // the Any's fields before its value
    any.push_back(0x0a);
    varint(&any, url.size());
    any += url;
    any.push_back(0x12);
    varint(&any, len);
    len += any.size();
    std::string detail;  // the Status's code, and its details field before the Any
    detail.push_back(0x08);
    varint(&detail, kInternal);
    detail.push_back(0x1a);
    varint(&detail, len);
    len += detail.size();
    reversed.append(any.rbegin(), any.rend());
    reversed.append(detail.rbegin(), detail.rend());
  }
  return std::string(reversed.rbegin(), reversed.rend());
}

// A peer chooses how deep statuses nest in the details; decoding follows
// them only so far, however deep they go (this one fills most of a
// message of the default 4 MiB limit).
TEST(ErrGrpc, NestedStatusDetailsAreDecodedToABoundedDepth) {
  struct Case {
    size_t levels;
    bool whole;  // every level decoded, down to the innermost message
  };
  for (const Case& c : std::vector<Case>{{3, true}, {32, true}, {33, false}, {90000, false}}) {
    SCOPED_TRACE(c.levels);
    google::rpc::Status outer;
    ASSERT_TRUE(outer.ParseFromString(NestedStatusBytes(c.levels, "innermost")));
    ASSERT_EQ(outer.details_size(), 1);
    Error back = ToNative(StatusError(FromProto(outer)));
    size_t depth = 0;
    while (back.shape() == Error::Shape::kJoin && back.Causes().size() == 2) {
      back = back.Causes()[1];
      depth++;
    }
    if (c.whole) {
      EXPECT_EQ(depth, c.levels);
      EXPECT_EQ(back.Text(), "innermost");
    } else {
      EXPECT_EQ(depth, 33u);  // 32 levels decoded, the next one stands for the rest
      EXPECT_EQ(back.Text(), "status details nested deeper than 32 levels");
    }
  }
}

}  // namespace
}  // namespace hullbay::errgrpc
