// The merge of plug-in answers, one table per kind of field: each case is
// the container, the answers in plug-in order, and what the reply, the
// container and the owners hold afterwards (or the error).
#include "plexa/pkg/adaptation/result.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "plexa/pkg/api/owners.h"

namespace hullbay::plexa::adaptation {
namespace {

namespace api = ::hullbay::plexa::api;

// Builds a message from protobuf text format. A text that does not parse records a test failure
// and prints itself, but the half-filled message is still returned and the case runs on, so look
// for this failure first when a case shows odd results.
template <typename M>
M Parse(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// Prints a protobuf map as "k=v" pairs joined by commas. The map's own iteration order is
// unspecified, so the entries pass through a std::map first; without that the expected texts would
// not be stable. Removal marks come before the plain keys, as "-" sorts below letters: keys "a"
// and "-a" give "-a=,a=2".
template <typename Map>
std::string Render(const Map& m) {
  std::map<std::string, std::string> sorted;
  for (const auto& [k, v] : m) {
    // The branch is chosen at compile time because neither side compiles for the other kind of
    // value: a string has no ShortDebugString, and a message cannot be assigned to a string.
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
      sorted[k] = v;
    } else {
      sorted[k] = v.ShortDebugString();
    }
  }
  std::string out;
  for (const auto& [k, v] : sorted) out += (out.empty() ? "" : ",") + k + "=" + v;
  return out;
}

// Prints a repeated field joined by ";" and, unlike Render, keeps the list's own order, since the
// position of an entry is part of what the cases check: a replaced environment variable has to
// come out last, and hooks in plug-in order.
template <typename List>
std::string RenderList(const List& l) {
  std::string out;
  for (const auto& e : l) {
    if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::string>) {
      out += (out.empty() ? "" : ";") + e;
    } else {
      out += (out.empty() ? "" : ";") + e.ShortDebugString();
    }
  }
  return out;
}

// One plug-in's turn. The update and stop events use the same text form; their tests move the
// update list into the answer type of the event before applying it.
struct Answer {
  std::string plugin;
  std::string text;  // a CreateContainerResponse
};

// What one table looks at: the reply's adjustment, the container after the
// merge and the owners.
using View = std::function<std::string(const v1::ContainerAdjustment&, const v1::Container&, const v1::OwningPlugins&)>;

// `want` has two meanings, picked by `error`: the full view after the last answer, or the exact
// text of the failure. Cases that leave out the fifth initializer expect success.
struct Case {
  std::string name;
  std::string container;  // text of the request's container (id "c1" added)
  std::vector<Answer> answers;
  std::string want;       // the view, or the error text
  bool error = false;
};

// Folds the answers (CreateContainerResponse texts, each made into the
// event's answer by `answer`) into `r` in order: whether one failed, and
// the failure's text or else the view of the result.
template <typename MakeAnswer>
std::pair<bool, std::string> Fold(MergeResult& r, const std::vector<Answer>& answers, MakeAnswer answer,
                                  const std::function<std::string()>& view) {
  // Stops at the first answer that fails, so later answers are not applied and the view is not
  // taken. Each parsed response dies at the end of its round while the view is read after the
  // loop, so the result must hold copies and nothing that points into an answer.
  for (const Answer& a : answers) {
    auto resp = Parse<v1::CreateContainerResponse>(a.text);
    auto outcome = answer(resp, a.plugin);
    if (!outcome) return {true, outcome.error().Text()};
  }
  // The view is passed as a callable and not as a ready string because it has to read the result
  // and the request after the last answer went in.
  return {false, view()};
}

// Gives every case a fresh request and a fresh result, so that no claim or container change
// carries over from one case to the next. The container ID is fixed to "c1", which Owner and the
// hooks lookup rely on.
void RunCreateTable(const std::vector<Case>& cases, const View& view) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the result, and so destroyed after it: the result keeps a pointer to this
    // request and writes the merge into its container.
    v1::CreateContainerRequest req;
    *req.mutable_container() = Parse<v1::Container>("id: \"c1\" " + c.container);
    MergeResult r = MergeResult::ForCreate(&req);
    // The container is read from `req` itself, because a creation merges in place; the adjustment
    // and the owners come from the result.
    auto [failed, got] = Fold(
        r, c.answers, [&](const v1::CreateContainerResponse& resp, const std::string& p) { return r.Apply(&resp, p); },
        [&] { return view(r.Adjustment(), req.container(), r.Owners()); });
    // Both checks are non-fatal, so when a case fails unexpectedly the second one still prints the
    // error text as `got`.
    EXPECT_EQ(failed, c.error);
    EXPECT_EQ(got, c.want);
  }
}

