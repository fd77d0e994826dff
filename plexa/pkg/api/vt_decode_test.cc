// The generated decoders held to the protocol's field tables
// (testdata/decode_fields.txt) and to its edge cases, message by message.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "ferrow/errors.h"
#include "plexa/pkg/api/vt.h"
#include "plexa/pkg/api/vt_testing.h"

namespace hullbay::plexa::api {
namespace {

namespace pb = google::protobuf;
using namespace vt_testing;  // NOLINT
using FD = pb::FieldDescriptor;

// The trailing dot lets this prefix be joined to a short message name in Find and be cut off a
// full name by its length in KindOf.
constexpr const char* kPackage = "plexa.pkg.api.v1alpha1.";

// One row of the tables: a declared field.
struct Row {
  // `schema` is the field's name in the .proto file, while `record` is the name that
  // wrong-wire-type errors print. The two can differ, as "name" and "Name" do for PluginInstance.
  // `kind` uses the words that KindOf builds.
  std::string message, schema, record, kind;
  int number = 0;
  std::set<int> wire_types;
};

std::string TrimCell(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The messages in table order, and their rows.
struct Table {
  // Kept beside the map because the map sorts its keys and would lose the order of first
  // appearance. A message enters both together, so rows.at() works for each name listed here.
  std::vector<std::string> messages;
  std::map<std::string, std::vector<Row>> rows;
};

// Reads the table on the first call and hands the same one to each later caller. The
// function-local static makes the initialisation happen once, and the object stays allocated until
// the process ends, so no destructor runs at exit.
const Table& Fields() {
  static const Table* table = [] {
    auto* t = new Table();
    std::ifstream in(HB_PLEXA_TESTDATA "/decode_fields.txt");
    std::string line;
    while (std::getline(in, line)) {
      // A '#' starts a comment only in the first column; an indented one would be read as a row.
      if (TrimCell(line).empty() || line[0] == '#') continue;
      std::vector<std::string> cols;
      std::stringstream ss(line);
      for (std::string col; std::getline(ss, col, '|');) cols.push_back(TrimCell(col));
      if (t->rows.find(cols[0]) == t->rows.end()) t->messages.push_back(cols[0]);
      auto& rows = t->rows[cols[0]];
      // A line with a message name alone declares a message without fields: the lookup above has
      // already created its empty list, so the frame test still runs on it.
      if (cols.size() == 1) continue;
      // The columns run message, number, schema name, record name, wire types, kind, which is not
      // the order of Row's members. A line with more than one cell needs all six, and std::stoi
      // throws on a number cell that is not numeric.
      Row r{cols[0], cols[2], cols[3], cols[5], std::stoi(cols[1]), {}};
      std::stringstream wires(cols[4]);
      for (int w; wires >> w;) r.wire_types.insert(w);
      rows.push_back(r);
    }
    return t;
  }();
  return *table;
}

const pb::Descriptor* Find(const std::string& message) {
  return pb::DescriptorPool::generated_pool()->FindMessageTypeByName(kPackage + message);
}

std::unique_ptr<pb::Message> NewMessage(const std::string& message) {
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(Find(message))->New());
}

// Base-128 encoding, lowest seven bits first, with the top bit set on each byte but the last: 300
// gives ac 02. The loop is skipped for values below 128, so zero still gives one byte.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

// The number is 64 bits wide so that tests can form tags outside the legal field range. Field 2
// with wire type 2 gives (2 << 3) | 2 = 18, the single byte 12 in hex.
std::string Tag(uint64_t number, int wire_type) { return Varint((number << 3) | wire_type); }

// The descriptor's view of a field in the table's kind words.
std::string KindOf(const FD* f) {
  auto type = [](const FD* x) -> std::string {
    switch (x->type()) {
      case FD::TYPE_ENUM:
        return "enum " + x->enum_type()->full_name().substr(std::string(kPackage).size());
      case FD::TYPE_MESSAGE:
        return x->message_type()->full_name().substr(std::string(kPackage).size());
      default:
        return x->type_name();
    }
  };
  // Maps come first because protobuf also reports a map field as repeated and of message type.
  // Packed comes before the label for a like reason: a packed field is repeated too.
  if (f->is_map()) {
    return "map " + type(f->message_type()->map_key()) + " " + type(f->message_type()->map_value());
  }
  if (f->is_packed()) return "packed " + type(f);
  std::string label = f->is_repeated() ? "repeated " : "";
  if (f->type() == FD::TYPE_MESSAGE) return label + "message " + type(f);
  if (f->type() == FD::TYPE_STRING) return label + "string";
  // Whatever is left is worded as a varint, for example "varint bool" or "varint enum X"; a field
  // of a fixed-width or bytes type would land here too.
  return label + "varint " + type(f);
}

TEST(PlexaVTDecodeTest, TheFieldTablesAgreeWithTheSchema) {
  const Table& t = Fields();
  EXPECT_EQ(t.messages.size(), 59u);
  const auto* file = Find("Empty")->file();
  std::set<std::string> later;  // messages 27 to 85
  // The loop runs to the end of the schema file, so a message added there fails the comparison
  // below until the table lists it.
  for (int i = 27; i < file->message_type_count(); ++i) later.insert(file->message_type(i)->name());
  EXPECT_EQ(std::set<std::string>(t.messages.begin(), t.messages.end()), later);
  for (const auto& name : t.messages) {
    SCOPED_TRACE(name);
    const auto* d = Find(name);
    ASSERT_NE(d, nullptr);
    // Without equal counts, a schema field that the table omits would go unnoticed, because the
    // loop below visits table rows only.
    EXPECT_EQ(d->field_count(), static_cast<int>(t.rows.at(name).size()));
    for (const Row& r : t.rows.at(name)) {
      const FD* f = d->FindFieldByNumber(r.number);
      ASSERT_NE(f, nullptr) << r.number;
      EXPECT_EQ(f->name(), r.schema);
      EXPECT_EQ(KindOf(f), r.kind) << r.schema;
      // Packed lists must also accept single elements, hence both 0 and 2. Strings, messages and
      // maps are length-delimited and fall to the last arm.
      std::set<int> want = r.kind.starts_with("packed")   ? std::set<int>{0, 2}
                           : r.kind.starts_with("varint") ? std::set<int>{0}
                                                          : std::set<int>{2};
      EXPECT_EQ(r.wire_types, want) << r.schema;
    }
  }
}

// Picks the generated codec by the message's full name, so the tests can work from names in a
// table instead of C++ types. The bytes are merged into `m` as it stands, so an isolated result
// needs a fresh message.
Result<void> Decode(pb::Message* m, const std::string& bytes) {
  return Codecs().at(m->GetDescriptor()->full_name()).unmarshal(m, Bytes(bytes));
}

// The placeholder makes an unexpected success show up as a text mismatch, so callers can compare
// strings without checking for an error first.
std::string ErrorText(const std::string& message, const std::string& bytes) {
  auto m = NewMessage(message);
  auto r = Decode(m.get(), bytes);
  return r ? "(no error)" : r.error().Text();
}

TEST(PlexaVTDecodeTest, EveryFieldRefusesTheWireTypesItsKindDoesNotAccept) {
  for (const auto& name : Fields().messages) {
    for (const Row& r : Fields().rows.at(name)) {
      // Wire type 4 is left out: an end-group tag is refused before the field number is looked at,
      // with another text, and EveryMessageRunsTheFrame checks it. Types 6 and 7 stay in, since a
      // declared field reports them as wrong for that field and not as illegal.
      for (int wt : {0, 1, 2, 3, 5, 6, 7}) {
        if (r.wire_types.count(wt)) continue;
        // The test comes before the payload is read: the tag alone fails.
        EXPECT_EQ(ErrorText(name, Tag(r.number, wt)),
                  "proto: wrong wireType = " + std::to_string(wt) + " for field " + r.record)
            << name << "." << r.schema;
      }
    }
  }
}

// A short valid encoding of a declared field that encodes back the same,
// and the first field number the message does not declare.
std::string OneField(const Row& r) {
  // The value is 1 and not 0, because proto3 leaves a plain zero scalar out when encoding and the
  // bytes would not come back. Field 2 gives 10 01.
  if (r.kind.starts_with("varint")) return Tag(r.number, 0) + "\x01";
  // Covers "string" and "repeated string". A map with string values would match as well, so the
  // caller filters out maps and packed lists beforehand. The test is case-sensitive, so a message
  // type whose name ends in "String" goes on to the last line.
  if (r.kind.ends_with("string"))
    return Tag(r.number, 2) + std::string(
                                  "\x01" "a",
                                  2);
  // A present but empty submessage is still written as a tag and length 0, so this form survives
  // the round trip too.
  return Tag(r.number, 2) + std::string(1, '\0');  // an empty message
}

// Counts up from 1 to the first gap: numbers 1, 2 and 4 give 3, and a message without fields gives
// 1.
int FirstUnused(const std::vector<Row>& rows) {
  int n = 1;
  while (std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.number == n; })) ++n;
  return n;
}

