/*
 * Checks which paths into an event message produce text and which produce nothing, first by asking
 * Field directly and then through parsed filters. The cases go from single fields to label maps,
 * nested messages and Any payloads, including a very deep chain. The last test walks the schema
 * files themselves to count the messages that answer.
 */
#include "api/events/fieldpath.h"

#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>

#include "events/container.pb.h"
#include "events/content.pb.h"
#include "events/image.pb.h"
#include "events/sandbox.pb.h"
#include "events/snapshot.pb.h"
#include "events/task.pb.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay::events {
namespace {

using Path = std::vector<std::string>;
using Answer = std::pair<std::string, bool>;

// Takes the path by value so that cases can pass brace lists; the vector lives until Field has
// returned its own copy of the text.
Answer Ask(const google::protobuf::Message& m, Path p) { return Field(m, p); }
// What Field returns when nothing is found. An empty text paired with true is a different answer,
// which Labels relies on.
const Answer kNo{"", false};

TEST(FieldPath, TextBooleanAndNone) {
  TaskExit exit;
  exit.set_container_id("c1");
  exit.set_pid(42);
  exit.set_exit_status(3);
  exit.mutable_exited_at()->set_seconds(5);
  struct Case {
    Path path;
    Answer want;
  } cases[] = {
      {{}, kNo},
      {{"id"}, kNo},  // empty text is no answer
      {{"container_id"}, {"c1", true}},
      {{"container_id", "more", "ignored"}, {"c1", true}},
      {{"CONTAINER_ID"}, kNo},
      {{"pid"}, kNo},
      {{"exit_status"}, kNo},
      {{"exited_at"}, kNo},
      {{"nope"}, kNo},
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(exit, c.path), c.want) << ::testing::PrintToString(c.path);
  exit.set_id("e1");
  // A string field ends the walk, so path elements after it are ignored.
  EXPECT_EQ(Ask(exit, {"id", "x"}), Answer("e1", true));

  TaskIO io;
  // A bool answers even when it was not set, unlike a string, which has to be non-empty.
  EXPECT_EQ(Ask(io, {"terminal"}), Answer("false", true));
  io.set_terminal(true);
  EXPECT_EQ(Ask(io, {"terminal"}), Answer("true", true));

  TaskCreate create;
  create.add_rootfs()->set_type("overlay");
  create.set_pid(7);
  // rootfs has an entry, yet repeated fields do not answer.
  EXPECT_EQ(Ask(create, {"rootfs"}), kNo);
  // An absent nested message stops the walk; its fields are not read as defaults.
  EXPECT_EQ(Ask(create, {"io", "stdout"}), kNo);
  create.mutable_io()->set_stdout("/out");
  EXPECT_EQ(Ask(create, {"io", "stdout"}), Answer("/out", true));
  // Stepping into io uses up the path, and an empty path has no answer: a message has no text of
  // its own.
  EXPECT_EQ(Ask(create, {"io"}), kNo);

  ContentCreate cc;
  cc.set_mediatype("application/x");
  cc.set_size(10);
  EXPECT_EQ(Ask(cc, {"mediaType"}), Answer("application/x", true));
  EXPECT_EQ(Ask(cc, {"media_type"}), kNo);
  EXPECT_EQ(Ask(cc, {"size"}), kNo);

  SandboxExit se;
  se.set_sandbox_id("sb");
  EXPECT_EQ(Ask(se, {"sandbox_id"}), Answer("sb", true));

  SnapshotCommit sc;
  sc.set_snapshotter("overlayfs");
  EXPECT_EQ(Ask(sc, {"snapshotter"}), Answer("overlayfs", true));
}

TEST(FieldPath, Labels) {
  services::images::v1::ImageCreate ic;
  ic.set_name("img");
  EXPECT_EQ(Ask(ic, {"labels", "a"}), kNo);
  EXPECT_EQ(Ask(ic, {"labels"}), kNo);
  (*ic.mutable_labels())["a.b"] = "v";
  (*ic.mutable_labels())["empty"] = "";
  // The elements after "labels" are joined with dots, so "a" and "b" look up the key "a.b". The
  // key has to match whole, which is why "a" alone finds nothing.
  EXPECT_EQ(Ask(ic, {"labels", "a", "b"}), Answer("v", true));
  EXPECT_EQ(Ask(ic, {"labels", "a"}), kNo);
  // An entry with an empty value counts as found, in contrast to an empty string field.
  EXPECT_EQ(Ask(ic, {"labels", "empty"}), Answer("", true));
  EXPECT_EQ(Ask(ic, {"labels"}), kNo);
  (*ic.mutable_labels())[""] = "root";
  // With nothing after "labels" the joined key is the empty string, so this answers only once an
  // entry with that key exists.
  EXPECT_EQ(Ask(ic, {"labels"}), Answer("root", true));
  EXPECT_EQ(ic.GetDescriptor()->full_name(), "hullbay.services.images.v1.ImageCreate");
}

TEST(FieldPath, NestedAndAny) {
  ContainerCreate cc;
  cc.set_id("c");
  EXPECT_EQ(Ask(cc, {"runtime", "name"}), kNo);
  cc.mutable_runtime()->set_name("io.hullbay.runc.v2");
  EXPECT_EQ(Ask(cc, {"runtime", "name"}), Answer("io.hullbay.runc.v2", true));
  EXPECT_EQ(Ask(cc, {"runtime", "options", "root"}), kNo);  // absent options

  // runc options have no accessor.
  runc::v1::Options opts;
  opts.set_root("/r");
  auto* any = cc.mutable_runtime()->mutable_options();
  any->set_type_url("hullbay.runc.v1.Options");
  any->set_value(opts.SerializeAsString());
  EXPECT_EQ(Ask(cc, {"runtime", "options", "root"}), kNo);

  // An event inside the Any answers through its own accessor.
  TaskOOM oom;
  oom.set_container_id("x");
  any->set_type_url("hullbay.events.TaskOOM");
  any->set_value(oom.SerializeAsString());
  EXPECT_EQ(Ask(cc, {"runtime", "options", "container_id"}), Answer("x", true));
  // Bytes that do not parse as the named type give no answer, not an error; the unknown type name
  // below ends the same way.
  any->set_value("\xff\xff");
  EXPECT_EQ(Ask(cc, {"runtime", "options", "container_id"}), kNo);
  any->set_type_url("no.such.Type");
  EXPECT_EQ(Ask(cc, {"runtime", "options", "container_id"}), kNo);
}

// Events inside Anys inside events, as deep as the path goes: one step per
// path element, without a call per level.
TEST(FieldPath, DeeplyNestedAnys) {
  // Large enough that one nested call per level would cost thousands of stack frames.
  constexpr int kLevels = 3000;
  ContainerCreate inner;
  inner.set_id("deep");
  std::string bytes = inner.SerializeAsString();
  // Builds from the inside out: each round wraps the previous bytes in a new outer event. bytes is
  // moved from and then assigned again before the next round reads it.
  for (int i = 0; i < kLevels; i++) {
    ContainerCreate outer;
    auto* any = outer.mutable_runtime()->mutable_options();
    any->set_type_url("hullbay.events.ContainerCreate");
    any->set_value(std::move(bytes));
    bytes = outer.SerializeAsString();
  }
  ContainerCreate top;
  // Parsing the top event does not descend into the chain, because an Any keeps its content as
  // plain bytes; Field decodes one level at a time.
  ASSERT_TRUE(top.ParseFromString(bytes));
  Path p;
  // Each level takes two elements, so the path has 2 * 3000 + 1 = 6001 elements with the final
  // "id".
  for (int i = 0; i < kLevels; i++) p.insert(p.end(), {"runtime", "options"});
  p.push_back("id");
  EXPECT_EQ(Ask(top, p), Answer("deep", true));
  p.erase(p.begin(), p.begin() + 2);  // one level short: the id of an outer event, empty
  EXPECT_EQ(Ask(top, p), kNo);
}

// Runs the whole way from filter text through EventAdaptor to Field. A bare "id" asks for
// presence, and the empty id of exit does not count as present. Both spellings of the label,
// dotted and quoted, reach the key "a.b".
TEST(FieldPath, FiltersReachEventFields) {
  TaskExit exit;
  exit.set_container_id("c1");
  services::images::v1::ImageUpdate iu;
  (*iu.mutable_labels())["a.b"] = "x";
  struct {
    const char* filter;
    const google::protobuf::Message* event;
    bool want;
  } cases[] = {
      {"container_id==c1", &exit, true},
      {"container_id==c2", &exit, false},
      {"id", &exit, false},
      {"labels.a.b==x", &iu, true},
      {"labels.\"a.b\"", &iu, true},
  };
  for (const auto& c : cases) {
    auto f = filters::Parse(c.filter);
    ASSERT_TRUE(f) << c.filter << ": " << f.error().Text();
    EXPECT_EQ((*f)->Match(EventAdaptor(*c.event)), c.want) << c.filter;
  }
}

TEST(FieldPath, EveryEventMessageHasAnAccessor) {
  int n = 0;
  for (const char* file : {"events/container.proto", "events/content.proto", "events/image.proto",
                           "events/namespace.proto", "events/sandbox.proto", "events/snapshot.proto",
                           "events/task.proto"}) {
    const auto* f = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file);
    ASSERT_NE(f, nullptr) << file;
    // A std::function, because the lambda calls itself for nested types. Those include the
    // generated entry types of map fields, which HasFieldPath rejects, so they do not add to n.
    std::function<void(const google::protobuf::Descriptor*)> walk = [&](const auto* d) {
      if (HasFieldPath(d)) n++;
      for (int i = 0; i < d->nested_type_count(); i++) walk(d->nested_type(i));
    };
    for (int i = 0; i < f->message_type_count(); i++) walk(f->message_type(i));
  }
  // The total over the files listed above; adding or removing an event message there changes it.
  EXPECT_EQ(n, 29);
}

}  // namespace
}  // namespace hullbay::events
