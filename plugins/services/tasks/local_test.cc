#include "plugins/services/tasks/local.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/status.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "plugins/content/local/store.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay::tasksservice {
namespace {

namespace fs = std::filesystem;

// The shared log of calls. It has a lock because the service can be called from several threads,
// as the record-removal test does.
struct Calls {
  std::mutex mu;
  std::vector<std::string> list;
  void Add(std::string s) {
    std::lock_guard l(mu);
    list.push_back(std::move(s));
  }
  // Matches a whole entry, so "Stop:c1" is not found by "Stop". The log is not cleared between
  // steps: a check that something was not called must come before the step that calls it.
  bool Has(const std::string& s) {
    std::lock_guard l(mu);
    return std::find(list.begin(), list.end(), s) != list.end();
  }
};

// A task with fixed answers: the pid is 77 wherever one is reported, and the exit is the same one
// the fake runtime returns from Delete. It keeps a reference to the log, which therefore has to
// outlive it.
class FakeTask final : public runtime::Task {
 public:
  FakeTask(std::string id, std::string ns, Calls& calls) : id_(std::move(id)), ns_(std::move(ns)), calls_(calls) {}
  // While set, State fails with this error; a default Error means no failure.
  Error state_err;
  // What the service passed to the runtime's Create, kept here so that a test can look at it
  // afterwards.
  runtime::CreateOpts opts;

  Result<void> Checkpoint(const Context&, const std::string& path, const std::optional<anykind::Any>&) override {
    calls_.Add("Checkpoint:" + path);
    // The stream is a temporary, so the file is closed and complete before the call returns. It
    // does not create directories: the path has to exist already, or nothing is written and the
    // call still succeeds.
    std::ofstream(path + "/dump.img") << "criu";
    return Ok();
  }
  // The comma runs Add, which returns nothing, and then yields Ok() as the result; several
  // one-line methods here use this form.
  Result<void> CloseIO(const Context&) override { return calls_.Add("CloseIO"), Ok(); }
  Result<std::shared_ptr<runtime::ExecProcess>> Exec(const Context&, const std::string& id,
                                                     const runtime::ExecOpts&) override {
    calls_.Add("Exec:" + id);
    return Fail(faultset::ErrNotImplemented());
  }
  std::string ID() const override { return id_; }
  Result<void> Kill(const Context&, uint32_t sig, bool all) override {
    // For example, signal 9 with all set is logged as "Kill:9:true".
    return calls_.Add(fmt::format("Kill:{}:{}", sig, all)), Ok();
  }
  std::string Namespace() const override { return ns_; }
  Result<uint32_t> PID(const Context&) override { return 77u; }
  Result<void> Pause(const Context&) override { return Ok(); }
  Result<std::vector<runtime::ProcessInfo>> Pids(const Context&) override {
    return std::vector<runtime::ProcessInfo>{{77, std::nullopt}};
  }
  Result<std::shared_ptr<runtime::ExecProcess>> Process(const Context&, const std::string&) override {
    return Fail(faultset::ErrNotFound());
  }
  Result<void> ResizePty(const Context&, runtime::ConsoleSize) override { return Ok(); }
  Result<void> Resume(const Context&) override { return Ok(); }
  Result<void> Start(const Context&) override { return calls_.Add("Start"), Ok(); }
  Result<runtime::State> State(const Context&) override {
    if (state_err) return Fail(state_err);
    runtime::State s;
    // A status whose number differs between the runtime and the API, so that Get shows a real
    // mapping and not a plain cast.
    s.status = runtime::Status::kPaused;
    s.pid = 77;
    return s;
  }
  // The value carries the task's ID, so the statistics of two tasks differ.
  Result<anykind::Any> Stats(const Context&) override { return anykind::Any{"x.Stats", id_}; }
  Result<void> Update(const Context&, const std::optional<anykind::Any>&,
                      const std::map<std::string, std::string>&) override {
    return Ok();
  }
  Result<runtime::Exit> Wait(const Context&) override { return runtime::Exit{77, 3, Timestamp::FromUnix(5, 0)}; }