TEST(PlexaVTDecodeTest, EveryMessageRunsTheFrame) {
  for (const auto& name : Fields().messages) {
    SCOPED_TRACE(name);
    const auto& rows = Fields().rows.at(name);
    int unused = FirstUnused(rows);
    std::string end_group = "proto: " + name + ": wiretype end group for non-group";
    // End group, whatever the field number.
    if (!rows.empty()) {
      EXPECT_EQ(ErrorText(name, Tag(rows[0].number, 4)), end_group);
    }
    EXPECT_EQ(ErrorText(name, Tag(unused, 4)), end_group);
    // Even number 0 gives the end-group text, because that check comes before the illegal-tag one.
    EXPECT_EQ(ErrorText(name, Tag(0, 4)), end_group);
    // Field 0, and a number negative in 32 bits.
    EXPECT_EQ(ErrorText(name, Tag(0, 0)), "proto: " + name + ": illegal tag 0 (wire type 0)");
    // 2^31 does not fit a signed 32-bit number and wraps to -2147483648, the value the error
    // prints. Tag takes 64 bits, so the shifted number is not cut off on this side.
    EXPECT_EQ(ErrorText(name, Tag(uint64_t{1} << 31, 2)), "proto: " + name + ": illegal tag -2147483648 (wire type 2)");
    // The frame's failures, under this message's first unused number.
    struct {
      // Each input breaks one step of the frame. Ten 0x80 bytes overflow, since a 64-bit varint
      // has to end by its tenth byte, while nine run out of input first. The last row's length is
      // nine ff bytes and 01, which is 2^64 - 1 and reads as -1 when signed.
      std::string input, err;
    } failures[] = {
        {std::string(10, '\x80'), "proto: integer overflow"},
        {std::string(9, '\x80'), "unexpected EOF"},
        {Tag(unused, 6), "proto: illegal wireType 6"},
        {Tag(unused, 7), "proto: illegal wireType 7"},
        {Tag(unused, 3) + Tag(unused, 0) + "\x01", "unexpected EOF"},    // a group never closed
        {Tag(unused, 3) + Tag(unused, 4) + Tag(unused, 4), end_group},  // closed twice
        {Tag(unused, 1) + "1234567", "unexpected EOF"},
        {Tag(unused, 5) + "123", "unexpected EOF"},
        {Tag(unused, 2) + "\x02" + "a", "unexpected EOF"},
        {Tag(unused, 2) + std::string(9, '\xff') + "\x01", "proto: negative length found during unmarshaling"},
    };
    for (const auto& f : failures) EXPECT_EQ(ErrorText(name, f.input), f.err) << Hex(f.input);
    auto empty = NewMessage(name);
    EXPECT_TRUE(Decode(empty.get(), ""));
    EXPECT_EQ(empty->ByteSizeLong(), 0u);
    // The first unused number, as every wire type and a group, is kept and
    // written back after the declared fields.
    std::string unknown = Tag(unused, 0) + "\x96\x01" + Tag(unused, 1) + "12345678" + Tag(unused, 2) + "\x02hi" +
                          Tag(unused, 5) + "1234" + Tag(unused, 3) + Tag(1, 0) + "\x07" + Tag(unused, 4);
    std::string declared;
    // Takes the first field that OneField can encode. If the message has none, `declared` stays
    // empty and the round trip covers the unknown fields alone.
    for (const Row& r : rows) {
      if (!r.kind.starts_with("map") && !r.kind.starts_with("packed")) {
        declared = OneField(r);
        break;
      }
    }
    auto m = NewMessage(name);
    // The unknown fields go in first and have to come out last, which shows that the encoder
    // orders its output and does not replay the input.
    auto ok = Decode(m.get(), unknown + declared);
    ASSERT_TRUE(ok) << ok.error().Text();
    // Varint, fixed64, length-delimited, fixed32 and the group make five; the field inside the
    // group belongs to the group's own set and is not counted.
    EXPECT_EQ(m->GetReflection()->GetUnknownFields(*m).field_count(), 5);
    auto again = Codecs().at(m->GetDescriptor()->full_name()).marshal(m.get());
    ASSERT_TRUE(again);
    EXPECT_EQ(Hex(*again), Hex(declared + unknown));
  }
}