// Looks up who owns a field of container "c1". Without a key it searches the fields that have one
// owner, with a key the fields owned per entry, such as one mount destination. Anything missing on
// the way gives "", which the cases read as "nobody claimed it"; a name with "-" in front, as in
// "-10-b", is a claim left by a removal.
std::string Owner(const v1::OwningPlugins& o, int field, const std::string& key = "") {
  auto it = o.owners().find("c1");
  if (it == o.owners().end()) return "";
  if (key.empty()) {
    auto s = it->second.simple().find(field);
    return s == it->second.simple().end() ? "" : s->second;
  }
  auto c = it->second.compound().find(field);
  if (c == it->second.compound().end()) return "";
  auto k = c->second.owners().find(key);
  return k == c->second.owners().end() ? "" : k->second;
}

// Annotations, sysctls and net devices share one view, so each case also shows that the maps it
// does not touch stay empty. The owner shown is that of annotation "a", whatever other keys a case
// sets.
TEST(Merge, KeyedMaps) {
  View view = [](const v1::ContainerAdjustment& adj, const v1::Container& c, const v1::OwningPlugins& o) {
    return "reply " + Render(adj.annotations()) + " | ctr " + Render(c.annotations()) + " | owner " +
           Owner(o, v1::Annotations, "a") + " | sysctl " + Render(adj.linux().sysctl()) + " / " +
           Render(c.linux().sysctl()) + " | net " + Render(adj.linux().net_devices()) + " / " +
           Render(c.linux().net_devices());
  };
  // For these maps a removal mark goes into the reply, while the container keeps its entry:
  // "-eth1" appears in the reply and eth1 is still in the container. The mark also lifts an
  // earlier claim. After 05-a sets a=1, an answer of 10-b with "-a" and a=2 does not conflict; the
  // reply holds "-a=,a=2", the container a=2, and 10-b is the owner. Without the mark, the second
  // setter of "a" fails.
  RunCreateTable(
      {
          {"two plug-ins, two keys",
           "annotations { key: \"x\" value: \"0\" }",
           {{"05-a", "adjust { annotations { key: \"a\" value: \"1\" } }"},
            {"10-b", "adjust { annotations { key: \"b\" value: \"2\" } }"}},
           "reply a=1,b=2 | ctr a=1,b=2,x=0 | owner 05-a | sysctl  /  | net  / "},
          {"same key conflicts, later plug-in named first",
           "",
           {{"05-a", "adjust { annotations { key: \"a\" value: \"1\" } }"},
            {"20-c", "adjust { annotations { key: \"a\" value: \"2\" } }"}},
           "plugins \"20-c\" and \"05-a\" both tried to set Annotations a",
           true},
          {"remove and set the same key in one answer, over an earlier owner",
           "",
           {{"05-a", "adjust { annotations { key: \"a\" value: \"1\" } }"},
            {"10-b", "adjust { annotations { key: \"-a\" value: \"\" } annotations { key: \"a\" value: \"2\" } }"}},
           "reply -a=,a=2 | ctr a=2 | owner 10-b | sysctl  /  | net  / "},
          {"a removal alone keeps the container's key, and a later plug-in may set it",
           "annotations { key: \"a\" value: \"0\" }",
           {{"05-a", "adjust { annotations { key: \"-a\" value: \"\" } }"},
            {"10-b", "adjust { annotations { key: \"a\" value: \"9\" } }"}},
           "reply -a=,a=9 | ctr a=9 | owner 10-b | sysctl  /  | net  / "},
          {"sysctl and net devices, with removal marks",
           "linux { sysctl { key: \"k\" value: \"0\" } net_devices { key: \"eth1\" value { name: \"n\" } } }",
           {{"05-a", "adjust { linux { sysctl { key: \"k\" value: \"1\" } sysctl { key: \"-old\" value: \"\" } "
                     "net_devices { key: \"-eth1\" value {} } net_devices { key: \"eth2\" value { name: \"m\" } } } }"}},
           "reply  | ctr  | owner  | sysctl -old=,k=1 / k=1 | net -eth1=,eth2=name: \"m\" / eth1=name: \"n\",eth2=name: \"m\""},
          {"sysctl conflict",
           "",
           {{"05-a", "adjust { linux { sysctl { key: \"k\" value: \"1\" } } }"},
            {"10-b", "adjust { linux { sysctl { key: \"k\" value: \"2\" } } }"}},
           "plugins \"10-b\" and \"05-a\" both tried to set Sysctl k",
           true},
      },
      view);
}