 private:
  std::string id_, ns_;
  Calls& calls_;
};

// A runtime in which a task exists exactly while it is in the map. The key is the ID without the
// namespace, so tests keep to one namespace. The map has no lock of its own; a test with two
// threads relies on the service's lock per container.
class FakeRuntime final : public runtime::PlatformRuntime {
 public:
  explicit FakeRuntime(Calls& calls) : calls_(calls) {}
  std::map<std::string, std::shared_ptr<FakeTask>> tasks;
  Error create_err;
  std::function<void()> creating;  // called first by Create, when set

  Result<std::shared_ptr<runtime::Task>> Create(const Context& ctx, const std::string& id,
                                                const runtime::CreateOpts& opts) override {
    // The hook runs before the task enters the map. While it blocks, the service is in the middle
    // of a create and Get still reports no task.
    if (creating) creating();
    calls_.Add("Create:" + id);
    // A failed create is logged but leaves no entry in the map, as if the task was never made.
    if (create_err) return Fail(create_err);
    auto t = std::make_shared<FakeTask>(id, namespaces::Namespace(ctx).first, calls_);
    t->opts = opts;
    // An existing entry would be replaced without complaint, so the refusal of a second create in
    // the tests comes from the service and not from here.
    tasks[id] = t;
    return std::shared_ptr<runtime::Task>(t);
  }
  Result<runtime::Exit> Delete(const Context&, const std::string& id) override {
    calls_.Add("Delete:" + id);
    // Erasing an unknown ID does nothing and the call still succeeds; "not found" on a delete
    // therefore has to come from the service's own lookup.
    tasks.erase(id);
    return runtime::Exit{77, 3, Timestamp::FromUnix(5, 0)};
  }
  Result<std::shared_ptr<runtime::Task>> Get(const Context&, const std::string& id) override {
    auto it = tasks.find(id);
    // The bare error, without the ID: a message such as "task c1 not found" is made by the
    // service.
    if (it == tasks.end()) return Fail(faultset::ErrNotFound());
    return std::shared_ptr<runtime::Task>(it->second);
  }
  std::string ID() const override { return "fake"; }
  // Ignores both the namespace and the flag and returns the whole map, in order of ID.
  Result<std::vector<std::shared_ptr<runtime::Task>>> Tasks(const Context&, bool) override {
    std::vector<std::shared_ptr<runtime::Task>> out;
    for (auto& [id, t] : tasks) out.push_back(t);
    return out;
  }

 private:
  Calls& calls_;
};

// Only Get looks at the records. The other methods answer without touching them, so tests add and
// erase records in the map themselves.
class FakeContainers final : public containers::Store {
 public:
  std::map<std::string, containers::Container> records;
  Result<containers::Container> Get(const Context&, const std::string& id) override {
    auto it = records.find(id);
    if (it == records.end()) return Fail(faultset::Wrap(faultset::ErrNotFound(), fmt::format("container \"{}\"", id)));
    return it->second;
  }
  Result<std::vector<containers::Container>> List(const Context&, const std::vector<std::string>&) override {
    return std::vector<containers::Container>{};
  }
  Result<containers::Container> Create(const Context&, containers::Container c) override { return c; }
  Result<containers::Container> Update(const Context&, containers::Container c, const std::vector<std::string>&) override {
    return c;
  }
  Result<void> Delete(const Context&, const std::string&) override { return Ok(); }
};

class FakeMonitor final : public runtime::TaskMonitor {
 public:
  explicit FakeMonitor(Calls& calls) : calls_(calls) {}
  // Makes Monitor fail after it has logged the call, which gives a create that fails although its
  // task is already in the runtime.
  Error monitor_err;
  Result<void> Monitor(const Context&, const std::shared_ptr<runtime::Task>& t,
                       const std::map<std::string, std::string>& labels) override {
    auto it = labels.find("runtime");
    // A missing label shows up as an empty last part, "Monitor:c1:", so a test that expects a
    // runtime name fails on it.
    calls_.Add("Monitor:" + t->ID() + ":" + (it == labels.end() ? "" : it->second));
    if (monitor_err) return Fail(monitor_err);
    return Ok();
  }
  Result<void> Stop(const Context&, const std::shared_ptr<runtime::Task>& t) override {
    return calls_.Add("Stop:" + t->ID()), Ok();
  }