// Edge cases: the input, and the record it gives (its text form without
// unknown fields, and optionally its encoding again), or the error.
struct Edge {
  std::string message, hex;
  std::string text;   // the record, as ShortDebugString writes it
  std::string err;    // or the error text (the record then holds `text` if given)
  std::string again;  // MarshalVT of the record, when given
};

// An empty `err` is what tells RunEdges to expect success. `text` is then compared even when
// empty, so "" claims that the record prints as nothing.
Edge Ok(std::string message, std::string hex, std::string text, std::string again = "") {
  return {std::move(message), std::move(hex), std::move(text), "", std::move(again)};
}
// Here an empty `text` means that the partly decoded record is not looked at, unlike in Ok.
Edge DecodeErr(std::string message, std::string hex, std::string err, std::string text = "") {
  return {std::move(message), std::move(hex), std::move(text), std::move(err), ""};
}

// Decodes each input into a fresh message and checks the error or the record. A failed ASSERT
// leaves this function, so the edges after it in the same list are not run; a failed EXPECT lets
// them go on.
void RunEdges(const std::vector<Edge>& edges) {
  for (const auto& e : edges) {
    SCOPED_TRACE(e.message + " " + e.hex);
    auto m = NewMessage(e.message);
    auto r = Decode(m.get(), Unhex(e.hex));
    if (!e.err.empty()) {
      ASSERT_FALSE(r) << m->ShortDebugString();
      EXPECT_EQ(r.error().Text(), e.err);
      if (e.text.empty()) continue;
    } else {
      ASSERT_TRUE(r) << r.error().Text();
    }
    // The encoding is compared before the unknown fields are discarded, because they are part of
    // the expected bytes.
    if (!e.again.empty()) {
      EXPECT_EQ(Hex(*Codecs().at(m->GetDescriptor()->full_name()).marshal(m.get())), e.again);
    }
    // ShortDebugString would print unknown fields as well, which the expected texts leave out.
    m->DiscardUnknownFields();
    EXPECT_EQ(m->ShortDebugString(), e.text);
  }
}