// Mounts, environment and devices are lists whose entries are found by destination, name or path.
// Unlike the maps, a removal here does take the entry out of the container. What reaches the reply
// differs: a mount's removal entry stays in it, while removals of variables and devices do not
// show there.
TEST(Merge, KeyedLists) {
  // Reply and container print differently for the environment, since the reply holds key and value
  // records and the container plain "NAME=value" strings. The owner in brackets is that of the
  // mount at "/m".
  View view = [](const v1::ContainerAdjustment& adj, const v1::Container& c, const v1::OwningPlugins& o) {
    return "mounts " + RenderList(adj.mounts()) + " / " + RenderList(c.mounts()) + " (" +
           Owner(o, v1::Mounts, "/m") + ") | env " + RenderList(adj.env()) + " / " + RenderList(c.env()) +
           " | dev " + RenderList(adj.linux().devices()) + " / " + RenderList(c.linux().devices());
  };
  // Environment traced: the container has A=1, B=2, A=3 and C, and the answer sets A=9 and removes
  // C. Both A strings and C go, B=2 stays and A=9 is added at the end, giving "B=2;A=9". For
  // mounts, 10-b's removal of what 05-a added leaves the owner "-10-b", so 20-c's later addition
  // conflicts with 10-b and not with 05-a. Claims are made entry by entry, which is why one answer
  // naming "/m" twice conflicts with itself.
  RunCreateTable(
      {
          {"a mount added, then removed by a later plug-in",
           "",
           {{"05-a", "adjust { mounts { destination: \"/m\" source: \"/s\" } }"},
            {"10-b", "adjust { mounts { destination: \"-/m\" } }"}},
           // The reply keeps the removal entry itself.
           "mounts destination: \"-/m\" /  (-10-b) | env  /  | dev  / "},
          {"a third plug-in adding it again conflicts with the remover",
           "",
           {{"05-a", "adjust { mounts { destination: \"/m\" source: \"/s\" } }"},
            {"10-b", "adjust { mounts { destination: \"-/m\" } }"},
            {"20-c", "adjust { mounts { destination: \"/m\" source: \"/t\" } }"}},
           "plugins \"20-c\" and \"10-b\" both tried to set Mounts /m",
           true},
          {"removal of a mount nobody added goes to the reply marked; it leaves the container",
           "mounts { destination: \"/m\" source: \"/old\" } mounts { destination: \"/keep\" }",
           {{"05-a", "adjust { mounts { destination: \"-/m\" } }"}},
           "mounts destination: \"-/m\" / destination: \"/keep\" () | env  /  | dev  / "},
          {"the same destination twice in one answer conflicts with itself",
           "",
           {{"05-a", "adjust { mounts { destination: \"/m\" } mounts { destination: \"/m\" } }"}},
           "plugins \"05-a\" and \"05-a\" both tried to set Mounts /m",
           true},
          {"an added mount replaces the container's mount at that destination",
           "mounts { destination: \"/m\" source: \"/old\" }",
           {{"05-a", "adjust { mounts { destination: \"/m\" source: \"/new\" } }"}},
           "mounts destination: \"/m\" source: \"/new\" / destination: \"/m\" source: \"/new\" (05-a) | env  /  | "
           "dev  / "},
          {"environment: additions replace every same-named string and go last; removals leave no trace",
           "env: \"A=1\" env: \"B=2\" env: \"A=3\" env: \"C\"",
           {{"05-a", "adjust { env { key: \"A\" value: \"9\" } env { key: \"-C\" } }"}},
           "mounts  /  () | env key: \"A\" value: \"9\" / B=2;A=9 | dev  / "},
          {"devices: removal drops the container's device, none in the reply",
           "linux { devices { path: \"/dev/x\" } devices { path: \"/dev/y\" } }",
           {{"05-a", "adjust { linux { devices { path: \"-/dev/x\" } devices { path: \"/dev/z\" } } }"}},
           "mounts  /  () | env  /  | dev path: \"/dev/z\" / path: \"/dev/y\";path: \"/dev/z\""},
      },
      view);
}

