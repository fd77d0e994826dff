/*
 * Exercises the registry and conversions with generated protobuf messages and small JSON records,
 * checking URLs, bytes, error texts and error kinds. The registry outlives each test, so tests
 * that need a record register it again under the same path, which is accepted, and do not depend
 * on running order.
 */
#include "anykind/anykind.h"

#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>

#include "anykind/json.h"
#include "google/rpc/status.pb.h"

namespace hullbay::anykind {
namespace {

struct Spec {
  std::string version;
  int count = 0;
};
// ordered_json keeps the keys in the order written here, which the exact text compared in Records
// depends on.
void to_json(nlohmann::ordered_json& j, const Spec& s) { j = {{"ociVersion", s.version}, {"count", s.count}}; }
// Missing keys fall back to defaults, so an incomplete object still decodes.
void from_json(const nlohmann::json& j, Spec& s) {
  s.version = j.value("ociVersion", "");
  s.count = j.value("count", 0);
}
struct Other {
  int x = 0;
};
void to_json(nlohmann::ordered_json& j, const Other& o) { j = {{"x", o.x}}; }
void from_json(const nlohmann::json& j, Other& o) { o.x = j.value("x", 0); }
// Must stay without a registration: Records uses it to provoke the not-found error.
struct Unregistered {};

TEST(AnyKind, ProtobufMessagesUseBareFullNames) {
  google::rpc::Status st;
  st.set_code(5);
  EXPECT_EQ(TypeURL(st), "google.rpc.Status");
  auto a = MarshalAny(st);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type_url, "google.rpc.Status");
  EXPECT_TRUE(Is(&*a, st));
  // The cast picks one of the two pointer overloads of Is; a bare nullptr would be ambiguous.
  EXPECT_FALSE(Is(static_cast<const Any*>(nullptr), st));

  google::rpc::Status back;
  ASSERT_TRUE(UnmarshalTo(*a, &back));
  EXPECT_EQ(back.code(), 5);

  auto obj = UnmarshalAny(*a);
  ASSERT_TRUE(obj);
  ASSERT_NE(obj->message(), nullptr);
  EXPECT_EQ(obj->message()->GetDescriptor()->full_name(), "google.rpc.Status");
}

TEST(AnyKind, PrefixedURLDecodesButDoesNotMatchATarget) {
  google::rpc::Status st;
  st.set_code(3);
  Any a{"type.googleapis.com/google.rpc.Status", st.SerializeAsString()};
  // Creating a new object looks only at the name after the slash, whereas filling an existing one
  // compares the whole URL.
  auto obj = UnmarshalAny(a);
  ASSERT_TRUE(obj);
  google::rpc::Status out;
  auto r = UnmarshalTo(a, &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "can't unmarshal type \"type.googleapis.com/google.rpc.Status\" to output \"google.rpc.Status\"");
}

TEST(AnyKind, AlreadyAnyIsReturnedUnchanged) {
  google::protobuf::Any p;
  p.set_type_url("x.Y");
  p.set_value("raw");
  auto a = MarshalAny(p);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Any{"x.Y", "raw"}));
}

TEST(AnyKind, Records) {
  RegisterJSON<Spec>({"types.hullbay.io", "opencontainers/runtime-spec", "1", "Spec"});
  // Cleaning collapses "//", drops "." and lets ".." cancel "x", so "runtime-spec//1/./x/.."
  // becomes "runtime-spec/1" and the path equals the first one.
  RegisterJSON<Spec>({"types.hullbay.io/opencontainers", "runtime-spec//1/./x/..", "Spec"});  // same path
  RegisterJSON<Other>({"types.hullbay.io", "Other"});
  EXPECT_EQ(*TypeURL<Spec>(), "types.hullbay.io/opencontainers/runtime-spec/1/Spec");

  auto a = MarshalAny(Spec{"1.1.0", 2});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value, R"({"ociVersion":"1.1.0","count":2})");
  auto obj = UnmarshalAny(*a);
  ASSERT_TRUE(obj);
  ASSERT_NE(obj->Get<Spec>(), nullptr);
  EXPECT_EQ(obj->Get<Spec>()->version, "1.1.0");

  Other o{7};
  auto r = UnmarshalTo(*a, &o);
  ASSERT_FALSE(r);
  // The type mismatch is found before decoding starts, so the target keeps its value.
  EXPECT_EQ(o.x, 7);

  auto bad = TypeURL<Unregistered>();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().ends_with(": not found"));
  EXPECT_EQ(ResolveKind(bad.error()), faultset::Kind::kUnknown);
}

TEST(AnyKindDeathTest, AlternatePathAborts) {
  RegisterJSON<Other>({"types.hullbay.io", "Other"});
  // The statement runs in a child process, so the abort does not end the test program.
  EXPECT_DEATH(RegisterJSON<Other>({"elsewhere", "Other"}),
               "type registered with alternate path \"types.hullbay.io/Other\" != \"elsewhere/Other\"");
}

TEST(AnyKind, UnknownURL) {
  auto r = UnmarshalByTypeURL("no.such.Thing", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "type with url no.such.Thing: not found");
  // Not a malformed value: it keeps its text and its lack of a kind.
  EXPECT_EQ(InvalidInput(r.error()).Text(), "type with url no.such.Thing: not found");
  EXPECT_EQ(ResolveKind(InvalidInput(r.error())), faultset::Kind::kUnknown);
}

// Covers both decoders: a protobuf parse failure and a JSON exception each arrive without a kind,
// and InvalidInput adds one while keeping the text.
TEST(AnyKind, BytesThatDoNotDecodeAreInvalidInput) {
  RegisterJSON<Spec>({"types.hullbay.io", "opencontainers/runtime-spec", "1", "Spec"});
  struct Case {
    std::string url, value, text;
  };
  for (const Case& c : std::vector<Case>{
           {"google.rpc.Status", "\x0a\xff\x01", "proto: cannot parse invalid wire-format data for google.rpc.Status"},
           {"types.hullbay.io/opencontainers/runtime-spec/1/Spec", "{", "json: "},
       }) {
    auto r = UnmarshalByTypeURL(c.url, c.value);
    ASSERT_FALSE(r) << c.url;
    Error e = InvalidInput(r.error());
    EXPECT_EQ(e.Text(), r.error().Text());
    EXPECT_TRUE(e.Text().starts_with(c.text)) << e.Text();
    EXPECT_EQ(ResolveKind(e), faultset::Kind::kInvalidArgument) << c.url;
  }
  // A failure that has its kind keeps it.
  Error nf = faultset::Wrap(faultset::ErrNotFound(), "stream x");
  EXPECT_EQ(ResolveKind(InvalidInput(nf)), faultset::Kind::kNotFound);
  // No error in, no error out: success is not turned into an invalid argument.
  EXPECT_FALSE(InvalidInput(Error()));
}

}  // namespace
}  // namespace hullbay::anykind