// The frame's own cases, on a message of strings and again on messages with
// maps and packed lists (EveryMessageRunsTheFrame runs those that need no
// declared field on every message).
TEST(PlexaVTDecodeTest, FrameEdgeCases) {
  // clang-format off
  RunEdges({
      Ok("PluginInstance", "", ""),
      DecodeErr("PluginInstance", "00", "proto: PluginInstance: illegal tag 0 (wire type 0)"),
      DecodeErr("PluginInstance", "0800", "proto: wrong wireType = 0 for field Name"),
      DecodeErr("PluginInstance", "8080808040", "proto: PluginInstance: illegal tag -2147483648 (wire type 0)"),
      DecodeErr("PluginInstance", "0a0261", "unexpected EOF"),
      DecodeErr("PluginInstance", "0affffffffffffffffff01", "proto: negative length found during unmarshaling"),
      DecodeErr("PluginInstance", "80808080808080808080", "proto: integer overflow"),
      DecodeErr("PluginInstance", "808080808080808080", "unexpected EOF"),
      Ok("PluginInstance", "0a0161" "1201" "78" "0a0162", "name: \"b\" index: \"x\""),
      // Undeclared fields of every wire type and a group holding a group,
      // in order, written back after the declared fields.
      Ok("PluginInstance", "1801" "210102030405060708" "2a026869" "3501020304" "3b430801443c" "0a0161",
         "name: \"a\"", "0a0161" "1801" "210102030405060708" "2a026869" "3501020304" "3b430801443c"),
      DecodeErr("PluginInstance", "1e", "proto: illegal wireType 6"),
      DecodeErr("PluginInstance", "1b0801", "unexpected EOF"),
      DecodeErr("PluginInstance", "1b1c1c", "proto: PluginInstance: wiretype end group for non-group"),
      DecodeErr("PluginInstance", "19010203", "unexpected EOF"),
      // Varint widths, enums the enum does not name, bools.
      Ok("LinuxMemoryPolicy", "08ffffffffffffffffff01", "mode: -1"),
      Ok("LinuxMemoryPolicy", "08ffffffff0f", "mode: -1"),
      Ok("LinuxMemoryPolicy", "0809", "mode: 9"),
      Ok("ValidateContainerAdjustmentResponse", "0802", "reject: true"),
      // A message twice: one record, the later scalars winning.
      Ok("LinuxContainerAdjustment", "52040801" "1002" "52020803", "scheduler { policy: SCHED_RR nice: 2 }"),
      // Packed runs and single elements, mixed.
      Ok("User", "1a020405" "1806",
         "additional_gids: 4 additional_gids: 5 additional_gids: 6", "1a03040506"),
      Ok("User", "1804" "1805" "1806", "additional_gids: 4 additional_gids: 5 additional_gids: 6"),
      Ok("User", "1a00", ""),
      DecodeErr("User", "1a0180" "01", "unexpected EOF"),
      Ok("LinuxMemoryPolicy", "1a020002" "1801",
         "flags: MPOL_F_STATIC_NODES flags: MPOL_F_NUMA_BALANCING flags: MPOL_F_RELATIVE_NODES"),
      // Map entries: empty, the same key twice, a key twice in one entry,
      // an extra field dropped, a key past the entry's end, a key tag of
      // wire type 0, an end-group tag inside the entry.
      Ok("LinuxContainerAdjustment", "4200", "sysctl { key: \"\" value: \"\" }", "42040a001200"),
      Ok("LinuxContainerAdjustment", "4a00", "net_devices { key: \"\" value { } }", "4a040a001200"),
      Ok("LinuxContainerAdjustment", "42060a016b120131" "42060a016b120132", "sysctl { key: \"k\" value: \"2\" }"),
      Ok("LinuxContainerAdjustment", "42060a01610a0162", "sysctl { key: \"b\" value: \"\" }"),
      Ok("LinuxContainerAdjustment", "42080a016b1201761801", "sysctl { key: \"k\" value: \"v\" }", "42060a016b120176"),
      DecodeErr("LinuxContainerAdjustment", "42030a0561" "62626262", "unexpected EOF"),
      Ok("LinuxContainerAdjustment", "4203080161", "sysctl { key: \"a\" value: \"\" }"),
      DecodeErr("LinuxContainerAdjustment", "42011c", "proto: unexpected end of group"),
      DecodeErr("LinuxContainerAdjustment", "42021f00", "proto: illegal wireType 7"),
      // A nested error carries the nested message's name; what came before
      // stays.
      DecodeErr("LinuxContainerAdjustment", "1a0178" "5a0100",
          "proto: LinuxRdt: illegal tag 0 (wire type 0)", "cgroups_path: \"x\" rdt { }"),
      // A string list gains no element for a value that fails.
      DecodeErr("PodSandbox", "520161" "5205", "unexpected EOF", "ips: \"a\""),
      // The decided forms of unknown fields: canonical on the way out.
      Ok("PluginInstance", "188100", "", "1801"),                // overlong varint
      Ok("PluginInstance", "1b24", "", "1b1c"),                  // closed under another number
      Ok("PluginInstance", "f8ffffff0f01", "", "f8ffffff0f01"),  // the largest number
      DecodeErr("PluginInstance", "808080801001", "proto: PluginInstance: illegal tag 536870912 (wire type 0)"),
      Ok("PluginInstance", "98868080800101", "", "980601"),     // 2^32 + 99 is 99
      Ok("PluginInstance", "8a80808080010161", "name: \"a\""),  // 2^32 + 1 is 1
  });
  // clang-format on
}

