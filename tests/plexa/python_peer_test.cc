// Every plexa message, filled field by field through reflection, goes to
// Python's protobuf runtime (compiled from the same api.proto) and back,
// encoded once by the stock runtime and once by our generated codec (maps
// with two entries each, in the container's order).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"
#include "plexa/pkg/api/api.h"
#include "plexa/pkg/api/vt.h"
#include "plexa/pkg/api/vt_testing.h"

namespace hullbay::plexa::api {
namespace {

namespace pb = google::protobuf;

// Fills every field of `m` with a value that is not the default, nested
// messages down to `depth` levels, lists and maps with two entries. Enum
// lists get a number the enum does not name, to show that enums stay open.
class Filler {
 public:
  void Fill(pb::Message* m, int depth) {
    const auto* d = m->GetDescriptor();
    const auto* r = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      if (f->is_map()) {
        for (int k = 0; k < 2; ++k) {
          pb::Message* entry = r->AddMessage(m, f);
          FillScalarOrMessage(entry, entry->GetDescriptor()->map_key(), depth);
          FillScalarOrMessage(entry, entry->GetDescriptor()->map_value(), depth);
        }
      } else if (f->is_repeated()) {
        if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE && depth <= 0) continue;
        for (int k = 0; k < 2; ++k) AddRepeated(m, f, depth, k);
      } else {
        FillScalarOrMessage(m, f, depth);
      }
    }
  }

 private:
  int next_ = 1;

  std::string Text() { return "t\xc3\xbc-" + std::to_string(next_++); }  // "tü-N": not only ASCII

  void FillScalarOrMessage(pb::Message* m, const pb::FieldDescriptor* f, int depth) {
    const auto* r = m->GetReflection();
    int n = next_++;
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING: r->SetString(m, f, Text()); break;
      case pb::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(m, f, -n); break;
      case pb::FieldDescriptor::CPPTYPE_INT64: r->SetInt64(m, f, -(int64_t{1} << 40) - n); break;
      case pb::FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(m, f, 0x80000000u + n); break;
      case pb::FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(m, f, (uint64_t{1} << 63) + n); break;
      case pb::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(m, f, true); break;
      case pb::FieldDescriptor::CPPTYPE_ENUM:
        r->SetEnumValue(m, f, f->enum_type()->value(f->enum_type()->value_count() - 1)->number());
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        // Wrappers and empty messages are always filled: present-but-empty
        // must survive too.
        if (depth > 0 || f->message_type()->field_count() <= 1) Fill(r->MutableMessage(m, f), depth - 1);
        break;
      default: ADD_FAILURE() << "unexpected type of " << f->full_name();
    }
  }

  void AddRepeated(pb::Message* m, const pb::FieldDescriptor* f, int depth, int k) {
    const auto* r = m->GetReflection();
    int n = next_++;
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING: r->AddString(m, f, k == 0 ? Text() : ""); break;
      case pb::FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(m, f, k == 0 ? 0 : 0xffffffffu - n); break;
      case pb::FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(m, f, k == 0 ? 1 : 99); break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        // The second element stays empty.
        if (k == 0) {
          Fill(r->AddMessage(m, f), depth - 1);
        } else {
          r->AddMessage(m, f);
        }
        break;
      default: ADD_FAILURE() << "unexpected list type of " << f->full_name();
    }
  }
};

using vt_testing::Codecs;
using vt_testing::Hex;
using vt_testing::Unhex;

constexpr const char* kPeer = R"PY(
import sys
from google.protobuf import json_format
from pkg.api import api_pb2

# What Python's runtime sees of the schema.
fd = api_pb2.DESCRIPTOR
assert fd.name == "pkg/api/api.proto", fd.name
assert fd.package == "plexa.pkg.api.v1alpha1", fd.package
assert len(fd.message_types_by_name) == 86, len(fd.message_types_by_name)
assert list(fd.services_by_name) == ["Runtime", "Plugin", "HostFunctions"], list(fd.services_by_name)