// Fields that hold one value and have one owner for the whole field. A second plug-in that sets
// such a field fails, with no mark in these cases to lift the first claim.
TEST(Merge, SingleValues) {
  View view = [](const v1::ContainerAdjustment& adj, const v1::Container& c, const v1::OwningPlugins& o) {
    // The order is cgroups path in reply and container, OOM score adjustment in reply and
    // container, memory policy of the reply, presence of a seccomp policy in the container, and
    // the owner of the cgroups path. An absent OOM record reads as its default and prints 0, the
    // same as one set to 0.
    return adj.linux().cgroups_path() + "|" + c.linux().cgroups_path() + "|" +
           std::to_string(adj.linux().oom_score_adj().value()) + "|" +
           std::to_string(c.linux().oom_score_adj().value()) + "|" + adj.linux().memory_policy().ShortDebugString() +
           "|" + std::to_string(c.linux().has_seccomp_policy()) + "|" + Owner(o, v1::CgroupsPath);
  };
  // The claim is on the field, whatever the value: the two io_priority answers carry different
  // classes, and the second fails because the field is taken. The error text ends in a blank,
  // since the key that would follow the field name is empty here; keep that blank in the expected
  // strings. An empty cgroups path counts as not set, so "/orig" stays, the reply is empty and
  // nobody owns the field.
  RunCreateTable(
      {
          {"set in both, memory policy in the reply only",
           "",
           {{"05-a", "adjust { linux { cgroups_path: \"/cg\" oom_score_adj { value: 5 } seccomp_policy { "
                     "default_action: \"ERRNO\" } memory_policy { nodes: \"0\" } } }"}},
           "/cg|/cg|5|5|nodes: \"0\"|1|05-a"},
          {"an empty cgroups path sets nothing",
           "linux { cgroups_path: \"/orig\" }",
           {{"05-a", "adjust { linux { cgroups_path: \"\" } }"}},
           "|/orig|0|0||0|"},
          {"the same value from two plug-ins conflicts",
           "",
           {{"05-a", "adjust { linux { io_priority { class: IOPRIO_CLASS_RT } } }"},
            {"10-b", "adjust { linux { io_priority { class: IOPRIO_CLASS_BE } } }"}},
           "plugins \"10-b\" and \"05-a\" both tried to set IoPriority ",
           true},
          {"scheduler conflict", "",
           {{"05-a", "adjust { linux { scheduler { nice: 1 } } }"}, {"10-b", "adjust { linux { scheduler { nice: 2 } } }"}},
           "plugins \"10-b\" and \"05-a\" both tried to set LinuxSched ",
           true},
      },
      view);
}

// Hooks are the records here that several plug-ins may add without a conflict. Rlimits are claimed
// per type, so the second RLIMIT_NOFILE fails.
TEST(Merge, AppendedRecords) {
  View view = [](const v1::ContainerAdjustment& adj, const v1::Container& c, const v1::OwningPlugins& o) {
    // The owner of the hooks is a list of names joined by commas in plug-in order, "05-a,10-b",
    // and empty when no plug-in added a hook. The binding has to name both parts of the pair,
    // though the view uses just the first.
    auto [hooks_owner, ok] = api::HooksOwner(&o, "c1");
    return "hooks " + RenderList(adj.hooks().prestart()) + " / " + RenderList(c.hooks().prestart()) + " (" +
           hooks_owner + ") | rlimits " + RenderList(adj.rlimits()) + " / " + RenderList(c.rlimits()) + " | cdi " +
           RenderList(adj.cdi_devices());
  };
  // The container's own hook "/orig" stays first and the plug-ins' hooks follow it, while the
  // reply lists just what the plug-ins added. The answer text spells CDI_devices as the field is
  // declared; the generated accessor is the lower-case cdi_devices().
  RunCreateTable(
      {
          {"hooks of two plug-ins are both appended, owners in order",
           "hooks { prestart { path: \"/orig\" } }",
           {{"05-a", "adjust { hooks { prestart { path: \"/a\" } } }"},
            {"10-b", "adjust { hooks { prestart { path: \"/b\" } } }"}},
           "hooks path: \"/a\";path: \"/b\" / path: \"/orig\";path: \"/a\";path: \"/b\" (05-a,10-b) | rlimits  /  | cdi "},
          {"rlimits and CDI devices",
           "",
           {{"05-a", "adjust { rlimits { type: \"RLIMIT_NOFILE\" hard: 2 } CDI_devices { name: \"v/c=1\" } }"}},
           "hooks  /  () | rlimits type: \"RLIMIT_NOFILE\" hard: 2 / type: \"RLIMIT_NOFILE\" hard: 2 | cdi name: \"v/c=1\""},
          {"an rlimit type twice conflicts",
           "",
           {{"05-a", "adjust { rlimits { type: \"RLIMIT_NOFILE\" } }"}, {"10-b", "adjust { rlimits { type: \"RLIMIT_NOFILE\" } }"}},
           "plugins \"10-b\" and \"05-a\" both tried to set Rlimits RLIMIT_NOFILE",
           true},
      },
      view);
}

// The argument list is claimed as a whole and replaced as a whole, so it has one owner and no
// keys.
TEST(Merge, Arguments) {
  View view = [](const v1::ContainerAdjustment& adj, const v1::Container& c, const v1::OwningPlugins& o) {
    return RenderList(adj.args()) + " / " + RenderList(c.args()) + " (" + Owner(o, v1::Args) + ")";
  };
  // In the first case the empty string at the head of 10-b's list lifts the claim of 05-a. The
  // result is "b;c" in reply and container, owned by 10-b, and neither the earlier "a" nor the
  // container's own "sh" is left. Without that first string the second list is a plain conflict.
  RunCreateTable(
      {
          {"a later list starting with an empty string replaces an earlier one",
           "args: \"sh\"",
           {{"05-a", "adjust { args: \"a\" }"}, {"10-b", "adjust { args: \"\" args: \"b\" args: \"c\" }"}},
           "b;c / b;c (10-b)"},
          {"without the empty first string it conflicts",
           "",
           {{"05-a", "adjust { args: \"a\" }"}, {"10-b", "adjust { args: \"b\" }"}},
           "plugins \"10-b\" and \"05-a\" both tried to set Args ",
           true},
      },
      view);
}