// Runs the decoding rules on concrete fields, one message family after another. In "608580808010"
// the tag 60 is field 12 as a varint, and 85 80 80 80 10 is 2^32 + 5, which is cut to 32 bits and
// gives pid 5. The bool in "088002" holds 256, whose low byte is zero, and still reads true
// because the whole value counts. In "1a0512030a0104" the end-group byte 04 sits three messages
// below LinuxContainer, and the error names the innermost one.
TEST(PlexaVTDecodeTest, MessageEdgeCases) {
  // clang-format off
  RunEdges({
      // Events and validation.
      Ok("StateChangeEvent", "0863", "event: 99"),
      Ok("ValidateContainerAdjustmentRequest", "32030a0161" "32030a0162",
         "plugins { name: \"a\" } plugins { name: \"b\" }"),
      Ok("ValidateContainerAdjustmentRequest", "1a034a0161" "1a034a0162", "adjust { args: \"a\" args: \"b\" }"),
      DecodeErr("ValidateContainerAdjustmentRequest", "2a080a060a0163120100",
          "proto: FieldOwners: illegal tag 0 (wire type 0)"),
      Ok("Empty", "0801" "1a0161",
         "", "08011a0161"),
      // Pods and containers.
      Ok("Container", "608580808010", "pid: 5"),
      Ok("Container", "8801ffffffffffffffffff01", "exit_code: -1"),
      Ok("Container", "8801ffffffff0f", "exit_code: -1"),
      Ok("Container", "2007", "state: 7"),
      Ok("PodSandbox", "42061a0161220178" "42031a0162", "linux { cgroup_parent: \"b\" cgroups_path: \"x\" }"),
      Ok("Container", "52050a030a0161" "52050a030a0162", "hooks { prestart { path: \"a\" } prestart { path: \"b\" } }"),
      Ok("Container", "4a030a012f" "4a030a012f" "4a030a0178",
         "mounts { destination: \"/\" } mounts { destination: \"/\" } mounts { destination: \"x\" }"),
      Ok("Hook", "0a0161", "path: \"a\""),
      Ok("Hook", "2200", "timeout { }"),
      Ok("PodSandbox", "2a030a016b", "labels { key: \"k\" value: \"\" }"),
      Ok("PodSandbox", "2a00", "labels { key: \"\" value: \"\" }"),
      Ok("PodSandbox", "2a060a016b120131" "2a060a016b120132", "labels { key: \"k\" value: \"2\" }"),
      Ok("Container", "b80101", "", "b80101"),
      Ok("Hook", "2801", "", "2801"),
      DecodeErr("Container", "b2010100", "proto: Image: illegal tag 0 (wire type 0)"),
      // Linux details and resources.
      Ok("LinuxContainer", "6801", "", "6801"),
      Ok("LinuxScheduler", "4001", "", "4001"),
      Ok("LinuxScheduler", "2003" "22020006",
         "flags: SCHED_FLAG_KEEP_POLICY flags: SCHED_FLAG_RESET_ON_FORK flags: SCHED_FLAG_UTIL_CLAMP_MAX"),
      Ok("User", "088580808010", "uid: 5"),
      Ok("User", "188580808010", "additional_gids: 5"),
      Ok("LinuxScheduler", "10fbffffffffffffffff01", "nice: -5"),
      Ok("LinuxScheduler", "10fbffffff0f", "nice: -5"),
      Ok("LinuxDeviceCgroup", "088002", "allow: true"),
      Ok("LinuxDeviceCgroup", "0800", ""),
      Ok("POSIXRlimit", "10ffffffffffffffffff01", "hard: 18446744073709551615"),
      Ok("LinuxPids", "08ffffffffffffffffff01", "limit: -1"),
      Ok("SecurityProfile", "0809", "profile_type: 9"),
      Ok("LinuxScheduler", "080c", "policy: 12"),
      Ok("LinuxScheduler", "2028", "flags: 40"),
      Ok("LinuxContainer", "1a070a001203320161" "1a051203320162", "resources { memory { } cpu { cpus: \"b\" } }"),
      Ok("LinuxContainer", "0a030a0161" "0a030a0162", "namespaces { type: \"a\" } namespaces { type: \"b\" }"),
      Ok("LinuxContainer", "4a030a016b", "sysctl { key: \"k\" value: \"\" }"),
      Ok("LinuxResources", "32060a016b120131" "32060a016b120132", "unified { key: \"k\" value: \"2\" }"),
      Ok("LinuxContainer", "52030a0165", "net_devices { key: \"e\" value { } }", "52050a01651200"),
      Ok("LinuxContainer", "52050a01651200", "net_devices { key: \"e\" value { } }"),
      Ok("LinuxContainer", "520c0a01651202180112030a0179", "net_devices { key: \"e\" value { name: \"y\" } }",
         "52080a016512030a0179"),
      Ok("LinuxDevice", "2a00", "file_mode { }"),
      Ok("LinuxDevice", "0a0161", "path: \"a\""),
      DecodeErr("LinuxContainer", "5a0100", "proto: LinuxScheduler: illegal tag 0 (wire type 0)"),
      DecodeErr("LinuxContainer", "1a0512030a0104", "proto: OptionalUInt64: wiretype end group for non-group"),
      // Adjustments, updates and evictions.
      Ok("ContainerAdjustment", "0801", "", "0801"),
      Ok("LinuxContainerAdjustment", "6801", "", "6801"),
      Ok("ContainerUpdate", "188002", "ignore_failure: true"),
      Ok("ContainerUpdate", "1800", ""),
      Ok("ContainerAdjustment", "32051a01616200" "32031a0162", "linux { cgroups_path: \"b\" memory_policy { } }"),
      Ok("LinuxContainerAdjustment", "32053a03120161" "32053a03120162",
         "seccomp_policy { syscalls { action: \"a\" } syscalls { action: \"b\" } }"),
      Ok("ContainerAdjustment", "22030a016b" "22030a016b", "env { key: \"k\" } env { key: \"k\" }"),
      Ok("ContainerAdjustment", "12030a016b", "annotations { key: \"k\" value: \"\" }"),
      Ok("LinuxContainerAdjustment", "4a030a0165", "net_devices { key: \"e\" value { } }"),
      DecodeErr("ContainerAdjustment", "320932073a003a03220100", "proto: LinuxSeccompArg: illegal tag 0 (wire type 0)"),
      // Optional values and field ownership.
      Ok("LinuxMemory", "3a00", "disable_oom_killer { }"),
      Ok("OptionalInt", "08ffffffffffffffffff01", "value: -1"),
      Ok("OptionalUInt32", "088180808010", "value: 1"),
      Ok("OptionalRepeatedString", "0a0161" "0a00" "0a0162", "value: \"a\" value: \"\" value: \"b\""),
      Ok("FieldOwners", "0a0e08fbffffffffffffffff01120161", "simple { key: -5 value: \"a\" }"),
      Ok("FieldOwners", "0a050801120161" "0a050801120162", "simple { key: 1 value: \"b\" }"),
      Ok("FieldOwners", "120408071200", "compound { key: 7 value { } }"),
      Ok("OwningPlugins", "0a030a0163", "owners { key: \"c\" value { } }", "0a050a01631200"),
      Ok("OwningPlugins", "0a050a01631200", "owners { key: \"c\" value { } }"),
      // An entry whose value fails is not stored; an earlier one stays whole.
      DecodeErr("OwningPlugins", "0a050a01611200" "0a060a0163120100", "proto: FieldOwners: illegal tag 0 (wire type 0)",
          "owners { key: \"a\" value { } }"),
      DecodeErr("OwningPlugins", "0a0c0a016312070a050801120178" "0a060a0163120100",
          "proto: FieldOwners: illegal tag 0 (wire type 0)",
          "owners { key: \"c\" value { simple { key: 1 value: \"x\" } } }"),
      Ok("CompoundFieldOwners", "0a080a016b1201761801", "owners { key: \"k\" value: \"v\" }", "0a060a016b120176"),
      // Seccomp and RDT.
      Ok("LinuxRdt", "208002", "remove: true"),
      Ok("LinuxRdt", "2000", ""),
      Ok("LinuxSeccompArg", "088580808010", "index: 5"),
      Ok("LinuxSeccompArg", "10ffffffffffffffffff01", "value: 18446744073709551615"),
      Ok("LinuxSeccomp", "3a030a0161" "3a030a0162", "syscalls { names: \"a\" } syscalls { names: \"b\" }"),
      DecodeErr("LinuxRdt", "00", "proto: LinuxRdt: illegal tag 0 (wire type 0)"),
      Ok("LinuxRdt", "0a030a0161" "0a030a0162", "clos_id { value: \"b\" }"),
      Ok("LinuxRdt", "12030a0161" "12030a0162", "schemata { value: \"a\" value: \"b\" }"),
  });
  // clang-format on
}

