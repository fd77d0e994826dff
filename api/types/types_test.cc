// The schema as a whole: every file and message registered under its name,
// wire numbers that are easy to get wrong, zero-time conversion and the
// native JSON form.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>

#include "api/types/nativejson.h"
#include "api/types/timestamp.h"
#include "events/task.pb.h"
#include "runtime/bootstrap/v1/bootstrap.pb.h"
#include "runtime/task/v2/shim.pb.h"
#include "runtime/task/v3/shim.pb.h"
#include "services/diff/v1/diff.pb.h"
#include "services/images/v1/images.pb.h"
#include "services/leases/v1/leases.pb.h"
#include "types/descriptor.pb.h"
#include "types/mount.pb.h"
#include "types/runc/options/oci.pb.h"
#include "types/sandbox.pb.h"
#include "types/task/task.pb.h"
#include "types/transfer/imagestore.pb.h"
#include "types/transfer/registry.pb.h"
#include "types/transfer/streaming.pb.h"

namespace hullbay::types {
namespace {

using google::protobuf::DescriptorPool;

// Gives the wire form of a message for comparison byte by byte. The check is EXPECT rather than
// ASSERT because a fatal assertion returns without a value, which a function returning a string
// does not allow.
std::string Bytes(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

// File -> (package, number of message types it registers, map entries and
// nested messages included).
const std::map<std::string, std::pair<std::string, int>> kFiles = {
    {"types/descriptor.proto", {"hullbay.types", 2}},
    {"types/event.proto", {"hullbay.types", 1}},
    {"types/fieldpath.proto", {"hullbay.types", 0}},
    {"types/introspection.proto", {"hullbay.types", 4}},
    {"types/metrics.proto", {"hullbay.types", 1}},
    {"types/mount.proto", {"hullbay.types", 6}},
    {"types/platform.proto", {"hullbay.types", 1}},
    {"types/sandbox.proto", {"hullbay.types", 4}},
    {"types/task/task.proto", {"hullbay.v1.types", 2}},
    {"types/runc/options/oci.proto", {"hullbay.runc.v1", 3}},
    {"types/transfer/container.proto", {"hullbay.types.transfer", 1}},
    {"types/transfer/imagestore.proto", {"hullbay.types.transfer", 4}},
    {"types/transfer/importexport.proto", {"hullbay.types.transfer", 2}},
    {"types/transfer/progress.proto", {"hullbay.types.transfer", 1}},
    {"types/transfer/registry.proto", {"hullbay.types.transfer", 5}},
    {"types/transfer/streaming.proto", {"hullbay.types.transfer", 4}},
    {"events/container.proto", {"hullbay.events", 5}},
    {"events/content.proto", {"hullbay.events", 2}},
    {"events/image.proto", {"hullbay.services.images.v1", 5}},
    {"events/namespace.proto", {"hullbay.events", 5}},
    {"events/sandbox.proto", {"hullbay.events", 3}},
    {"events/snapshot.proto", {"hullbay.events", 3}},
    {"events/task.proto", {"hullbay.events", 11}},
    {"runtime/bootstrap/v1/bootstrap.proto", {"hullbay.runtime.bootstrap.v1", 4}},
    {"services/ferrow/events/v1/events.proto", {"hullbay.services.events.ferrow.v1", 1}},
    {"runtime/task/v2/shim.proto", {"hullbay.task.v2", 27}},
    {"runtime/task/v3/shim.proto", {"hullbay.task.v3", 27}},
    {"runtime/sandbox/v1/sandbox.proto", {"hullbay.runtime.sandbox.v1", 23}},
    {"services/sandbox/v1/sandbox.proto", {"hullbay.services.sandbox.v1", 31}},
    {"services/diff/v1/diff.proto", {"hullbay.services.diff.v1", 6}},
    {"services/snapshots/v1/snapshots.proto", {"hullbay.services.snapshots.v1", 22}},
    {"services/content/v1/content.proto", {"hullbay.services.content.v1", 20}},
    {"services/containers/v1/containers.proto", {"hullbay.services.containers.v1", 14}},
    {"services/events/v1/events.proto", {"hullbay.services.events.v1", 3}},
    {"services/images/v1/images.proto", {"hullbay.services.images.v1", 11}},
    {"services/introspection/v1/introspection.proto", {"hullbay.services.introspection.v1", 8}},
    {"services/leases/v1/leases.proto", {"hullbay.services.leases.v1", 13}},
    {"services/mounts/v1/mounts.proto", {"hullbay.services.mounts.v1", 10}},
    {"services/namespaces/v1/namespace.proto", {"hullbay.services.namespaces.v1", 11}},
    {"services/streaming/v1/streaming.proto", {"hullbay.services.streaming.v1", 1}},
    {"services/tasks/v1/tasks.proto", {"hullbay.services.tasks.v1", 28}},
    {"services/transfer/v1/transfer.proto", {"hullbay.services.transfer.v1", 2}},
    {"services/version/v1/version.proto", {"hullbay.services.version.v1", 1}},
};

// Looks up each listed file in the pool of compiled-in schemas, walks its message tree and
// compares the number of types found with the table. Adding a message to a listed file, or
// removing one, changes that number, so the table has to be edited together with the schema.
TEST(Schema, EveryFileAndMessageIsFoundByName) {
  // A path listed twice would collapse into one map entry, so the fixed size notices duplicates as
  // well as dropped lines.
  ASSERT_EQ(kFiles.size(), 43u);
  const auto* pool = DescriptorPool::generated_pool();
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (const auto& [name, want] : kFiles) {
    SCOPED_TRACE(name);
    const auto* f = pool->FindFileByName(name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), want.first);
    EXPECT_EQ(f->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    int count = 0;
    // The lambda recurses through the std::function it captures by reference; a variable declared
    // auto could not be named inside its own initializer.
    std::function<void(const google::protobuf::Descriptor*)> walk = [&](const auto* d) {
      count++;
      // Comparing pointers shows that the full name leads to this very descriptor, not to another
      // one that looks alike.
      EXPECT_EQ(pool->FindMessageTypeByName(d->full_name()), d);
      const auto* proto = factory->GetPrototype(d);
      ASSERT_NE(proto, nullptr) << d->full_name();
      // New() passes ownership to the caller, so the unique_ptr frees the instance, while the
      // prototype stays with the factory.
      std::unique_ptr<google::protobuf::Message> m(proto->New());
      EXPECT_EQ(m->GetDescriptor(), d);
      // A map field generates a nested entry type, so a message with one map and no other nested
      // type adds two to the count.
      for (int i = 0; i < d->nested_type_count(); i++) walk(d->nested_type(i));
    };
    for (int i = 0; i < f->message_type_count(); i++) walk(f->message_type(i));
    EXPECT_EQ(count, want.second);
  }
}

// The short name is the same and only the package differs, so a lookup or registration that
// ignored the package would confuse the two.
TEST(Schema, TwoForwardRequestsAreDistinctTypes) {
  const auto* pool = DescriptorPool::generated_pool();
  const auto* a = pool->FindMessageTypeByName("hullbay.services.events.v1.ForwardRequest");
  const auto* b = pool->FindMessageTypeByName("hullbay.services.events.ferrow.v1.ForwardRequest");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
}

// The name check limits which messages may use the optional keyword, and the total notices when
// such a field is added or loses the keyword. Both matter because the keyword decides whether a
// set zero value can be told from an unset one.
TEST(Schema, ExplicitPresenceOnlyWhereDeclared) {
  const auto* pool = DescriptorPool::generated_pool();
  int optional_fields = 0;
  for (const auto& [name, want] : kFiles) {
    const auto* f = pool->FindFileByName(name);
    std::function<void(const google::protobuf::Descriptor*)> walk = [&](const auto* d) {
      for (int i = 0; i < d->field_count(); i++) {
        if (d->field(i)->has_optional_keyword()) {
          optional_fields++;
          EXPECT_TRUE(d->full_name() == "hullbay.runtime.bootstrap.v1.BootstrapParams" ||
                      d->full_name() == "hullbay.services.images.v1.DeleteImageRequest")
              << d->full_name();
        }
      }
      for (int i = 0; i < d->nested_type_count(); i++) walk(d->nested_type(i));
    };
    for (int i = 0; i < f->message_type_count(); i++) walk(f->message_type(i));
  }
  EXPECT_EQ(optional_fields, 2);
}

// Each expected encoding begins with a tag, field number times 8 plus wire type, so a renumbered
// field changes the first byte. Such a change would still compile but could no longer be read by a
// peer using the old numbers.
TEST(Schema, WireNumbersThatAreEasyToGetWrong) {
  runc::v1::Options opts;
  opts.set_systemd_cgroup(true);
  // 0x48 is 72 = 9 * 8 + 0: field 9 as a varint, followed by 1 for true.
  EXPECT_EQ(Bytes(opts), std::string("\x48\x01", 2));

  transfer::WindowUpdate wu;
  wu.set_update(65536);
  // 65536 is 4 * 2^14, so the varint holds two groups of seven zero bits, each with the
  // continuation bit set (80 80), and then 04.
  EXPECT_EQ(Bytes(wu), std::string("\x08\x80\x80\x04", 4));

  transfer::ImageStore is;
  is.add_unpacks()->set_snapshotter("s");
  // 0x52 is 82 = 10 * 8 + 2: field 10, length-delimited. The first byte is enough to pin the
  // number.
  EXPECT_EQ(Bytes(is)[0], '\x52');

  Sandbox sb;
  sb.set_sandboxer("x");
  EXPECT_EQ(Bytes(sb), std::string("\x52\x01x", 3));

  services::diff::v1::DiffResponse dr;
  dr.mutable_diff();
  // An empty sub-message that is present still costs a tag (3 * 8 + 2 = 0x1a) and a zero length.
  // The explicit size of 2 keeps that zero byte, at which a plain C string would end.
  EXPECT_EQ(Bytes(dr), std::string("\x1a\x00", 2));

  transfer::AuthResponse ar;
  EXPECT_EQ(Bytes(ar), "");

  runtime::bootstrap::v1::BootstrapParams bp;
  bp.set_log_level(runtime::bootstrap::v1::LOG_LEVEL_DEBUG);
  // A negative enum is sign-extended to 64 bits, and 64 bits in groups of seven need ten bytes.
  EXPECT_EQ(Bytes(bp).size(), 11u);  // tag + ten-byte negative varint

  services::leases::v1::CreateRequest cr;
  (*cr.mutable_labels())["a"] = "b";
  // A map travels as repeated entry messages: field 3 with length 6, then the key as field 1 (0a
  // 01 a) and the value as field 2 (12 01 b). The literal is split because a and b are hex digits
  // and would otherwise be absorbed into the escape before them.
  EXPECT_EQ(Bytes(cr), std::string("\x1a\x06\x0a\x01" "a\x12\x01" "b", 8));
}

TEST(Schema, TaskProtocolVersionsEncodeAlike) {
  task::v3::CreateTaskRequest v3;
  v3.set_id("c");
  v3.set_bundle("/b");
  v3.add_rootfs()->set_type("overlay");
  v3.mutable_options()->set_type_url("hullbay.runc.v1.Options");
  task::v2::CreateTaskRequest v2;
  // The v3 bytes go through the v2 type and must come out unchanged, so a request from one
  // protocol version can be read with the other.
  ASSERT_TRUE(v2.ParseFromString(Bytes(v3)));
  EXPECT_EQ(Bytes(v2), Bytes(v3));

  task::v3::StateResponse st;
  st.set_exec_id("e");
  EXPECT_EQ(Bytes(st), std::string("\x5a\x01" "e", 3));  // field 11
  task::v3::DeleteResponse empty;
  // Zero bytes are a valid encoding of a message with nothing set, so parsing succeeds and the
  // sub-message stays absent.
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_FALSE(empty.has_exited_at());
}

TEST(Schema, UnknownFieldsAndEnumsSurvive) {
  // Field 4 of a Descriptor and field 8 of runc Options are kept as unknown.
  std::string in("\x0a\x01m\x20\x07", 5);
  Descriptor d;
  ASSERT_TRUE(d.ParseFromString(in));
  // The tag 0x20 is field 4 as a varint. Its value 7 has to reappear after the known field 1, so
  // passing a message through this schema loses nothing.
  EXPECT_EQ(Bytes(d), in);

  std::string opt("\x40\x01", 2);
  runc::v1::Options o;
  ASSERT_TRUE(o.ParseFromString(opt));
  EXPECT_EQ(Bytes(o), opt);

  v1::types::Process p;
  ASSERT_TRUE(p.ParseFromString(std::string("\x20\x07", 2)));
  // Enums in proto3 are open: a number without a name is stored in the field itself, not rejected
  // or moved to the unknown fields.
  EXPECT_EQ(p.status(), 7);
  EXPECT_EQ(Bytes(p), std::string("\x20\x07", 2));
  // EnumString falls back to the decimal number when the descriptor has no name for the value.
  EXPECT_EQ(EnumString(v1::types::Status_descriptor(), p.status()), "7");
  EXPECT_EQ(EnumString(v1::types::Status_descriptor(), v1::types::RUNNING), "RUNNING");
  EXPECT_EQ(EnumString(transfer::HTTPDebug_descriptor(), 4), "4");

  // The last entry of a repeated map key wins.
  services::leases::v1::CreateRequest cr;
  // Two entries of eight bytes each, both with key k, the first with value a and the second with
  // b.
  std::string twice("\x1a\x06\x0a\x01k\x12\x01" "a" "\x1a\x06\x0a\x01k\x12\x01" "b", 16);
  ASSERT_TRUE(cr.ParseFromString(twice));
  EXPECT_EQ(cr.labels().at("k"), "b");
}

// Each input breaks a different rule of the wire format, and the parse has to report failure
// instead of returning the part it could read.
TEST(Schema, MalformedInputFailsAsAWhole) {
  Mount m;
  EXPECT_FALSE(m.ParseFromString(std::string("\x0a\x01\xff", 3)));  // not UTF-8
  // The length byte promises five bytes and two follow.
  EXPECT_FALSE(m.ParseFromString(std::string("\x0a\x05" "ab", 4)));  // length past the end
  // 0x0b is 1 * 8 + 3, the start of a group that is never closed.
  EXPECT_FALSE(m.ParseFromString(std::string("\x0b", 1)));             // a group tag
  services::leases::v1::CreateRequest cr;
  // The entry claims three bytes and the input ends after two, inside the key.
  EXPECT_FALSE(cr.ParseFromString(std::string("\x1a\x03\x0a\x01", 4)));  // truncated entry
}

TEST(Schema, OptionalTargetIsToldApart) {
  services::images::v1::DeleteImageRequest none, empty;
  // Calling the mutable accessor is enough to make the field present, even though nothing is set
  // inside it.
  empty.mutable_target();
  EXPECT_FALSE(none.has_target());
  EXPECT_TRUE(empty.has_target());
  EXPECT_NE(Bytes(none), Bytes(empty));
  runtime::bootstrap::v1::BootstrapParams bp;
  EXPECT_EQ(Bytes(bp), "");
  // Setting an empty string counts as setting the field, so it is written as a tag with length
  // zero and is still present after the round trip.
  bp.set_socket_dir("");
  runtime::bootstrap::v1::BootstrapParams back;
  ASSERT_TRUE(back.ParseFromString(Bytes(bp)));
  EXPECT_TRUE(back.has_socket_dir());
}

TEST(Timestamp, ZeroTimeAndAbsent) {
  timestamp::Timestamp zero;
  ASSERT_TRUE(zero.IsZero());
  auto pb = ToProto(zero);
  // Year 1 lies before the epoch, hence the negative seconds. The value must survive both
  // directions, or "never set" would turn into a real date.
  EXPECT_EQ(pb.seconds(), -62135596800);
  EXPECT_EQ(pb.nanos(), 0);
  EXPECT_TRUE(FromProto(pb).IsZero());

  // A null pointer selects the pointer overload. Its result is the epoch, which is a real time and
  // therefore not IsZero().
  auto epoch = FromProto(nullptr);
  EXPECT_EQ(epoch.Unix(), 0);
  EXPECT_EQ(epoch.Nanos(), 0);
  EXPECT_FALSE(epoch.IsZero());

  auto t = timestamp::Timestamp::FromUnix(1700000000, 123456789);
  EXPECT_EQ(FromProto(ToProto(t)), t);

  // A getter through an absent sub-message yields zero values.
  events::TaskExit exit;
  EXPECT_FALSE(exit.has_exited_at());
  // The getter of an absent sub-message returns a shared default instance, so reading through it
  // is valid and does not make the field present.
  EXPECT_EQ(exit.exited_at().seconds(), 0);
}

TEST(NativeJSON, Form) {
  runc::v1::Options opts;
  EXPECT_EQ(MarshalNativeJSON(opts).value(), "{}");
  opts.set_systemd_cgroup(true);
  EXPECT_EQ(MarshalNativeJSON(opts).value(), R"({"systemd_cgroup":true})");

  runtime::bootstrap::v1::BootstrapResult r;
  r.set_version(3);
  r.set_address("unix:///run/s.sock");
  r.set_protocol("ferrow");
  (*r.mutable_metadata())["b"] = "2";
  (*r.mutable_metadata())["a"] = "1";
  auto* any = r.add_extensions()->mutable_value();
  any->set_type_url("hullbay.types.MountCapabilities");
  // Five bytes: 0a, 03 and the text ext. Being a bytes field, they appear in the JSON as base64,
  // CgNleHQ=. The literal is split so that the e is not read as part of the escape.
  any->set_value("\x0a\x03" "ext");
  auto text = MarshalNativeJSON(r).value();
  // The metadata was inserted as b, then a, but is expected in key order, which keeps the text the
  // same from run to run.
  EXPECT_EQ(text,
            R"({"version":3,"address":"unix:///run/s.sock","protocol":"ferrow",)"
            R"("metadata":{"a":"1","b":"2"},)"
            R"("extensions":[{"value":{"type_url":"hullbay.types.MountCapabilities","value":"CgNleHQ="}}]})");

  runtime::bootstrap::v1::BootstrapResult back;
  ASSERT_TRUE(UnmarshalNativeJSON(text, &back));
  // Only sizes are compared, because the binary form does not promise an order for map entries,
  // and equal messages may differ in their bytes.
  EXPECT_EQ(Bytes(back).size(), Bytes(r).size());
  EXPECT_EQ(back.extensions(0).value().value(), "\x0a\x03" "ext");
  EXPECT_EQ(back.metadata().at("b"), "2");

  // Unknown keys are ignored; wrong types fail.
  ASSERT_TRUE(UnmarshalNativeJSON(R"({"version":2,"nope":[1,2]})", &back));
  EXPECT_EQ(back.version(), 2);
  // A number in quotes is not accepted for a numeric field.
  EXPECT_FALSE(UnmarshalNativeJSON(R"({"version":"2"})", &back));
  EXPECT_FALSE(UnmarshalNativeJSON("{", &back));

  // Explicit presence: a set empty socket_dir is written; negative enums are numbers.
  runtime::bootstrap::v1::BootstrapParams p;
  p.set_socket_dir("");
  p.set_log_level(runtime::bootstrap::v1::LOG_LEVEL_TRACE);
  EXPECT_EQ(MarshalNativeJSON(p).value(), R"({"log_level":-8,"socket_dir":""})");

  // Bytes that are not UTF-8 in a string field become U+FFFD; the document
  // is still written and reads back.
  runtime::bootstrap::v1::BootstrapResult odd;
  odd.set_address(std::string("unix:///run/\xff\xfe.sock"));
  auto odd_text = MarshalNativeJSON(odd);
  ASSERT_TRUE(odd_text) << odd_text.error().Text();
  // Each bad byte gets a replacement of its own: ff and fe become two U+FFFD characters, EF BF BD
  // twice.
  EXPECT_EQ(*odd_text, "{\"address\":\"unix:///run/\xEF\xBF\xBD\xEF\xBF\xBD.sock\"}");
  ASSERT_TRUE(UnmarshalNativeJSON(*odd_text, &back));
  EXPECT_EQ(back.address(), "unix:///run/\xEF\xBF\xBD\xEF\xBF\xBD.sock");
}

}  // namespace
}  // namespace hullbay::types