out = []
for line in sys.stdin:
    name, _, data = line.rstrip("\n").partition(" ")
    cls = getattr(api_pb2, name.rsplit(".", 1)[1])
    msg = cls()
    msg.ParseFromString(bytes.fromhex(data))
    if name.endswith(".RegisterPluginRequest"):
        j = json_format.MessageToDict(msg)
        assert "pluginIdx" in j and "PLEXAVersion" in j, j
    if name.endswith(".Container"):
        assert "CDIDevices" in json_format.MessageToDict(msg)
    out.append(name + " " + msg.SerializeToString().hex())
print("\n".join(out))
)PY";

TEST(PlexaPythonPeerTest, EveryMessageTravelsBothWays) {
  testutil::TempDir dir("plexa-py");
  process::Cmd gen;
  gen.args = {"protoc", "-I" HB_PLEXA_PROTO_ROOT, "--python_out=" + dir.path(), "pkg/api/api.proto"};
  gen.env = {"PATH=/usr/bin:/bin"};
  auto g = process::Run(Context(), gen);
  ASSERT_TRUE(g) << g.error().Text();

  const auto* file = pb::DescriptorPool::generated_pool()->FindFileByName(kSchemaPath);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->message_type_count(), 86);
  std::vector<std::unique_ptr<pb::Message>> sent;
  std::string input;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* d = file->message_type(i);
    std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
    Filler().Fill(m.get(), 3);
    input += d->full_name() + " " + Hex(m->SerializeAsString()) + "\n";
    sent.push_back(std::move(m));
  }
  // The same messages again, encoded by the generated codec.
  for (int i = 0; i < file->message_type_count(); ++i) {
    auto vt = Codecs().at(sent[i]->GetDescriptor()->full_name()).marshal(sent[i].get());
    ASSERT_TRUE(vt) << vt.error().Text();
    input += sent[i]->GetDescriptor()->full_name() + " " + Hex(*vt) + "\n";
  }
  for (int i = 0; i < file->message_type_count(); ++i) sent.push_back(std::unique_ptr<pb::Message>(sent[i]->New()));
  for (int i = 0; i < file->message_type_count(); ++i) sent[86 + i]->CopyFrom(*sent[i]);

  std::ofstream(dir.File("peer.py")) << kPeer;
  process::Cmd py;
  py.args = {"/usr/bin/python3", dir.File("peer.py")};
  py.env = {"PYTHONPATH=" + dir.path(), "PATH=/usr/bin:/bin"};
  py.stdin_ = process::Stdio::Data(input);
  auto out = process::Run(Context(), py);
  if (!out) {
    const auto* e = faultset::As<process::ExitError>(out.error());
    FAIL() << out.error().Text() << "\n" << (e ? e->stderr_data : "");
  }
  std::stringstream lines(out->stdout_data);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ASSERT_LT(i, sent.size());
    std::string name = line.substr(0, line.find(' '));
    std::string data = Unhex(line.substr(line.find(' ') + 1));
    const auto& want = *sent[i];
    EXPECT_EQ(name, want.GetDescriptor()->full_name());
    std::unique_ptr<pb::Message> back(want.New());
    if (i < 86) {
      ASSERT_TRUE(back->ParseFromString(data)) << name;
    } else {
      auto r = Codecs().at(name).unmarshal(back.get(), vt_testing::Bytes(data));
      ASSERT_TRUE(r) << name << ": " << r.error().Text();
    }
    std::string diff;
    pb::util::MessageDifferencer differ;
    differ.ReportDifferencesToString(&diff);
    EXPECT_TRUE(differ.Compare(want, *back)) << name << ": " << diff;
    if (want.GetDescriptor()->field_count() > 0) {
      EXPECT_GT(want.ByteSizeLong(), 0u) << name << " was sent empty";
    }
    ++i;
  }
  EXPECT_EQ(i, sent.size());
}

}  // namespace
}  // namespace hullbay::plexa::api