// Callers tell these errors apart with faultset::Is, so matching text is not enough: each failure
// has to match its shared value. In "0a011c" the end-group byte 1c lies inside a map entry and
// yields ErrUnexpectedEndOfGroup; directly in a message such a tag gives a text with the message's
// name instead. The length in "0a80808080808080808001" is 2^63, which is negative once signed.
TEST(PlexaVTDecodeTest, TheSharedErrorsAreSingleValues) {
  struct Case {
    std::string message, hex;
    const Error& want;
  } cases[] = {
      {"PluginInstance", "0a05", vt::ErrUnexpectedEOF()},
      {"LinuxContainerAdjustment", "42030a0561", vt::ErrUnexpectedEOF()},
      {"User", "ffffffffffffffffffff", vt::ErrIntOverflow()},
      {"OwningPlugins", "0a80808080808080808001", vt::ErrInvalidLength()},
      {"FieldOwners", "0a011c", vt::ErrUnexpectedEndOfGroup()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + c.hex);
    // A fresh message per case keeps the leftovers of one failure from reaching the next, as
    // decoding merges.
    auto m = NewMessage(c.message);
    auto r = Decode(m.get(), Unhex(c.hex));
    ASSERT_FALSE(r);
    EXPECT_TRUE(faultset::Is(r.error(), c.want));
    // The decoder's end of input is not the connection's.
    EXPECT_FALSE(faultset::Is(r.error(), ferrow::ErrUnexpectedEOF()));
  }
  EXPECT_FALSE(faultset::Is(vt::ErrUnexpectedEOF(), ferrow::ErrUnexpectedEOF()));
}

}  // namespace
}  // namespace hullbay::plexa::api
