#include "plugin/plugin.h"

#include <gtest/gtest.h>

#include "plugin/registry.h"

namespace hullbay::plugin {
namespace {

class Thing : public Instance {
 public:
  explicit Thing(std::string n) : name(std::move(n)) {}
  std::string name;
};

Registration Reg(Type t, std::string id, std::vector<Type> req = {}) {
  Registration r;
  r.type = std::move(t);
  r.id = std::move(id);
  r.requires_ = std::move(req);
  std::string name = r.id;
  r.init_fn = [name](InitContext&) -> Result<std::shared_ptr<Instance>> {
    return std::make_shared<Thing>(name);
  };
  return r;
}

std::vector<std::string> URIs(const std::vector<Registration>& regs) {
  std::vector<std::string> out;
  for (const auto& r : regs) out.push_back(r.URI());
  return out;
}

TEST(Registry, RegisterChecks) {
  struct Case {
    Registration reg;
    std::string want;
  };
  std::vector<Case> cases = {
      {Reg("", ""), "plugin: no type"},
      {Reg("io.hullbay.grpc.v1", ""), "plugin: no id"},
      {Reg("io.hullbay.grpc.v1", "version"), "io.hullbay.grpc.v1.version: plugin: id already registered"},
      {Reg("io.hullbay.a.v1", "x", {"*", "io.hullbay.event.v1"}), "invalid requires"},
      {Reg("io.hullbay.a.v1", "y", {"io.hullbay.a.v1"}), "invalid requires"},
  };
  Registry reg;
  ASSERT_TRUE(reg.TryRegister(Reg("io.hullbay.grpc.v1", "version")));
  ASSERT_TRUE(reg.TryRegister(Reg("io.hullbay.service.v1", "version")));
  ASSERT_TRUE(reg.TryRegister(Reg("io.hullbay.a.v1", "star", {"*"})));
  for (auto& c : cases) {
    auto r = reg.TryRegister(c.reg);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  auto r = reg.TryRegister(Reg("io.hullbay.grpc.v1", "version"));
  EXPECT_TRUE(faultset::Is(r.error(), DuplicateIDError()));
}

TEST(RegistryDeathTest, DuplicateAborts) {
  Registry reg;
  reg.Register(Reg("io.hullbay.grpc.v1", "version"));
  EXPECT_DEATH(reg.Register(Reg("io.hullbay.grpc.v1", "version")),
               "io.hullbay.grpc.v1.version: plugin: id already registered");
}

TEST(Registry, GraphOrders) {
  Registry reg;
  reg.Register(Reg("io.hullbay.metadata.v1", "keel", {"io.hullbay.snapshotter.v1", "io.hullbay.nothing.v1"}));
  reg.Register(Reg("io.hullbay.snapshotter.v1", "blockfile"));
  reg.Register(Reg("io.hullbay.snapshotter.v1", "native"));
  reg.Register(Reg("io.hullbay.last.v1", "all", {"*"}));
  reg.Register(Reg("io.hullbay.snapshotter.v1", "overlayfs"));
  reg.Register(Reg("io.hullbay.grpc.v1", "svc", {"io.hullbay.metadata.v1"}));
  EXPECT_EQ(URIs(reg.Graph()),
            (std::vector<std::string>{"io.hullbay.snapshotter.v1.blockfile", "io.hullbay.snapshotter.v1.native",
                                      "io.hullbay.snapshotter.v1.overlayfs", "io.hullbay.metadata.v1.keel",
                                      "io.hullbay.grpc.v1.svc", "io.hullbay.last.v1.all"}));
  auto disabled = reg.Graph([](const Registration& r) { return r.URI() == "io.hullbay.metadata.v1.keel"; });
  EXPECT_EQ(URIs(disabled),
            (std::vector<std::string>{"io.hullbay.snapshotter.v1.blockfile", "io.hullbay.snapshotter.v1.native",
                                      "io.hullbay.snapshotter.v1.overlayfs", "io.hullbay.grpc.v1.svc",
                                      "io.hullbay.last.v1.all"}));
}

// A replacement takes the place of the registration it stands in for.
TEST(Registry, ReplaceKeepsThePlace) {
  Registry reg;
  reg.Register(Reg("io.hullbay.snapshotter.v1", "native"));
  reg.Register(Reg("io.hullbay.snapshotter.v1", "overlayfs"));
  reg.Register(Reg("io.hullbay.metadata.v1", "keel", {"io.hullbay.snapshotter.v1"}));
  Registration proxy = Reg("io.hullbay.snapshotter.v1", "overlayfs");
  proxy.init_fn = [](InitContext&) -> Result<std::shared_ptr<Instance>> { return std::make_shared<Thing>("proxy"); };
  ASSERT_TRUE(reg.TryReplace(proxy));
  EXPECT_EQ(reg.Size(), 3u);
  auto order = reg.Graph();
  EXPECT_EQ(URIs(order), (std::vector<std::string>{"io.hullbay.snapshotter.v1.native",
                                                   "io.hullbay.snapshotter.v1.overlayfs",
                                                   "io.hullbay.metadata.v1.keel"}));
  Set set;
  InitContext ic(Context(), &set);
  auto p = Init(order[1], ic);
  EXPECT_EQ(std::dynamic_pointer_cast<Thing>(p->RawInstance())->name, "proxy");

  auto missing = reg.TryReplace(Reg("io.hullbay.snapshotter.v1", "zfs"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(faultset::IsNotFound(missing.error()));
  auto bad = reg.TryReplace(Reg("io.hullbay.snapshotter.v1", "native", {"io.hullbay.snapshotter.v1"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid requires");
}

TEST(Registry, GraphLoop) {
  Registry reg;
  reg.Register(Reg("io.hullbay.a.v1", "a", {"io.hullbay.b.v1"}));
  reg.Register(Reg("io.hullbay.b.v1", "b", {"io.hullbay.a.v1"}));
  auto r = reg.TryGraph();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "circular plugin dependency at io.hullbay.a.v1.a: plugin: dependency loop detected");
  EXPECT_TRUE(faultset::Is(r.error(), DependencyLoopError()));
}

std::shared_ptr<Plugin> Result_(Type t, std::string id, Error err) {
  Registration r = Reg(t, id);
  return std::make_shared<Plugin>(r, nullptr, Meta{}, err ? nullptr : std::make_shared<Thing>(id), err);
}

TEST(Set, Lookups) {
  Set set;
  InitContext ic(Context(), &set);
  ASSERT_TRUE(set.Add(Result_("io.hullbay.snapshotter.v1", "skipped",
                              faultset::Wrap(SkipPluginError(), "no device"))));
  ASSERT_TRUE(set.Add(Result_("io.hullbay.snapshotter.v1", "loaded", {})));
  ASSERT_TRUE(set.Add(Result_("io.hullbay.event.v1", "exchange", {})));
  ASSERT_TRUE(set.Add(Result_("io.hullbay.differ.v1", "a", {})));
  ASSERT_TRUE(set.Add(Result_("io.hullbay.differ.v1", "b", {})));
  ASSERT_TRUE(set.Add(Result_("io.hullbay.tracing.v1", "skipped", SkipPluginError())));

  auto add = set.Add(Result_("io.hullbay.event.v1", "exchange", {}));
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().Text(), "plugin add failed for io.hullbay.event.v1.exchange: plugin: already initialized");

  auto single = ic.GetSingle("io.hullbay.snapshotter.v1");
  ASSERT_TRUE(single);
  EXPECT_EQ(std::dynamic_pointer_cast<Thing>(*single)->name, "loaded");
  auto multi = ic.GetSingle("io.hullbay.differ.v1");
  ASSERT_FALSE(multi);
  EXPECT_TRUE(faultset::Is(multi.error(), MultipleInstancesError()));
  auto none = ic.GetSingle("io.hullbay.lease.v1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no plugins registered for io.hullbay.lease.v1: plugin: not found");

  auto skipped = ic.GetByID("io.hullbay.snapshotter.v1", "skipped");
  ASSERT_FALSE(skipped);
  EXPECT_TRUE(IsSkipPlugin(skipped.error()));
  EXPECT_FALSE(faultset::Is(skipped.error(), NotFoundError()));
  auto missing = ic.GetByID("io.hullbay.snapshotter.v1", "zfs");
  EXPECT_EQ(missing.error().Text(), "no plugins registered for io.hullbay.snapshotter.v1.zfs: plugin: not found");

  auto by_type = ic.GetByType("io.hullbay.snapshotter.v1");
  ASSERT_TRUE(by_type);
  EXPECT_EQ(by_type->size(), 1u);
  auto all_skipped = ic.GetByType("io.hullbay.tracing.v1");
  ASSERT_FALSE(all_skipped);
  EXPECT_TRUE(faultset::Is(all_skipped.error(), NotFoundError()));
  EXPECT_EQ(set.GetAll().size(), 6u);
}

TEST(Init, KeepsMetaAndError) {
  Set set;
  InitContext ic(Context(), &set);
  Registration r = Reg("io.hullbay.internal.v1", "opt");
  r.init_fn = [](InitContext& ic) -> Result<std::shared_ptr<Instance>> {
    ic.meta->exports["path"] = "/srv/opt";
    return Fail(Error::New("boom"));
  };
  auto p = Init(r, ic);
  EXPECT_EQ(p->Err().Text(), "boom");
  EXPECT_EQ(p->meta.exports.at("path"), "/srv/opt");
  EXPECT_FALSE(p->GetInstance());
}

}  // namespace
}  // namespace hullbay::plugin