 private:
  Calls& calls_;
};

// A service with one container, "c1", and no event publisher. The order of the members matters:
// they are destroyed in reverse, so the service goes before the warnings its callback writes to,
// and the fakes' owners go before the log they refer to.
struct Fixture {
  testutil::TempDir tmp{"tasksvc"};
  Calls calls;
  std::shared_ptr<FakeRuntime> rt = std::make_shared<FakeRuntime>(calls);
  std::shared_ptr<FakeContainers> ctrs = std::make_shared<FakeContainers>();
  std::shared_ptr<content::Store> store;
  std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>(calls);
  std::vector<std::string> warnings;
  std::unique_ptr<Local> svc;
  // The namespace becomes part of the restore path, as in state/restore/ns1/c1.
  Context ctx = namespaces::WithNamespace(Context(), "ns1");

  Fixture() {
    store = std::shared_ptr<content::Store>(std::move(*local::NewStore(tmp.File("content"))));
    containers::Container c;
    c.ID = "c1";
    c.Runtime.Name = "io.hullbay.runc.v2";
    c.Spec = anykind::Any{"types.hullbay.io/opencontainers/runtime-spec/1/Spec", "{}"};
    ctrs->records["c1"] = c;
    svc = std::make_unique<Local>(ctrs, store, nullptr, monitor, rt,
                                  [this](const Context&, const deprecation::Warning& w) { warnings.push_back(w); },
                                  tmp.File("state"));
    ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  }
  // The variable belongs to the whole process; without this a later test would see the path of a
  // fixture that is gone.
  ~Fixture() { ::unsetenv("XDG_RUNTIME_DIR"); }
};

// Turns the error into its gRPC form first, so the tests compare the code a remote client would
// get. The status is dereferenced unchecked, so the argument has to be a real error.
int Code(const Error& e) { return static_cast<int>(errgrpc::OwnStatus(errgrpc::ToGRPC(e))->code); }

TEST(TasksService, CreateRules) {
  Fixture f;
  v1::CreateTaskRequest req;
  req.set_container_id("missing");
  auto nf = f.svc->Create(f.ctx, req);
  ASSERT_FALSE(nf.has_value());
  EXPECT_EQ(Code(nf.error()), errgrpc::kNotFound);

  req.set_container_id("c1");
  // Overrides the runtime of the container record for this task. The monitor label further down
  // still carries the name from the record, so the two values differ on purpose.
  req.set_runtime_path("/opt/shim");
  runc::v1::Options opts;
  // The deprecated field, which the service still honours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  opts.set_task_api_address("ferrow+unix:///x");
#pragma GCC diagnostic pop
  // The options are packed by hand: a type name and the serialized message, which the service has
  // to recognise before it can read the address.
  req.mutable_options()->set_type_url("hullbay.runc.v1.Options");
  req.mutable_options()->set_value(opts.SerializeAsString());
  auto r = f.svc->Create(f.ctx, req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->pid(), 77u);
  EXPECT_EQ(f.rt->tasks["c1"]->opts.runtime, "/opt/shim");
  EXPECT_EQ(f.rt->tasks["c1"]->opts.address, "ferrow+unix:///x");
  EXPECT_TRUE(f.calls.Has("Monitor:c1:io.hullbay.runc.v2"));  // the container's runtime name
  // Compares the whole list, so one create has to give exactly one warning.
  EXPECT_EQ(f.warnings, std::vector<std::string>{"io.hullbay.deprecation/runc-options-task-api-address"});

  // The same request again, now that the runtime holds the task.
  auto again = f.svc->Create(f.ctx, req);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(Code(again.error()), errgrpc::kAlreadyExists);
  EXPECT_EQ(errgrpc::OwnStatus(again.error())->message, "task c1: already exists");
}

TEST(TasksService, CreateWithCheckpoints) {
  Fixture f;
  v1::CreateTaskRequest req;
  req.set_container_id("c1");
  req.mutable_checkpoint()->set_media_type("application/other");
  // The media type alone is enough for the refusal: no digest has been set yet.
  auto bad = f.svc->Create(f.ctx, req);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unsupported checkpoint type \"application/other\"");
  // A checkpoint blob the store does not have.
  req.mutable_checkpoint()->set_media_type(kCheckpointTarMediaType);
  // A well-formed digest, 64 hex digits, so the request gets as far as looking for the blob.
  req.mutable_checkpoint()->set_digest("sha256:" + std::string(64, 'a'));
  req.mutable_checkpoint()->set_size(10);
  auto missing = f.svc->Create(f.ctx, req);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(Code(missing.error()), errgrpc::kNotFound);
  // Neither refusal left a scratch directory behind.
  for (auto& e : fs::directory_iterator(f.tmp.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("hbay-checkpoint")) << e.path();
  }