// The container's namespaces are put in a map by type, so the expected text does not depend on
// where the merge places a new one. The reply is printed in list order, which is the order of the
// answer's entries.
TEST(Merge, Namespaces) {
  View view = [](const v1::ContainerAdjustment& adj, const v1::Container& c, const v1::OwningPlugins& o) {
    std::map<std::string, std::string> ctr;
    for (const auto& ns : c.linux().namespaces()) ctr[ns.type()] = ns.path();
    return RenderList(adj.linux().namespaces()) + " / " + Render(ctr) + " (" + Owner(o, v1::Namespace, "ipc") + ")";
  };
  // From ipc and pid, the answer "-ipc" and network "/n" leaves network and pid; pid has no path
  // and so prints as "pid=". The owner of ipc is "05-a" without a "-" in front: removing a
  // namespace claims its type just as setting it does. That is why 10-b's later ipc entry fails,
  // where an annotation's removal would have let it through.
  RunCreateTable(
      {
          {"set and remove; every entry goes to the reply",
           "linux { namespaces { type: \"ipc\" } namespaces { type: \"pid\" } }",
           {{"05-a", "adjust { linux { namespaces { type: \"-ipc\" } namespaces { type: \"network\" path: \"/n\" } } }"}},
           "type: \"-ipc\";type: \"network\" path: \"/n\" / network=/n,pid= (05-a)"},
          {"a removal claims too",
           "",
           {{"05-a", "adjust { linux { namespaces { type: \"-ipc\" } } }"},
            {"10-b", "adjust { linux { namespaces { type: \"ipc\" } } }"}},
           "plugins \"10-b\" and \"05-a\" both tried to set Namespace ipc",
           true},
      },
      view);
}

// Presence is printed apart from the text, since an empty RDT record and an absent one both print
// as nothing. The container's flag is 0 in every successful case here: RDT goes to the reply and
// is not merged into the container.
TEST(Merge, Rdt) {
  View view = [](const v1::ContainerAdjustment& adj, const v1::Container& c, const v1::OwningPlugins& o) {
    return std::to_string(adj.linux().has_rdt()) + " " + adj.linux().rdt().ShortDebugString() + " | " +
           std::to_string(c.linux().has_rdt()) + " | " + Owner(o, v1::RdtClosID);
  };
  // In the first case a Linux part that says nothing of RDT still makes the record, hence "1"
  // followed by an empty text. In the second, 10-b removes and sets at once: 05-a's clos_id and
  // enable_monitoring both go, the remove mark does not stay, and the reply holds clos_id "c"
  // owned by 10-b. With a removal alone the mark stays in the reply and the owner becomes "-10-b".
  RunCreateTable(
      {
          {"a Linux part without RDT still gets an empty record", "", {{"05-a", "adjust { linux { cgroups_path: \"/x\" } }"}}, "1  | 0 | "},
          {"remove and set in one answer, over an earlier owner",
           "",
           {{"05-a", "adjust { linux { rdt { clos_id { value: \"a\" } enable_monitoring { value: true } } } }"},
            {"10-b", "adjust { linux { rdt { remove: true clos_id { value: \"c\" } } } }"}},
           "1 clos_id { value: \"c\" } | 0 | 10-b"},
          {"a removal alone leaves only the mark", "",
           {{"05-a", "adjust { linux { rdt { clos_id { value: \"a\" } } } }"},
            {"10-b", "adjust { linux { rdt { remove: true } } }"}},
           "1 remove: true | 0 | -10-b"},
          {"clos ID conflict",
           "",
           {{"05-a", "adjust { linux { rdt { clos_id { value: \"a\" } } } }"},
            {"10-b", "adjust { linux { rdt { clos_id { value: \"b\" } } } }"}},
           "plugins \"10-b\" and \"05-a\" both tried to set RdtClosID ",
           true},
      },
      view);
}

