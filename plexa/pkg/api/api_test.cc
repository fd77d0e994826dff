/*
 * Checks the generated protocol classes against the expected schema, then checks how the records
 * behave. The schema tests walk the descriptors in the generated pool and compare numbers, names,
 * order and types with a text file or with lists written out here. The record tests cover reads of
 * absent fields, clearing, wire bytes, the compressed descriptor and the container times. Much of
 * this rests on declaration order, so moving a message, enum or field in the schema breaks tests
 * even where the wire format stays the same.
 */
#include "plexa/pkg/api/api.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace hullbay::plexa::api {
namespace {

namespace pb = google::protobuf;

// Returns null when no schema is registered under that path, so callers that go on to read it
// assert on the result first.
const pb::FileDescriptor* Schema() {
  return pb::DescriptorPool::generated_pool()->FindFileByName(kSchemaPath);
}

// Gives a type as the testdata file spells it: scalars by their proto name, messages and enums by
// their name without the package. A map from string to string comes out as "map<string,string>".
std::string TypeName(const pb::FieldDescriptor* f) {
  // The package has 22 characters and the dot after it is one more, so cutting 23 from
  // "plexa.pkg.api.v1alpha1.Mount" leaves "Mount".
  auto rel = [](const std::string& full) { return full.substr(std::string(kPackage).size() + 1); };
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_MESSAGE:
      // A map field is also of message type, backed by a generated entry message, so it must be
      // caught before the plain message name is returned.
      if (f->is_map()) {
        return "map<" + TypeName(f->message_type()->map_key()) + "," + TypeName(f->message_type()->map_value()) + ">";
      }
      return rel(f->message_type()->full_name());
    case pb::FieldDescriptor::TYPE_ENUM:
      return rel(f->enum_type()->full_name());
    default:
      return f->type_name();
  }
}

// Strips spaces only; a tab would stay in the text.
std::string Trim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Each line of the file stands for one message, in declaration order: its name, a colon, then
// field specs split by semicolons. A spec is a number, a name, an optional "repeated" and a type.
TEST(PlexaSchemaTest, EveryFieldHasTheProtocolsNumberTypeAndLabel) {
  const auto* file = Schema();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), kPackage);
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);
  std::ifstream in(HB_PLEXA_TESTDATA "/schema_fields.txt");
  ASSERT_TRUE(in) << "testdata missing";
  std::string line;
  int index = 0;
  while (std::getline(in, line)) {
    // Blank lines and comments do not advance index, so they may stand anywhere in the file.
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    SCOPED_TRACE(name);
    // Must stop the test here, because message_type(index) is not valid past the last message.
    ASSERT_LT(index, file->message_type_count());
    const auto* m = file->message_type(index);
    EXPECT_EQ(m->name(), name) << "message " << index;
    std::stringstream fields(line.substr(colon + 1));
    std::string spec;
    int want = 0;
    while (std::getline(fields, spec, ';')) {
      spec = Trim(spec);
      // A semicolon at the end of the line, or two in a row, yields an empty piece that counts as
      // no field.
      if (spec.empty()) continue;
      std::stringstream ss(spec);
      int number;
      std::string fname, type, label;
      ss >> number >> fname >> type;
      // The third word is either the label or the type. For "3 names repeated string" it is the
      // label, and one more read gets "string".
      if (type == "repeated") {
        label = "repeated";
        ss >> type;
      }
      const auto* f = m->FindFieldByNumber(number);
      // Ends the test on an unknown number, since the checks below read through f.
      ASSERT_NE(f, nullptr) << spec;
      EXPECT_EQ(f->name(), fname) << spec;
      EXPECT_EQ(TypeName(f), type) << spec;
      // Descriptors report a map as repeated, but the file writes it as map<...> without the
      // label.
      bool repeated = f->is_repeated() && !f->is_map();
      EXPECT_EQ(repeated, label == "repeated") << spec;
      // index() is the field's position in the declaration, not its number, so this holds the
      // order of the file to the order of the schema.
      EXPECT_EQ(f->index(), want) << spec << ": declared out of order";
      ++want;
    }
    // Catches fields that the schema has and the file does not list.
    EXPECT_EQ(m->field_count(), want);
    ++index;
  }
  // Without this, a file that ends early would pass, as the loop checks only the lines it finds.
  EXPECT_EQ(index, 86);
  EXPECT_EQ(file->message_type_count(), 86);
}