  (*req.mutable_checkpoint()->mutable_annotations())["RestoreFromPath"] = "/ckpt/here";
  // The descriptor still names the missing blob, so success shows that the annotation makes the
  // service pass the path on and leave the content store alone.
  HB_ASSERT_OK(f.svc->Create(f.ctx, req));
  EXPECT_EQ(f.rt->tasks["c1"]->opts.checkpoint, "/ckpt/here");
  EXPECT_TRUE(f.rt->tasks["c1"]->opts.restore_from_path);
}

TEST(TasksService, LookupsAndRefusals) {
  Fixture f;
  v1::ExecProcessRequest ex;
  ex.set_container_id("missing");
  // The request is wrong in two ways: the container is unknown and the exec ID is empty. The code
  // shows that the exec ID is checked first.
  auto e = f.svc->Exec(f.ctx, ex);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(Code(e.error()), errgrpc::kInvalidArgument);
  EXPECT_EQ(errgrpc::OwnStatus(e.error())->message, "exec id cannot be empty");

  v1::DeleteTaskRequest del;
  del.set_container_id("c1");
  // The record exists but no task was created. The lookup fails before the monitor is told to
  // stop, hence no "Stop:c1" in the log.
  auto d = f.svc->Delete(f.ctx, del);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(errgrpc::OwnStatus(d.error())->message, "task c1 not found");
  EXPECT_FALSE(f.calls.Has("Stop:c1"));

  v1::CreateTaskRequest cr;
  cr.set_container_id("c1");
  HB_ASSERT_OK(f.svc->Create(f.ctx, cr));
  v1::CloseIORequest cio;
  cio.set_container_id("c1");
  // Without the stdin flag there is nothing to close: the request succeeds and does not reach the
  // task.
  HB_EXPECT_OK(f.svc->CloseIO(f.ctx, cio));
  EXPECT_FALSE(f.calls.Has("CloseIO"));
  cio.set_stdin(true);
  HB_EXPECT_OK(f.svc->CloseIO(f.ctx, cio));
  EXPECT_TRUE(f.calls.Has("CloseIO"));

  v1::GetRequest g;
  g.set_container_id("c1");
  auto got = f.svc->Get(f.ctx, g);
  HB_ASSERT_OK(got);
  EXPECT_EQ(got->process().status(), hullbay::v1::types::PAUSED);  // runtime 5 -> API 4
  EXPECT_EQ(got->process().id(), "c1");

  // A task whose state is gone is left out of the list without a fuss.
  f.rt->tasks["c1"]->state_err = faultset::ErrNotFound();
  auto list = f.svc->List(f.ctx, v1::ListTasksRequest());
  HB_ASSERT_OK(list);
  EXPECT_EQ(list->tasks_size(), 0);
  f.rt->tasks["c1"]->state_err = Error::New("boom");  // a failed query is an error, never UNKNOWN
  list = f.svc->List(f.ctx, v1::ListTasksRequest());
  EXPECT_EQ(list->tasks_size(), 0);
  // With the same failing state, List leaves the task out while Get returns the error.
  EXPECT_FALSE(f.svc->Get(f.ctx, g).has_value());
  f.rt->tasks["c1"]->state_err = Error();

  // The container record goes first: the task is still deleted.
  f.ctrs->records.erase("c1");
  HB_ASSERT_OK(f.svc->Delete(f.ctx, del));
  EXPECT_TRUE(f.calls.Has("Stop:c1"));
  // Now both the record and the task are gone.
  auto gone = f.svc->Delete(f.ctx, del);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(Code(gone.error()), errgrpc::kNotFound);
}

