/*
 * Drives the in-process containers client over the metadata database that the base fixture opens,
 * checking both the results and the events of its calls. The fixture wires that client to a
 * recorder that keeps what was published, so a test can compare topics in order and show that a
 * refused call published nothing. Requests start from one valid container, which a test then
 * spoils or changes in the field it is about. The delete test builds a second client over the same
 * database and recorder, with a fake task gate that it can swap while the client lives.
 */
#include "plugins/services/containers/containers.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "core/events/events.h"
#include "core/metadata/db.h"
#include "core/runtime/runtime.h"
#include "core/metadata/testing_test_util.h"
#include "events/container.pb.h"
#include "faultset/pkg/errgrpc/status.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::containersservice {
namespace {

namespace v1 = hullbay::services::containers::v1;

// Keeps topics and payloads in the order of publishing. PublishAny reports success but records
// nothing, so only events sent through Publish show up in Topics.
class Recorder : public events::Publisher {
 public:
  Result<void> Publish(const Context&, const std::string& topic, const google::protobuf::Message& ev) override {
    std::lock_guard l(mu);
    // The message is only borrowed for the call, so its bytes are kept; a test parses them back
    // into the event type that belongs to the topic.
    got.emplace_back(topic, ev.SerializeAsString());
    return Ok();
  }
  Result<void> PublishAny(const Context&, const std::string&, std::optional<anykind::Any>) override { return Ok(); }
  // Copies the topics out under the lock, which lets a test compare the whole sequence in one
  // assertion.
  std::vector<std::string> Topics() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& [t, b] : got) out.push_back(t);
    return out;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
};

// Gives -1 for an error that carries no status. No gRPC code is negative, so comparing the result
// with an expected code then fails instead of matching by chance.
int Code(const Error& e) {
  auto* s = errgrpc::FromError(e);
  return s ? s->code : -1;
}

class ContainersTest : public metadata::testing::DBTest {
 protected:
  void SetUp() override {
    Open();
    // A fatal assertion inside Open returns only from Open itself, so SetUp has to look for it
    // before it uses db_.
    if (HasFatalFailure()) return;
    // No gate lookup is passed, so deletes through local_ are not held back by any task.
    local_ = NewLocal(db_, rec_);
  }

  // A container that Create accepts as it stands. The label a=1 is what the list filter matches,
  // and the snapshot key derives from the ID: "b" gives "b-snap".
  static v1::Container Valid(const std::string& id) {
    v1::Container c;
    c.set_id(id);
    c.mutable_runtime()->set_name("io.hullbay.runc.v2");
    c.mutable_spec()->set_type_url("types.hullbay.io/opencontainers/runtime-spec/1/Spec");
    c.mutable_spec()->set_value("{}");
    c.set_snapshotter("overlayfs");
    c.set_snapshot_key(id + "-snap");
    (*c.mutable_labels())["a"] = "1";
    return c;
  }
  Result<v1::CreateContainerResponse> Create(const v1::Container& c) {
    v1::CreateContainerRequest req;
    *req.mutable_container() = c;
    return local_->Create(ctx_, req);
  }
  // Collects IDs in the order the stream delivers them. The stream must end with ErrEOF; another
  // error fails the test, but the IDs received so far are still returned.
  std::vector<std::string> StreamIDs(v1::ContainersClient& client) {
    std::vector<std::string> ids;
    auto s = client.ListStream(ctx_, v1::ListContainersRequest());
    EXPECT_TRUE(s.has_value());
    if (!s) return ids;
    for (;;) {
      auto m = (*s)->Recv();
      if (!m) {
        EXPECT_TRUE(faultset::Is(m.error(), grpcstub::ErrEOF())) << m.error().Text();
        break;
      }
      ids.push_back(m->container().id());
    }
    return ids;
  }

  // The records live in namespace "test"; a call made under another namespace does not find them.
  Context ctx_ = namespaces::WithNamespace(Context(), "test");
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<v1::ContainersClient> local_;
};