// The hundred messages are the 86 top-level ones plus 14 map entries, which the protobuf compiler
// creates as nested types. A new map field therefore changes both the total and the entry list.
TEST(PlexaSchemaTest, PoolHoldsHundredMessagesTenEnumsAndThreeServices) {
  const auto* file = Schema();
  ASSERT_NE(file, nullptr);
  // The 86 messages, then the map entries in the order of their messages.
  std::vector<std::string> entries;
  int total = file->message_type_count();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* m = file->message_type(i);
    EXPECT_EQ(m->index(), i);
    for (int j = 0; j < m->nested_type_count(); ++j) {
      // No message may nest an ordinary message: each nested type has to be a map entry.
      EXPECT_TRUE(m->nested_type(j)->options().map_entry()) << m->nested_type(j)->full_name();
      entries.push_back(m->nested_type(j)->full_name().substr(std::string(kPackage).size() + 1));
      ++total;
    }
  }
  EXPECT_EQ(total, 100);
  std::vector<std::string> want_entries = {
      "PodSandbox.LabelsEntry",        "PodSandbox.AnnotationsEntry",     "Container.LabelsEntry",
      "Container.AnnotationsEntry",    "LinuxContainer.SysctlEntry",      "LinuxContainer.NetDevicesEntry",
      "LinuxResources.UnifiedEntry",   "ContainerAdjustment.AnnotationsEntry",
      "LinuxContainerAdjustment.SysctlEntry", "LinuxContainerAdjustment.NetDevicesEntry",
      "CompoundFieldOwners.OwnersEntry", "FieldOwners.SimpleEntry",      "FieldOwners.CompoundEntry",
      "OwningPlugins.OwnersEntry"};
  EXPECT_EQ(entries, want_entries);

  std::vector<std::string> enums;
  // Top-level enums are collected first and nested ones after them in message order, which puts
  // LogRequest.Level and SecurityProfile.ProfileType at the end of the expected list.
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
  for (int i = 0; i < file->message_type_count(); ++i) {
    for (int j = 0; j < file->message_type(i)->enum_type_count(); ++j) {
      enums.push_back(file->message_type(i)->enum_type(j)->full_name().substr(std::string(kPackage).size() + 1));
    }
  }
  EXPECT_EQ(enums, (std::vector<std::string>{"Event", "ContainerState", "IOPrioClass", "LinuxSchedulerPolicy",
                                             "LinuxSchedulerFlag", "MpolMode", "MpolFlag", "Field",
                                             "LogRequest.Level", "SecurityProfile.ProfileType"}));

  struct Method {
    std::string name, in, out;
  };
  // Writes each method as "Name(Input)Output" in declaration order, so one comparison covers
  // names, types and order.
  auto methods = [&](const char* svc) {
    std::vector<std::string> out;
    const auto* s = file->FindServiceByName(svc);
    // A missing service gives an empty list, which then fails the caller's comparison instead of
    // crashing.
    if (s == nullptr) return out;
    for (int i = 0; i < s->method_count(); ++i) {
      const auto* m = s->method(i);
      // Streaming does not show in the text form, so it is checked here: every method takes one
      // request and gives one reply.
      EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->full_name();
      out.push_back(m->name() + "(" + m->input_type()->name() + ")" + m->output_type()->name());
    }
    return out;
  };
  // Asserted because service(0) to service(2) are read right after.
  ASSERT_EQ(file->service_count(), 3);
  EXPECT_EQ(file->service(0)->full_name(), "plexa.pkg.api.v1alpha1.Runtime");
  EXPECT_EQ(file->service(1)->full_name(), "plexa.pkg.api.v1alpha1.Plugin");
  EXPECT_EQ(file->service(2)->full_name(), "plexa.pkg.api.v1alpha1.HostFunctions");
  EXPECT_EQ(methods("Runtime"), (std::vector<std::string>{
                                    "RegisterPlugin(RegisterPluginRequest)Empty",
                                    "UpdateContainers(UpdateContainersRequest)UpdateContainersResponse"}));
  EXPECT_EQ(methods("HostFunctions"), (std::vector<std::string>{"Log(LogRequest)Empty"}));
  std::vector<std::string> plugin = {
      "Configure(ConfigureRequest)ConfigureResponse",
      "Synchronize(SynchronizeRequest)SynchronizeResponse",
      "Shutdown(Empty)Empty",
      "RunPodSandbox(RunPodSandboxRequest)RunPodSandboxResponse",
      "UpdatePodSandbox(UpdatePodSandboxRequest)UpdatePodSandboxResponse",
      "PostUpdatePodSandbox(PostUpdatePodSandboxRequest)PostUpdatePodSandboxResponse",
      "StopPodSandbox(StopPodSandboxRequest)StopPodSandboxResponse",
      "RemovePodSandbox(RemovePodSandboxRequest)RemovePodSandboxResponse",
      "CreateContainer(CreateContainerRequest)CreateContainerResponse",
      "PostCreateContainer(PostCreateContainerRequest)PostCreateContainerResponse",
      "StartContainer(StartContainerRequest)StartContainerResponse",
      "PostStartContainer(PostStartContainerRequest)PostStartContainerResponse",
      "UpdateContainer(UpdateContainerRequest)UpdateContainerResponse",
      "PostUpdateContainer(PostUpdateContainerRequest)PostUpdateContainerResponse",
      "StopContainer(StopContainerRequest)StopContainerResponse",
      "RemoveContainer(RemoveContainerRequest)RemoveContainerResponse",
      "StateChange(StateChangeEvent)Empty",
      "ValidateContainerAdjustment(ValidateContainerAdjustmentRequest)ValidateContainerAdjustmentResponse"};
  EXPECT_EQ(methods("Plugin"), plugin);

  // Every message is found by its full name in the generated pool and has
  // a generated class behind it.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(file->message_type(i)->full_name());
    ASSERT_NE(d, nullptr);
    // The prototype lookup gives null for a type that has a descriptor but no generated class.
    EXPECT_NE(pb::MessageFactory::generated_factory()->GetPrototype(d), nullptr) << d->full_name();
  }
}