// The gate of the containers service: a record goes only while the runtime
// holds no task for it, and a create in progress holds the removal off until
// its task is there.
TEST(TasksService, ARecordStaysWhileItsTaskExists) {
  Fixture f;
  int removed = 0;
  // Counts its runs. The total is checked again at the end, to show that the refused and timed-out
  // removals did not run it.
  auto remove = [&]() -> Result<void> { return ++removed, Ok(); };
  HB_ASSERT_OK(f.svc->WithoutTask(f.ctx, "c1", remove));
  EXPECT_EQ(removed, 1);
  // No namespace: the removal gives the store's answer.
  HB_ASSERT_OK(f.svc->WithoutTask(Context(), "c1", remove));
  EXPECT_EQ(removed, 2);

  v1::CreateTaskRequest cr;
  cr.set_container_id("c1");
  HB_ASSERT_OK(f.svc->Create(f.ctx, cr));
  // With a task in the runtime the callback is not run, and the count stays at 2.
  auto refused = f.svc->WithoutTask(f.ctx, "c1", remove);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(Code(refused.error()), errgrpc::kFailedPrecondition);
  EXPECT_EQ(errgrpc::OwnStatus(refused.error())->message,
            "cannot delete container \"c1\" while its task \"c1\" exists: failed precondition");
  // Once the task is deleted the record may go.
  v1::DeleteTaskRequest del;
  del.set_container_id("c1");
  HB_ASSERT_OK(f.svc->Delete(f.ctx, del));
  HB_ASSERT_OK(f.svc->WithoutTask(f.ctx, "c1", remove));
  EXPECT_EQ(removed, 3);

  // A create that has read the record but has not made its task yet.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  f.rt->creating = [&] {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    // Waiting lets go of the mutex, so the main thread can see entered and set release. The
    // predicate covers spurious wake-ups and a release that comes before the wait.
    cv.wait(l, [&] { return release; });
  };
  std::thread create([&] { EXPECT_TRUE(f.svc->Create(f.ctx, cr).has_value()); });
  bool in_create;
  {
    std::unique_lock l(mu);
    // The limit turns a create that does not reach the hook into a failed test instead of a hang.
    // The result is only stored: a failed ASSERT would return here and destroy a running thread,
    // which ends the process.
    in_create = cv.wait_for(l, std::chrono::seconds(30), [&] { return entered; });
  }
  // The removal waits for the create, as long as its context allows, and
  // then finds the task. Every assertion waits until both threads are done.
  Result<void> waited;
  if (in_create) {
    // The create cannot finish before release is set, so this call can only end by its deadline,
    // after 50 ms.
    auto [bounded, cancel] = f.ctx.WithTimeout(std::chrono::milliseconds(50));
    waited = f.svc->WithoutTask(bounded, "c1", remove);
    cancel();
  }
  std::optional<Result<void>> after;
  // Whether this thread starts before or after the release makes no difference: the create already
  // holds the container's lock, so the removal gets it only once the task exists. The result is
  // read after the join.
  std::thread removal([&] { after = f.svc->WithoutTask(f.ctx, "c1", remove); });
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  create.join();
  removal.join();
  ASSERT_TRUE(in_create);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(Code(waited.error()), errgrpc::kDeadlineExceeded) << waited.error().Text();
  ASSERT_TRUE(after.has_value());
  ASSERT_FALSE(after->has_value());
  EXPECT_EQ(Code(after->error()), errgrpc::kFailedPrecondition);
  // Still the three runs from the first half.
  EXPECT_EQ(removed, 3);
}