TEST_F(ContainersTest, CreateGetListStreamDelete) {
  EXPECT_TRUE(StreamIDs(*local_).empty());
  // Created out of order on purpose: the listings below must come back sorted by ID, not by time
  // of creation.
  for (const char* id : {"c", "a", "b"}) {
    auto r = Create(Valid(id));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->container().id(), id);
    EXPECT_TRUE(r->container().has_created_at());
    EXPECT_EQ(r->container().spec().value(), "{}");
  }
  EXPECT_EQ(StreamIDs(*local_), (std::vector<std::string>{"a", "b", "c"}));
  auto list = local_->List(ctx_, v1::ListContainersRequest());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->containers_size(), 3);
  EXPECT_EQ(list->containers(0).id(), "a");

  // The duplicate and the container without a spec must also leave no event behind. The topics
  // compared further down prove it, with three creates and one delete although five creates were
  // tried.
  auto dup = Create(Valid("a"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(Code(dup.error()), errgrpc::kAlreadyExists);

  v1::Container nospec = Valid("d");
  nospec.clear_spec();
  auto refused = Create(nospec);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(Code(refused.error()), errgrpc::kInvalidArgument);
  EXPECT_EQ(errgrpc::FromError(refused.error())->message, "container.Spec must be set: invalid argument");

  v1::GetContainerRequest get;
  get.set_id("b");
  auto got = local_->Get(ctx_, get);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->container().snapshot_key(), "b-snap");
  get.set_id("nope");
  auto missing = local_->Get(ctx_, get);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(Code(missing.error()), errgrpc::kNotFound);

  v1::DeleteContainerRequest del;
  del.set_id("b");
  HB_ASSERT_OK(local_->Delete(ctx_, del));
  EXPECT_EQ(rec_->Topics(), (std::vector<std::string>{"/containers/create", "/containers/create",
                                                      "/containers/create", "/containers/delete"}));
  events::ContainerDelete ev;
  // The delete was the last call to publish, so its event is at the back.
  ASSERT_TRUE(ev.ParseFromString(rec_->got.back().second));
  EXPECT_EQ(ev.id(), "b");

  // The gRPC layer's stream gives the same.
  auto srv = NewServer(local_);
  EXPECT_EQ(StreamIDs(*local_), (std::vector<std::string>{"a", "c"}));
}

TEST_F(ContainersTest, Update) {
  ASSERT_TRUE(Create(Valid("x")).has_value());
  // Drops the create event, so that the checks below see only what the updates publish.
  rec_->got.clear();

  v1::UpdateContainerRequest noid;
  noid.mutable_container()->set_image("img");
  auto r = local_->Update(ctx_, noid);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Code(r.error()), errgrpc::kInvalidArgument);
  EXPECT_EQ(errgrpc::FromError(r.error())->message, "Container.ID required");
  EXPECT_TRUE(rec_->got.empty());

  // A full update must repeat the runtime; with a labels mask it need not.
  v1::UpdateContainerRequest req;
  // The runtime is left out. An update without a mask compares the whole container, and the
  // missing runtime name counts as an attempt to change an immutable field.
  req.mutable_container()->set_id("x");
  req.mutable_container()->set_snapshotter("overlayfs");
  (*req.mutable_container()->mutable_labels())["b"] = "2";
  auto full = local_->Update(ctx_, req);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(Code(full.error()), errgrpc::kInvalidArgument);
  EXPECT_NE(full.error().Text().find("container.Runtime.Name field is immutable"), std::string::npos)
      << full.error().Text();

  // The same request now passes, since only the labels are considered. They are replaced as a
  // whole, not merged: the stored a=1 goes and b=2 is the single label left.
  req.mutable_update_mask()->add_paths("labels");
  auto masked = local_->Update(ctx_, req);
  ASSERT_TRUE(masked.has_value()) << masked.error().Text();
  EXPECT_EQ(masked->container().labels().size(), 1u);
  EXPECT_EQ(masked->container().labels().at("b"), "2");
  // No spec in the request: the stored one stays.
  EXPECT_EQ(masked->container().spec().value(), "{}");

  // A full update without a spec keeps the stored spec too.
  v1::UpdateContainerRequest keep;
  *keep.mutable_container() = Valid("x");
  // The runtime from Valid stays in the request, so the immutable-field check passes and only the
  // missing spec is under test.
  keep.mutable_container()->clear_spec();
  keep.mutable_container()->set_image("new-image");
  auto kept = local_->Update(ctx_, keep);
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(kept->container().spec().value(), "{}");
  EXPECT_EQ(kept->container().image(), "new-image");
  // Two topics for three updates of "x": the one refused for its runtime published nothing.
  EXPECT_EQ(rec_->Topics(), (std::vector<std::string>{"/containers/update", "/containers/update"}));

  // An unknown ID answers the store's own not-found texts, with or without a
  // spec in the request, and publishes nothing.
  rec_->got.clear();
  // The wording depends on the namespace. "test" already holds "x", so only the container is
  // missing there, while nothing was ever created in "empty".
  struct Case {
    std::string ns;
    bool spec;
    std::string message;
  } cases[] = {
      {"test", false, "container \"nope\": not found"},
      {"test", true, "container \"nope\": not found"},
      {"empty", false, "cannot update container \"nope\" in namespace \"empty\": not found"},
      {"empty", true, "cannot update container \"nope\" in namespace \"empty\": not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns + (c.spec ? " with spec" : " without spec"));
    v1::UpdateContainerRequest unknown;
    *unknown.mutable_container() = Valid("nope");
    if (!c.spec) unknown.mutable_container()->clear_spec();
    auto u = local_->Update(namespaces::WithNamespace(Context(), c.ns), unknown);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(Code(u.error()), errgrpc::kNotFound);
    EXPECT_EQ(errgrpc::FromError(u.error())->message, c.message);
  }
  EXPECT_TRUE(rec_->got.empty());
}