// The position of a name in its list is also its number, so every enum here must count up from 0
// without gaps. A value inserted in the middle shifts the later ones and fails.
TEST(PlexaSchemaTest, EnumValuesAsTheProtocolNamesThem) {
  struct Case {
    const pb::EnumDescriptor* e;
    std::vector<std::string> names;
  };
  std::vector<Case> cases = {
      {v1alpha1::ContainerState_descriptor(),
       {"CONTAINER_UNKNOWN", "CONTAINER_CREATED", "CONTAINER_PAUSED", "CONTAINER_RUNNING", "CONTAINER_STOPPED"}},
      {v1alpha1::IOPrioClass_descriptor(), {"IOPRIO_CLASS_NONE", "IOPRIO_CLASS_RT", "IOPRIO_CLASS_BE", "IOPRIO_CLASS_IDLE"}},
      {v1alpha1::LinuxSchedulerPolicy_descriptor(),
       {"SCHED_NONE", "SCHED_OTHER", "SCHED_FIFO", "SCHED_RR", "SCHED_BATCH", "SCHED_ISO", "SCHED_IDLE",
        "SCHED_DEADLINE"}},
      {v1alpha1::LinuxSchedulerFlag_descriptor(),
       {"SCHED_FLAG_RESET_ON_FORK", "SCHED_FLAG_RECLAIM", "SCHED_FLAG_DL_OVERRUN", "SCHED_FLAG_KEEP_POLICY",
        "SCHED_FLAG_KEEP_PARAMS", "SCHED_FLAG_UTIL_CLAMP_MIN", "SCHED_FLAG_UTIL_CLAMP_MAX"}},
      {v1alpha1::MpolMode_descriptor(),
       {"MPOL_DEFAULT", "MPOL_PREFERRED", "MPOL_BIND", "MPOL_INTERLEAVE", "MPOL_LOCAL", "MPOL_PREFERRED_MANY",
        "MPOL_WEIGHTED_INTERLEAVE"}},
      {v1alpha1::MpolFlag_descriptor(), {"MPOL_F_STATIC_NODES", "MPOL_F_RELATIVE_NODES", "MPOL_F_NUMA_BALANCING"}},
      {v1alpha1::LogRequest_Level_descriptor(),
       {"LEVEL_UNSPECIFIED", "LEVEL_DEBUG", "LEVEL_INFO", "LEVEL_WARN", "LEVEL_ERROR"}},
      {v1alpha1::SecurityProfile_ProfileType_descriptor(), {"RUNTIME_DEFAULT", "UNCONFINED", "LOCALHOST"}},
      {v1alpha1::Event_descriptor(),
       {"UNKNOWN", "RUN_POD_SANDBOX", "STOP_POD_SANDBOX", "REMOVE_POD_SANDBOX", "CREATE_CONTAINER",
        "POST_CREATE_CONTAINER", "START_CONTAINER", "POST_START_CONTAINER", "UPDATE_CONTAINER",
        "POST_UPDATE_CONTAINER", "STOP_CONTAINER", "REMOVE_CONTAINER", "UPDATE_POD_SANDBOX",
        "POST_UPDATE_POD_SANDBOX", "VALIDATE_CONTAINER_ADJUSTMENT", "LAST"}},
      {v1alpha1::Field_descriptor(),
       {"None",         "Annotations",       "Mounts",          "OciHooks",           "Devices",
        "CdiDevices",   "Env",               "Args",            "MemLimit",           "MemReservation",
        "MemSwapLimit", "MemKernelLimit",    "MemTCPLimit",     "MemSwappiness",      "MemDisableOomKiller",
        "MemUseHierarchy", "CPUShares",      "CPUQuota",        "CPUPeriod",          "CPURealtimeRuntime",
        "CPURealtimePeriod", "CPUSetCPUs",   "CPUSetMems",      "PidsLimit",          "HugepageLimits",
        "BlockioClass", "RdtClass",          "CgroupsUnified",  "CgroupsPath",        "OomScoreAdj",
        "Rlimits",      "IoPriority",        "SeccompPolicy",   "Namespace",          "Sysctl",
        "LinuxNetDevices", "LinuxSched",     "RdtClosID",       "RdtSchemata",        "RdtEnableMonitoring",
        "MemoryPolicy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e->full_name());
    // The loop indexes names by value position, so differing counts must stop the test before it
    // reads past the end.
    ASSERT_EQ(c.e->value_count(), static_cast<int>(c.names.size()));
    for (int i = 0; i < c.e->value_count(); ++i) {
      EXPECT_EQ(c.e->value(i)->number(), i);
      EXPECT_EQ(c.e->value(i)->name(), c.names[i]);
    }
  }
}

// An underscore is dropped and the letter after it capitalised, while other letters keep their
// case: pod_sandbox_id becomes podSandboxId, and CDI_devices becomes CDIDevices.
TEST(PlexaSchemaTest, JSONNamesDropUnderscoresAndCapitalise) {
  struct Case {
    const pb::Descriptor* m;
    int number;
    const char* json;
  } cases[] = {
      {v1alpha1::RegisterPluginRequest::descriptor(), 2, "pluginIdx"},
      {v1alpha1::RegisterPluginRequest::descriptor(), 3, "PLEXAVersion"},
      {v1alpha1::ConfigureRequest::descriptor(), 6, "PLEXAVersion"},
      {v1alpha1::Container::descriptor(), 20, "CDIDevices"},
      {v1alpha1::ContainerAdjustment::descriptor(), 8, "CDIDevices"},
      {v1alpha1::Container::descriptor(), 2, "podSandboxId"},
      {v1alpha1::PodSandbox::descriptor(), 7, "runtimeHandler"},
      {v1alpha1::LinuxSeccompArg::descriptor(), 3, "valueTwo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.m->FindFieldByNumber(c.number)->json_name(), c.json) << c.m->name() << " " << c.number;
  }
}

TEST(PlexaRecordsTest, EnumStringIsTheNameOrTheNumber) {
  EXPECT_EQ(EnumString(v1alpha1::LogRequest::LEVEL_INFO), "LEVEL_INFO");
  // The enum has no value 7, and a cast like this is how a number from a newer peer would look.
  EXPECT_EQ(EnumString(static_cast<v1alpha1::LogRequest_Level>(7)), "7");
  EXPECT_EQ(EnumString(v1alpha1::RUN_POD_SANDBOX), "RUN_POD_SANDBOX");
  // Negative numbers keep their sign in the fallback text.
  EXPECT_EQ(EnumString(static_cast<v1alpha1::Field>(-3)), "-3");
  EXPECT_EQ(EnumString(v1alpha1::SCHED_FIFO), "SCHED_FIFO");
  EXPECT_EQ(EnumString(v1alpha1::MPOL_F_NUMA_BALANCING), "MPOL_F_NUMA_BALANCING");
}

// The records are const or temporary, so the reads go through the plain getters and cannot create
// the nested records they pass.
TEST(PlexaRecordsTest, ReadsOfAbsentRecordsGiveZeroValues) {
  const v1alpha1::PodSandbox pod;
  EXPECT_FALSE(pod.has_linux());
  EXPECT_EQ(pod.linux().namespaces_size(), 0);
  EXPECT_EQ(pod.namespace_(), "");
  const v1alpha1::LinuxContainer lc;
  EXPECT_FALSE(lc.resources().has_memory());
  EXPECT_FALSE(lc.resources().memory().has_limit());
  // Three links are absent here: resources, memory and limit. Each reads as a default instance,
  // down to the value 0.
  EXPECT_EQ(lc.resources().memory().limit().value(), 0);
  EXPECT_EQ(lc.io_priority().class_(), v1alpha1::IOPRIO_CLASS_NONE);
  const v1alpha1::Container c;
  EXPECT_EQ(c.state(), v1alpha1::CONTAINER_UNKNOWN);
  const v1alpha1::StateChangeEvent ev;
  EXPECT_FALSE(ev.has_container());
  EXPECT_EQ(ev.event(), v1alpha1::UNKNOWN);
  EXPECT_FALSE(v1alpha1::ConfigureResponse().has_failure_policy());
  EXPECT_EQ(v1alpha1::ConfigureResponse().events(), 0);
  // False here does not mean that a policy said so; only has_failure_policy() can tell the two
  // apart.
  EXPECT_FALSE(v1alpha1::ConfigureResponse().failure_policy().fail_request());
  EXPECT_EQ(v1alpha1::ValidateContainerAdjustmentRequest().plugins_size(), 0);
  EXPECT_FALSE(v1alpha1::ValidateContainerAdjustmentResponse().reject());
}

TEST(PlexaRecordsTest, ClearedRecordsEncodeToNothing) {
  v1alpha1::Container c;
  c.set_id("c1");
  (*c.mutable_labels())["a"] = "b";
  c.mutable_linux()->mutable_resources()->mutable_memory()->mutable_limit()->set_value(5);
  // An unknown field is kept apart from the declared ones, so it is added to show that Clear drops
  // it too.
  c.GetReflection()->MutableUnknownFields(&c)->AddVarint(99, 1);
  // Makes sure there was something to clear; otherwise the empty result below would prove nothing.
  ASSERT_NE(c.SerializeAsString(), "");
  c.Clear();
  EXPECT_EQ(c.SerializeAsString(), "");
  // The three classes differ, so each pointer is cast to the common base to let them share one
  // list.
  for (const auto* empty : {static_cast<const pb::Message*>(&v1alpha1::RunPodSandboxResponse::default_instance()),
                            static_cast<const pb::Message*>(&v1alpha1::Empty::default_instance()),
                            static_cast<const pb::Message*>(&v1alpha1::RemoveContainerResponse::default_instance())}) {
    EXPECT_EQ(empty->SerializeAsString(), "") << empty->GetTypeName();
  }
}

TEST(PlexaRecordsTest, UnknownFieldsAreKeptAndWrittenBack) {
  // Field 1 is not part of ConfigureResponse or ContainerAdjustment.
  const std::string in = std::string("\x0a\x03xyz", 5) + std::string("\x10\x05", 2);
  v1alpha1::ConfigureResponse r;
  ASSERT_TRUE(r.ParseFromString(in));
  EXPECT_EQ(r.events(), 5);
  EXPECT_EQ(r.GetReflection()->GetUnknownFields(r).field_count(), 1);
  // The order is swapped against the input: known fields are written first and unknown ones after
  // them. A decode and encode keeps the content but not always the byte order.
  EXPECT_EQ(r.SerializeAsString(), std::string("\x10\x05", 2) + std::string("\x0a\x03xyz", 5));
  v1alpha1::ContainerAdjustment a;
  ASSERT_TRUE(a.ParseFromString(std::string("\x0a\x03xyz", 5)));
  EXPECT_EQ(a.SerializeAsString(), std::string("\x0a\x03xyz", 5));
  // A reply without fields still decodes what it does not know.
  v1alpha1::StartContainerResponse s;
  // The bytes are field 1 as a varint with the value 1.
  ASSERT_TRUE(s.ParseFromString(std::string("\x08\x01", 2)));
  EXPECT_EQ(s.SerializeAsString(), std::string("\x08\x01", 2));
}

TEST(PlexaRecordsTest, PresenceOfWrappersShowsOnTheWire) {
  v1alpha1::LinuxDeviceCgroup absent, zero;
  zero.mutable_major()->set_value(0);
  EXPECT_NE(absent.SerializeAsString(), zero.SerializeAsString());
  // The tag 0x1a is field 3, length-delimited, and the length is 0, because a zero inside the
  // wrapper is not written. Presence alone takes these two bytes. The explicit size is needed
  // since the second byte is NUL and would otherwise end the string.
  EXPECT_EQ(zero.SerializeAsString(), std::string("\x1a\x00", 2));
  v1alpha1::LinuxDeviceCgroup back;
  ASSERT_TRUE(back.ParseFromString(zero.SerializeAsString()));
  EXPECT_TRUE(back.has_major());
  EXPECT_EQ(back.major().value(), 0);
  // An empty map and an absent one are the same.
  v1alpha1::Container with_map;
  // Asking for the mutable map adds no entry, so nothing is encoded.
  with_map.mutable_labels();
  EXPECT_EQ(with_map.SerializeAsString(), "");
  // Open enums keep numbers they do not name; lists are not sets.
  v1alpha1::LinuxScheduler s;
  // The named flags run from 0 to 6, so 9 has no name and must still survive the round trip.
  s.add_flags(static_cast<v1alpha1::LinuxSchedulerFlag>(9));
  v1alpha1::LinuxScheduler s2;
  ASSERT_TRUE(s2.ParseFromString(s.SerializeAsString()));
  ASSERT_EQ(s2.flags_size(), 1);
  EXPECT_EQ(s2.flags(0), 9);
  v1alpha1::User u;
  // The repeated 5 shows that duplicates and order are both kept.
  for (uint32_t g : {5u, 7u, 5u}) u.add_additional_gids(g);
  v1alpha1::User u2;
  ASSERT_TRUE(u2.ParseFromString(u.SerializeAsString()));
  EXPECT_EQ(std::vector<uint32_t>(u2.additional_gids().begin(), u2.additional_gids().end()),
            (std::vector<uint32_t>{5, 7, 5}));
  // A net device entry whose value is an empty record goes out with an
  // empty value and comes back as an empty record.
  v1alpha1::LinuxContainerAdjustment l;
  (*l.mutable_net_devices())["-eth0"];
  v1alpha1::LinuxContainerAdjustment l2;
  ASSERT_TRUE(l2.ParseFromString(l.SerializeAsString()));
  // Asserted first because at() must not be called for a missing key.
  ASSERT_EQ(l2.net_devices().count("-eth0"), 1u);
  EXPECT_EQ(l2.net_devices().at("-eth0").name(), "");
}

TEST(PlexaRecordsTest, LegacyDescriptorIsTheCompressedSchemaMadeOnce) {
  const std::string& a = LegacyFileDescriptor();
  const std::string& b = LegacyFileDescriptor();
  // Compares addresses, since equal content could also come from building the string twice.
  EXPECT_EQ(&a, &b);
  ASSERT_GT(a.size(), 2u);
  // 0x1f 0x8b are the two bytes that open every gzip stream.
  EXPECT_EQ(static_cast<unsigned char>(a[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(a[1]), 0x8b);
  // Reads the string in place, so it must outlive both streams; gz unpacks from raw while the
  // parser pulls from gz.
  pb::io::ArrayInputStream raw(a.data(), static_cast<int>(a.size()));
  pb::io::GzipInputStream gz(&raw);
  pb::FileDescriptorProto fdp;
  ASSERT_TRUE(fdp.ParseFromZeroCopyStream(&gz));
  EXPECT_EQ(fdp.name(), "pkg/api/api.proto");
  EXPECT_EQ(fdp.message_type_size(), 86);
  EXPECT_EQ(fdp.message_type(44).name(), "Mount");

  struct Case {
    LegacyDescriptor d;
    std::vector<int> path;
  };
  // Messages and enums are counted separately, so RegisterPluginRequest and the Event enum both
  // have the path {0}. For an enum only the type of the argument matters: None leads to Field, the
  // eighth top-level enum, hence {7}.
  std::vector<Case> cases = {
      {Descriptor(v1alpha1::RegisterPluginRequest()), {0}},
      {Descriptor(v1alpha1::Mount()), {44}},
      {Descriptor(v1alpha1::OwningPlugins()), {85}},
      {DescriptorOf(v1alpha1::FieldOwners::descriptor()->FindNestedTypeByName("SimpleEntry")), {84, 0}},
      {EnumDescriptor(v1alpha1::UNKNOWN), {0}},
      {EnumDescriptor(v1alpha1::None), {7}},
      {EnumDescriptor(v1alpha1::LogRequest::LEVEL_INFO), {3, 0}},
      {EnumDescriptor(v1alpha1::SecurityProfile::LOCALHOST), {57, 0}},
  };
  for (const auto& c : cases) {
    // Every descriptor must share the one compressed string, not hold an equal copy.
    EXPECT_EQ(c.d.file, &a);
    EXPECT_EQ(c.d.path, c.path);
  }
}

TEST(PlexaRecordsTest, ContainerTimesCountFromYearOne) {
  EXPECT_TRUE(GetCreatedAtTime(nullptr).IsZero());
  v1alpha1::Container c;
  // An unset time field reads 0, so it cannot be told from an absent container here.
  EXPECT_TRUE(GetCreatedAtTime(&c).IsZero());
  c.set_created_at(1000000000);
  // One nanosecond before the zero point. The seconds round down to one less and the nanoseconds
  // stay positive, which gives 999999999 below instead of -1.
  c.set_started_at(-1);
  c.set_finished_at(1500);
  // 1000000000 nanoseconds carry over into exactly one second, leaving 0 nanoseconds.
  EXPECT_EQ(GetCreatedAtTime(&c).Unix(), timestamp::Timestamp::kZeroUnixSeconds + 1);
  EXPECT_EQ(GetCreatedAtTime(&c).Nanos(), 0);
  EXPECT_LT(GetStartedAtTime(&c), timestamp::Timestamp());
  EXPECT_EQ(GetStartedAtTime(&c).Unix(), timestamp::Timestamp::kZeroUnixSeconds - 1);
  EXPECT_EQ(GetStartedAtTime(&c).Nanos(), 999999999);
  EXPECT_EQ(GetFinishedAtTime(&c).Nanos(), 1500);
}

}  // namespace
}  // namespace hullbay::plexa::api