// Resources are claimed value by value, so two plug-ins can fill different parts of one record.
// The merged record is expected in both the reply and the container.
TEST(Merge, Resources) {
  View view = [](const v1::ContainerAdjustment& adj, const v1::Container& c, const v1::OwningPlugins& o) {
    return adj.linux().resources().ShortDebugString() + " | " + c.linux().resources().ShortDebugString() + " | " +
           Owner(o, v1::MemLimit);
  };
  // The container's own memory limit of 1 gives way to 05-a's 100 without a conflict, because
  // claims are held by plug-ins and not by the container's starting values. The text follows the
  // order of the record's fields, not of the answers: 10-b's hugepage limit prints before 05-a's
  // pids. Hugepage limits are claimed per page size, so "2MB" twice in one answer fails.
  RunCreateTable(
      {
          {"values of two plug-ins in both",
           "linux { resources { memory { limit { value: 1 } } } }",
           {{"05-a", "adjust { linux { resources { memory { limit { value: 100 } } cpu { shares { value: 2 } cpus: \"0-1\" } "
                     "pids { limit: 7 } } } }"},
            {"10-b", "adjust { linux { resources { hugepage_limits { page_size: \"2MB\" limit: 1 } unified { key: \"u\" "
                     "value: \"v\" } devices { allow: true } blockio_class { value: \"io\" } } } }"}},
           "memory { limit { value: 100 } } cpu { shares { value: 2 } cpus: \"0-1\" } hugepage_limits { page_size: \"2MB\" "
           "limit: 1 } blockio_class { value: \"io\" } unified { key: \"u\" value: \"v\" } devices { allow: true } pids { "
           "limit: 7 } | memory { limit { value: 100 } } cpu { shares { value: 2 } cpus: \"0-1\" } hugepage_limits { "
           "page_size: \"2MB\" limit: 1 } blockio_class { value: \"io\" } unified { key: \"u\" value: \"v\" } devices { "
           "allow: true } pids { limit: 7 } | 05-a"},
          {"memory limit conflict",
           "",
           {{"05-a", "adjust { linux { resources { memory { limit { value: 1 } } } } }"},
            {"10-b", "adjust { linux { resources { memory { limit { value: 2 } } } } }"}},
           "plugins \"10-b\" and \"05-a\" both tried to set MemLimit ",
           true},
          {"a hugepage size twice conflicts",
           "",
           {{"05-a", "adjust { linux { resources { hugepage_limits { page_size: \"2MB\" } hugepage_limits { page_size: "
                     "\"2MB\" } } } }"}},
           "plugins \"05-a\" and \"05-a\" both tried to set HugepageLimits 2MB",
           true},
      },
      view);
}