TEST(TasksService, MetricsFilter) {
  Fixture f;
  // A copy of the record under another ID, so that the filter has two tasks to choose between.
  f.ctrs->records["c2"] = f.ctrs->records["c1"];
  f.ctrs->records["c2"].ID = "c2";
  for (auto id : {"c1", "c2"}) {
    v1::CreateTaskRequest cr;
    cr.set_container_id(id);
    HB_ASSERT_OK(f.svc->Create(f.ctx, cr));
  }
  v1::MetricsRequest m;
  m.add_filters("id==c2");
  auto r = f.svc->Metrics(f.ctx, m);
  HB_ASSERT_OK(r);
  ASSERT_EQ(r->metrics_size(), 1);
  EXPECT_EQ(r->metrics(0).id(), "c2");
  // Replaces the only filter. One that matches nothing gives an empty list and not an error.
  m.set_filters(0, "runtime==x");
  EXPECT_EQ(f.svc->Metrics(f.ctx, m)->metrics_size(), 0);
  // The filter is now id==" with an unclosed quote, which has to be reported as an error and not
  // taken as "no match".
  m.set_filters(0, "id==\"");
  EXPECT_FALSE(f.svc->Metrics(f.ctx, m).has_value());
}

TEST(TasksService, CheckpointBlobs) {
  Fixture f;
  v1::CreateTaskRequest cr;
  cr.set_container_id("c1");
  HB_ASSERT_OK(f.svc->Create(f.ctx, cr));
  v1::CheckpointTaskRequest req;
  req.set_container_id("c1");
  auto r = f.svc->Checkpoint(f.ctx, req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The order is part of the result: the image comes first, the configuration second. The restore
  // test passes descriptor 0 to Create.
  ASSERT_EQ(r->descriptors_size(), 2);
  EXPECT_EQ(r->descriptors(0).media_type(), kCheckpointTarMediaType);
  EXPECT_EQ(r->descriptors(1).media_type(), kCheckpointConfigMediaType);
  EXPECT_GT(r->descriptors(0).size(), 0);
  for (auto& e : fs::directory_iterator(f.tmp.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("hbay-checkpoint")) << e.path();
  }
  // The same checkpoint again: the blobs are there already, same answer.
  auto again = f.svc->Checkpoint(f.ctx, req);
  HB_ASSERT_OK(again);
  // Equal digests mean equal bytes, so the stored configuration does not vary from one checkpoint
  // to the next.
  EXPECT_EQ(again->descriptors(1).digest(), r->descriptors(1).digest());

  runc::v1::CheckpointOptions opts;
  opts.set_image_path(f.tmp.File("mine"));
  // The fake task writes into an existing directory only.
  fs::create_directories(f.tmp.File("mine"));
  req.mutable_options()->set_type_url("hullbay.runc.v1.CheckpointOptions");
  req.mutable_options()->set_value(opts.SerializeAsString());
  auto own = f.svc->Checkpoint(f.ctx, req);
  HB_ASSERT_OK(own);
  // With an image path of the caller's own, the image stays there as plain files and no blobs are
  // returned.
  EXPECT_EQ(own->descriptors_size(), 0);
  EXPECT_TRUE(fs::exists(f.tmp.File("mine/dump.img")));
}

// A task restored from a checkpoint blob keeps the unpacked image in the
// daemon's state for as long as it exists, and no longer: not after a
// failed create, nor after its delete, nor past a restart without it.
TEST(TasksService, RestoreDirectoryLivesWithTheTask) {
  Fixture f;
  // A checkpoint blob, made by checkpointing a task.
  v1::CreateTaskRequest plain;
  plain.set_container_id("c1");
  HB_ASSERT_OK(f.svc->Create(f.ctx, plain));
  v1::CheckpointTaskRequest ck;
  ck.set_container_id("c1");
  auto blobs = f.svc->Checkpoint(f.ctx, ck);
  HB_ASSERT_OK(blobs);
  v1::DeleteTaskRequest del;
  del.set_container_id("c1");
  // Frees the name "c1" in the runtime; the blobs stay in the content store for the restores
  // below.
  HB_ASSERT_OK(f.svc->Delete(f.ctx, del));

  v1::CreateTaskRequest restore;
  restore.set_container_id("c1");
  *restore.mutable_checkpoint() = blobs->descriptors(0);
  const std::string dir = f.svc->RestoreDir("ns1", "c1");
  EXPECT_EQ(dir, f.tmp.File("state/restore/ns1/c1"));

  // The runtime's create fails: the directory goes.
  f.rt->create_err = Error::New("no shim today");
  // The blob can be read this time, so the failure comes from the runtime, after the image was
  // unpacked.
  EXPECT_FALSE(f.svc->Create(f.ctx, restore).has_value());
  EXPECT_FALSE(fs::exists(dir));
  f.rt->create_err = Error();

  // Only the monitor fails: the task stays, and so does its image.
  f.monitor->monitor_err = Error::New("no monitor today");
  // Create reports an error although the runtime holds the task. Removing the directory here would
  // take the image from a task that may still be started.
  auto monitored = f.svc->Create(f.ctx, restore);
  ASSERT_FALSE(monitored.has_value());
  EXPECT_EQ(monitored.error().Text(), "monitor task: no monitor today");
  f.monitor->monitor_err = Error();
  ASSERT_TRUE(f.rt->tasks.contains("c1"));
  EXPECT_EQ(f.rt->tasks["c1"]->opts.checkpoint, dir);
  EXPECT_TRUE(fs::exists(dir + "/dump.img"));
  // A second create of the live task leaves its image alone.
  auto again = f.svc->Create(f.ctx, restore);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(Code(again.error()), errgrpc::kAlreadyExists);
  EXPECT_TRUE(fs::exists(dir + "/dump.img"));
  // A task whose create reported an error is deleted like any other, and its directory goes with
  // it.
  HB_ASSERT_OK(f.svc->Delete(f.ctx, del));
  EXPECT_FALSE(fs::exists(dir));

  // Across a restart: a service over the same state finds the image of a
  // task that is gone and removes it, and keeps the one of a live task.
  HB_ASSERT_OK(f.svc->Create(f.ctx, restore));
  ASSERT_TRUE(fs::exists(dir + "/dump.img"));
  // A second container restored from the same blob gets a directory of its own, so one can go
  // while the other stays.
  f.ctrs->records["c2"] = f.ctrs->records["c1"];
  f.ctrs->records["c2"].ID = "c2";
  restore.set_container_id("c2");
  HB_ASSERT_OK(f.svc->Create(f.ctx, restore));
  const std::string dir2 = f.svc->RestoreDir("ns1", "c2");
  ASSERT_TRUE(fs::exists(dir2 + "/dump.img"));
  // Taken straight out of the fake's map: Delete would have removed the directory too, and there
  // would be nothing left to find.
  f.rt->tasks.erase("c1");  // c1 did not survive the daemon
  // Shares the records, runtime and state directory with the first service but none of its memory,
  // so it has to work out what is stale from the disk and the runtime.
  Local restarted(f.ctrs, f.store, nullptr, f.monitor, f.rt, nullptr, f.tmp.File("state"));
  HB_ASSERT_OK(restarted.MonitorExisting(f.ctx));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(dir2 + "/dump.img"));
}

}  // namespace
}  // namespace hullbay::tasksservice