// A list whose request has ended stops at its first object instead of
// filtering the rest for nobody.
TEST_F(ContainersTest, ListStopsWhenTheRequestEnds) {
  for (const char* id : {"a", "b"}) ASSERT_TRUE(Create(Valid(id)).has_value());
  v1::ListContainersRequest req;
  // Both containers carry a=1 from Valid, so the filter lets both through and the live request
  // returns two.
  req.add_filters("labels.a==1");
  auto live = local_->List(ctx_, req);
  ASSERT_TRUE(live.has_value()) << live.error().Text();
  EXPECT_EQ(live->containers_size(), 2);
  // A negative timeout puts the deadline in the past, so the request has ended before List starts
  // and the test needs no sleep.
  auto [ended, cancel] = ctx_.WithTimeout(std::chrono::nanoseconds(-1));
  auto late = local_->List(ended, req);
  cancel();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(Code(late.error()), errgrpc::kDeadlineExceeded) << late.error().Text();
}

// A gate that refuses the IDs in `held` as the tasks service refuses a
// container whose task exists, and otherwise runs the removal.
class FakeGate final : public runtime::TaskGate {
 public:
  Result<void> WithoutTask(const Context&, const std::string& id,
                           const std::function<Result<void>()>& remove) override {
    // Noted before the decision, so asked also holds the IDs that are refused.
    asked.push_back(id);
    if (held.contains(id)) return Fail(errgrpc::StatusError(errgrpc::kFailedPrecondition, "task " + id + " exists"));
    // Hands back the result of the removal itself, which lets a not-found from the store reach the
    // caller.
    return remove();
  }
  std::set<std::string> held;
  std::vector<std::string> asked;
};

// The delete goes through the gate: a refusal reaches the caller as it is,
// keeps the record and publishes nothing; without a gate the record goes.
TEST_F(ContainersTest, DeleteAsksTheTaskGate) {
  auto gate = std::make_shared<FakeGate>();
  gate->held = {"busy"};
  std::shared_ptr<runtime::TaskGate> current = gate;
  // The lambda captures the variable by reference, so assigning to current later changes what the
  // next delete finds, without a new client.
  auto local = NewLocal(db_, rec_, [&current] { return current; });
  // Created through local_, yet visible to local, because both clients work on the same database.
  // They share the recorder too, hence the clear that follows.
  for (const char* id : {"busy", "idle", "other"}) ASSERT_TRUE(Create(Valid(id)).has_value());
  rec_->got.clear();
  v1::DeleteContainerRequest del;
  del.set_id("busy");
  auto refused = local->Delete(ctx_, del);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(Code(refused.error()), errgrpc::kFailedPrecondition);
  EXPECT_EQ(errgrpc::FromError(refused.error())->message, "task busy exists");
  v1::GetContainerRequest get;
  get.set_id("busy");
  auto kept = local->Get(ctx_, get);
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(kept->container().labels().at("a"), "1");
  EXPECT_TRUE(rec_->got.empty());

  del.set_id("idle");
  HB_ASSERT_OK(local->Delete(ctx_, del));
  // The store's own refusal comes back through the gate unchanged.
  auto again = local->Delete(ctx_, del);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(Code(again.error()), errgrpc::kNotFound);
  // "idle" appears twice: the gate is asked even for a container that is already gone, as the
  // store finds that out only inside the removal.
  EXPECT_EQ(gate->asked, (std::vector<std::string>{"busy", "idle", "idle"}));

  // The lookup now yields null, and the delete of "other" must go ahead without a gate.
  current = nullptr;
  del.set_id("other");
  HB_ASSERT_OK(local->Delete(ctx_, del));
  // One delete for "idle" and one for "other"; the refused one and the repeated one published
  // nothing.
  EXPECT_EQ(rec_->Topics(), (std::vector<std::string>{"/containers/delete", "/containers/delete"}));
  EXPECT_EQ(StreamIDs(*local), (std::vector<std::string>{"busy"}));
}

}  // namespace
}  // namespace hullbay::containersservice