// Updates ask for changes to containers by ID, and what may be asked depends on the event. The
// same answer texts therefore run as creation, update or stop answers, chosen by `kind`.
TEST(Merge, Updates) {
  struct UCase {
    std::string name;
    int kind;  // 0 create, 1 update of c1, 2 stop
    std::vector<Answer> answers;  // CreateContainerResponse texts (their update lists are used)
    std::string want;
    bool error = false;
  };
  // ignore_failure is combined with "and": 05-a sets it for c2 and 10-b does not, so the merged
  // update has 0. An update that conflicts but carries the flag is dropped whole: 10-b's limit 2
  // clashes with 05-a's limit 1, and its cpu shares of 4 must not get in either, hence the empty
  // "cpu { }". An update naming no resources still gets empty memory and cpu records, which is
  // where "memory { } cpu { }" comes from.
  std::vector<UCase> cases = {
      {"an update of the created container fails the creation",
       0,
       {{"05-a", "update { container_id: \"c1\" }"}},
       "plugin \"05-a\" asked update of \"c1\" during creation",
       true},
      {"another container lands once; ignore_failure only when every plug-in set it",
       0,
       {{"05-a", "update { container_id: \"c2\" ignore_failure: true linux { resources { cpu { shares { value: 1 } } } } }"},
        {"10-b", "update { container_id: \"c2\" linux { resources { memory { limit { value: 5 } } } } }"}},
       "reply c2 ignore=0 memory { limit { value: 5 } } cpu { shares { value: 1 } } | req "},
      {"the container under update: not in the reply list, merged into the request",
       1,
       {{"05-a", "update { container_id: \"c1\" linux { resources { cpu { shares { value: 3 } } } } } update { "
                 "container_id: \"c2\" }"},
        {"10-b", "update { container_id: \"c1\" linux { resources { memory { limit { value: 9 } } } } }"}},
       "reply c2 ignore=0 memory { } cpu { } | req memory { limit { value: 9 } } cpu { shares { value: 3 } } | own "
       "memory { limit { value: 9 } } cpu { shares { value: 3 } }"},
      {"a conflicting update with ignore_failure is dropped, without error",
       2,
       {{"05-a", "update { container_id: \"c3\" linux { resources { memory { limit { value: 1 } } } } }"},
        {"10-b", "update { container_id: \"c3\" ignore_failure: true linux { resources { memory { limit { value: 2 } } "
                 "cpu { shares { value: 4 } } } } }"}},
       "reply c3 ignore=0 memory { limit { value: 1 } } cpu { }"},
      {"without ignore_failure it fails",
       2,
       {{"05-a", "update { container_id: \"c3\" linux { resources { memory { limit { value: 1 } } } } }"},
        {"10-b", "update { container_id: \"c3\" linux { resources { memory { limit { value: 2 } } } } }"}},
       "plugins \"10-b\" and \"05-a\" both tried to set MemLimit ",
       true},
      {"stop: containers in the order first named",
       2,
       {{"05-a", "update { container_id: \"c5\" } update { container_id: \"c4\" }"},
        {"10-b", "update { container_id: \"c4\" } update { container_id: \"c6\" }"}},
       "reply c5 ignore=0 memory { } cpu { } reply c4 ignore=0 memory { } cpu { } reply c6 ignore=0 memory { } cpu { }"},
  };
  for (const UCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both requests are made for every kind, though a result uses at most one of them, so that
    // whichever it points to lives longer than the result.
    v1::CreateContainerRequest creq;
    creq.mutable_container()->set_id("c1");
    v1::UpdateContainerRequest ureq;
    ureq.mutable_container()->set_id("c1");
    MergeResult r = c.kind == 0 ? MergeResult::ForCreate(&creq)
                    : c.kind == 1 ? MergeResult::ForUpdate(&ureq)
                                  : MergeResult::ForStop();
    // Apply picks its work by the type of the record it is given, so the list is copied into the
    // answer type that belongs to the event. The local records end with the call, which again
    // relies on the merge keeping copies.
    auto answer = [&](const v1::CreateContainerResponse& resp, const std::string& p) -> Result<void> {
      if (c.kind == 2) {
        v1::StopContainerResponse s;
        *s.mutable_update() = resp.update();
        return r.Apply(&s, p);
      }
      if (c.kind == 1) {
        v1::UpdateContainerResponse u;
        *u.mutable_update() = resp.update();
        return r.Apply(&u, p);
      }
      return r.Apply(&resp, p);
    };
    auto view = [&] {
      std::string out;
      // The order is not sorted away, because the stop case checks it: 05-a names c5 and c4, 10-b
      // names c4 and c6, and the reply is c5, c4, c6 with c4 listed once.
      for (const auto& u : r.Updates()) {
        // The explicit std::string is needed because a conditional of two literals plus a third
        // literal would add two pointers, which does not compile.
        out += (out.empty() ? "" : " ") + std::string("reply ") + u.container_id() +
               " ignore=" + std::to_string(u.ignore_failure()) + " " + u.linux().resources().ShortDebugString();
      }
      if (c.kind == 0) out += " | req ";
      // The container under update is not in Updates(), so it is read from two other places: the
      // request's linux_resources, where it was merged in place, and its own merged record. A case
      // of this kind must have at least one update naming c1, as UpdateOf gives null for a
      // container nobody asked to update.
      if (c.kind == 1) {
        out += " | req " + ureq.linux_resources().ShortDebugString();
        out += " | own " + r.UpdateOf("c1")->linux().resources().ShortDebugString();
      }
      return out;
    };
    auto [failed, got] = Fold(r, c.answers, answer, view);
    EXPECT_EQ(failed, c.error);
    EXPECT_EQ(got, c.want);
  }
}

// The last plug-in's answer merged with LeaveContainer gives the reply and
// the owners of the full merge and leaves the container's lists, maps,
// arguments and hooks as the earlier answers left them.
TEST(Merge, LeaveContainerForTheLastAnswer) {
  // Has no expected text: each case is run through two merges, and the full one supplies the
  // values the other is held to.
  struct LeaveCase {
    std::string name;
    std::string container;
    std::vector<Answer> answers;  // the last one merged with LeaveContainer
  };
  // In the first case 05-a leaves annotation a=1 in the container. The full merge then moves on to
  // a=2 and b=x, while the merge that leaves the container must still show a=1, with the same
  // reply and owners. In the second, the environment must stay at "B=0;A=1" although the last
  // answer removes B and adds C.
  const std::vector<LeaveCase> cases = {
      {"maps, with removals and a take-over",
       "annotations { key: \"a\" value: \"0\" } linux { sysctl { key: \"k\" value: \"0\" } }",
       {{"05-a", "adjust { annotations { key: \"a\" value: \"1\" } linux { sysctl { key: \"-k\" value: \"\" } } }"},
        {"10-b", "adjust { annotations { key: \"-a\" value: \"\" } annotations { key: \"a\" value: \"2\" } "
                 "annotations { key: \"b\" value: \"x\" } linux { net_devices { key: \"eth1\" value { name: \"n\" } } "
                 "sysctl { key: \"j\" value: \"1\" } } }"}}},
      {"lists, env, arguments and hooks",
       "mounts { destination: \"/m\" } env: \"A=0\" env: \"B=0\" args: \"sh\" hooks { prestart { path: \"/o\" } } "
       "linux { devices { path: \"/dev/x\" } }",
       {{"05-a", "adjust { mounts { destination: \"/n\" } env { key: \"A\" value: \"1\" } }"},
        {"10-b", "adjust { mounts { destination: \"-/m\" } mounts { destination: \"/p\" } env { key: \"-B\" } "
                 "env { key: \"C\" value: \"2\" } args: \"\" args: \"run\" hooks { prestart { path: \"/b\" } } "
                 "linux { devices { path: \"-/dev/x\" } devices { path: \"/dev/y\" } } }"}}},
      {"a conflict still fails",
       "",
       {{"05-a", "adjust { env { key: \"A\" value: \"1\" } }"},
        {"10-b", "adjust { env { key: \"A\" value: \"2\" } }"}}},
  };
  for (const LeaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The full merge, and the same with the last answer merged leaving the
    // container.
    v1::CreateContainerRequest full_req, left_req;
    *full_req.mutable_container() = Parse<v1::Container>("id: \"c1\" " + c.container);
    *left_req.mutable_container() = full_req.container();
    // Each merge has its own request, filled with equal containers, because a merge changes the
    // request it is given.
    MergeResult full = MergeResult::ForCreate(&full_req);
    MergeResult left = MergeResult::ForCreate(&left_req);
    std::string full_err, left_err;
    v1::Container before_last;
    // Unlike Fold, the loop goes on after a failure, and each side keeps its first error text for
    // the comparison below.
    for (size_t i = 0; i < c.answers.size(); ++i) {
      auto resp = Parse<v1::CreateContainerResponse>(c.answers[i].text);
      if (auto r = full.Apply(&resp, c.answers[i].plugin); !r && full_err.empty()) full_err = r.error().Text();
      if (i + 1 == c.answers.size()) {
        // The snapshot is a copy and has to be taken before the last Apply, as it is the state
        // that answer must not disturb. LeaveContainer comes just ahead of that answer and no
        // sooner, since it stays in force for the rest of the result's life and an earlier call
        // would hide changes from the plug-ins still to come.
        before_last = left_req.container();
        left.LeaveContainer();
      }
      if (auto r = left.Apply(&resp, c.answers[i].plugin); !r && left_err.empty()) left_err = r.error().Text();
    }
    // Two empty texts mean that both merges succeeded. In the conflict case the texts show that
    // the claims are checked even when the container is left alone.
    EXPECT_EQ(left_err, full_err);
    EXPECT_EQ(left.Adjustment().ShortDebugString(), full.Adjustment().ShortDebugString());
    EXPECT_EQ(left.Owners().ShortDebugString(), full.Owners().ShortDebugString());
    // What follows compares the lists, maps, arguments and hooks that LeaveContainer promises to
    // leave. Single values such as the cgroups path are outside that promise and are not compared.
    const v1::Container& got = left_req.container();
    EXPECT_EQ(Render(got.annotations()), Render(before_last.annotations()));
    EXPECT_EQ(RenderList(got.mounts()), RenderList(before_last.mounts()));
    EXPECT_EQ(RenderList(got.env()), RenderList(before_last.env()));
    EXPECT_EQ(RenderList(got.args()), RenderList(before_last.args()));
    EXPECT_EQ(got.hooks().ShortDebugString(), before_last.hooks().ShortDebugString());
    EXPECT_EQ(RenderList(got.linux().devices()), RenderList(before_last.linux().devices()));
    EXPECT_EQ(Render(got.linux().sysctl()), Render(before_last.linux().sysctl()));
    EXPECT_EQ(Render(got.linux().net_devices()), Render(before_last.linux().net_devices()));
  }
}

TEST(Merge, InvalidAnswerAndSplitEnv) {
  // A stop result is enough here, as it needs no request: the type check and the null answer do
  // not depend on a container.
  MergeResult r = MergeResult::ForStop();
  v1::Empty e;
  auto out = r.Apply(&e, "05-a");
  // Fatal, unlike most checks here, because the next line reads the error, which is there only
  // after a failure.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "cannot apply response of invalid type plexa.pkg.api.v1alpha1.Empty");
  EXPECT_TRUE(r.Apply(nullptr, "05-a"));
  // The split is at the first "=", so a value may hold more of them: "A=b=c" gives "A" and "b=c".
  // Without "=" the value is empty, and an empty text gives an empty name too.
  EXPECT_EQ(SplitEnvVar("A=b=c"), std::make_pair(std::string("A"), std::string("b=c")));
  EXPECT_EQ(SplitEnvVar("A"), std::make_pair(std::string("A"), std::string()));
  EXPECT_EQ(SplitEnvVar(""), std::make_pair(std::string(), std::string()));
}

}  // namespace
}  // namespace hullbay::plexa::adaptation
