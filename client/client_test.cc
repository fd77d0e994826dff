// The client against a gRPC server of the test whose services record what
// they are sent: the wire forms of the stores, the client's namespace and
// call options, and the client's texts without a daemon.
#include "client/client.h"

#include <google/protobuf/empty.pb.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <mutex>

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "api/grpcstub/server.h"
#include "client/checkpoint.h"
#include "client/remote_stores.h"
#include "core/containers/containers.h"
#include "core/images/images.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "services/containers/v1/containers.service.pb.h"
#include "services/images/v1/images.service.pb.h"
#include "services/namespaces/v1/namespace.service.pb.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay::client {
namespace {

namespace nsv1 = services::namespaces::v1;
namespace cv1 = services::containers::v1;
namespace iv1 = services::images::v1;

// Reads the namespace on the server's side of a call, so what gets recorded has travelled over the
// connection and is not just what the caller's context held.
std::string incomingNamespace(const Context& ctx) { return namespaces::Namespace(ctx).first; }

// What the three services below have received. Their handlers write it while the test body reads
// it, so both sides take mu. Each request field holds only the latest request of its kind, while
// namespaces grows by one entry per noted call, in order.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> namespaces;  // the namespace of every call
  nsv1::UpdateNamespaceRequest ns_update;
  iv1::UpdateImageRequest image_update;
  iv1::CreateImageRequest image_create;
  int container_list_calls = 0;
  // Takes mu itself, and std::mutex is not recursive: a handler has to call this before it takes
  // its own lock, as Update and List do.
  void Note(const Context& ctx) {
    std::lock_guard l(mu);
    namespaces.push_back(incomingNamespace(ctx));
  }
};

// Keeps a plain pointer to the record, which therefore has to outlive the server that holds this
// service.
class Namespaces final : public nsv1::UnimplementedNamespacesServer {
 public:
  explicit Namespaces(Recorded* r) : r_(r) {}
  Result<nsv1::UpdateNamespaceResponse> Update(const Context& ctx, const nsv1::UpdateNamespaceRequest& req) override {
    r_->Note(ctx);
    std::lock_guard l(r_->mu);
    r_->ns_update = req;
    return nsv1::UpdateNamespaceResponse();
  }
  // Makes up a default runtime from the name asked for, so an answer shows which namespace the
  // client looked up: "ns2" gives "io.hullbay.example.ns2". Nothing but the namespace of the call
  // is recorded.
  Result<nsv1::GetNamespaceResponse> Get(const Context& ctx, const nsv1::GetNamespaceRequest& req) override {
    r_->Note(ctx);
    nsv1::GetNamespaceResponse resp;
    resp.mutable_namespace_()->set_name(req.name());
    (*resp.mutable_namespace_()->mutable_labels())["hullbay.io/defaults/runtime"] = "io.hullbay.example." + req.name();
    return resp;
  }

 private:
  Recorded* r_;
};

class Images final : public iv1::UnimplementedImagesServer {
 public:
  explicit Images(Recorded* r) : r_(r) {}
  // Sends the received image back unchanged. A test can therefore tell from the caller's result
  // which fields survived the trip, without looking into the recorded request.
  Result<iv1::UpdateImageResponse> Update(const Context& ctx, const iv1::UpdateImageRequest& req) override {
    r_->Note(ctx);
    std::lock_guard l(r_->mu);
    r_->image_update = req;
    iv1::UpdateImageResponse resp;
    *resp.mutable_image() = req.image();
    return resp;
  }
  Result<iv1::CreateImageResponse> Create(const Context& ctx, const iv1::CreateImageRequest& req) override {
    r_->Note(ctx);
    std::lock_guard l(r_->mu);
    r_->image_create = req;
    iv1::CreateImageResponse resp;
    *resp.mutable_image() = req.image();
    return resp;
  }

 private:
  Recorded* r_;
};

// Knows the plain list only: the stream answers code 12.
class Containers final : public cv1::UnimplementedContainersServer {
 public:
  explicit Containers(Recorded* r) : r_(r) {}
  Result<cv1::ListContainersResponse> List(const Context& ctx, const cv1::ListContainersRequest&) override {
    r_->Note(ctx);
    std::lock_guard l(r_->mu);
    ++r_->container_list_calls;
    cv1::ListContainersResponse resp;
    // The filters are ignored, and the order is fixed because a test checks the ID at index 2.
    for (const char* id : {"a", "b", "c"}) resp.add_containers()->set_id(id);
    return resp;
  }

 private:
  Recorded* r_;
};

// Runs the three recording services on a unix socket in a temporary directory. Each test gets a
// new fixture, hence an empty record and its own socket.
class Wire : public ::testing::Test {
 protected:
  void SetUp() override {
    // The services are registered before the server starts, and all of them share the one record.
    nsv1::RegisterNamespacesServer(&srv_, std::make_shared<Namespaces>(&rec_));
    iv1::RegisterImagesServer(&srv_, std::make_shared<Images>(&rec_));
    cv1::RegisterContainersServer(&srv_, std::make_shared<Containers>(&rec_));
    srv_.AddListeningPort("unix:" + sock_);
    ASSERT_TRUE(srv_.Start());
  }
  void TearDown() override { srv_.Shutdown(std::chrono::milliseconds(100)); }

  // The order of these members matters. sock_ is computed from dir_, so dir_ comes first; members
  // are destroyed in reverse, so srv_ goes before the record its services point to and before the
  // directory that holds its socket.
  testutil::TempDir dir_{"client-wire"};
  std::string sock_ = dir_.File("s.sock");
  Recorded rec_;
  grpcstub::Server srv_;
};

// Calls the stores of a client whose default namespace is "ns1" and compares the recorded requests
// with what was passed in. The number and order of the calls count, because the last check lists
// the namespace of each one.
TEST_F(Wire, StoresSendTheirWireForms) {
  auto c = Client::New(sock_, {WithDefaultNamespace("ns1")});
  ASSERT_TRUE(c) << c.error().Text();
  Context ctx;

  // One label, one field path.
  auto nss = (*c)->NamespaceService();
  ASSERT_TRUE(nss);
  HB_ASSERT_OK((*nss)->SetLabel(ctx, "n", "k", "v"));
  {
    // The lock lives in a block of its own: held into the next call, it would block the handler in
    // Note, and the test would wait for an answer that cannot come.
    std::lock_guard l(rec_.mu);
    EXPECT_EQ(rec_.ns_update.namespace_().name(), "n");
    ASSERT_EQ(rec_.ns_update.namespace_().labels().size(), 1u);
    EXPECT_EQ(rec_.ns_update.namespace_().labels().at("k"), "v");
    // The path is "labels." followed by the key, here "labels.k", which limits the update to that
    // one label of the namespace.
    ASSERT_EQ(rec_.ns_update.update_mask().paths_size(), 1);
    EXPECT_EQ(rec_.ns_update.update_mask().paths(0), "labels.k");
  }

  // Images: no mask without paths; the zero time as its true value; only
  // four fields of the target travel.
  auto is = (*c)->ImageService();
  ASSERT_TRUE(is);
  images::Image img;
  img.Name = "docker.io/library/busybox:latest";
  img.Target.MediaType = "application/vnd.oci.image.index.v1+json";
  img.Target.Digest = digest::Digest("sha256:" + std::string(64, 'a'));
  img.Target.Size = 42;
  // URLs and Platform are filled in only to be missed later: the answer echoes what arrived, so
  // finding them empty there shows that they were never sent.
  img.Target.URLs = {"https://example.com/blob"};
  img.Target.Platform = platforms::Platform{.Architecture = "amd64", .OS = "linux"};
  img.Target.Annotations = {{"a", "b"}};
  auto updated = (*is)->Update(ctx, img);
  ASSERT_TRUE(updated) << updated.error().Text();
  {
    std::lock_guard l(rec_.mu);
    EXPECT_FALSE(rec_.image_update.has_update_mask());
    // CreatedAt was left unset. The zero time is the start of year 1, 719162 days before 1970, and
    // 719162 * 86400 s = 62135596800 s, hence the negative value. It is sent as that time and not
    // as 0, which would be read back as 1970.
    EXPECT_EQ(rec_.image_update.image().created_at().seconds(), -62135596800);
    EXPECT_FALSE(rec_.image_update.has_source_date_epoch());
  }
  EXPECT_TRUE(updated->Target.URLs.empty());
  EXPECT_FALSE(updated->Target.Platform.has_value());
  EXPECT_EQ(updated->Target.Annotations, img.Target.Annotations);
  EXPECT_EQ(updated->Target.Digest, img.Target.Digest);
  EXPECT_TRUE(updated->CreatedAt.IsZero());
  // The same image again, now with a path: one path given makes a mask with one entry, where the
  // call above sent no mask at all.
  ASSERT_TRUE((*is)->Update(ctx, img, {"labels"}));
  {
    std::lock_guard l(rec_.mu);
    ASSERT_EQ(rec_.image_update.update_mask().paths_size(), 1);
  }

  // The stream is unknown to the service: the plain list answers.
  auto cs = (*c)->ContainerService();
  ASSERT_TRUE(cs);
  auto list = (*cs)->List(ctx, {});
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[2].ID, "c");
  // The refused stream leaves no trace in the record, since the base class answers it without
  // calling Note; one plain call then delivers all three records.
  EXPECT_EQ(rec_.container_list_calls, 1);

  // Every call of a context without namespace ran in the default one; a
  // namespace of the context wins.
  ASSERT_TRUE((*nss)->SetLabel(namespaces::WithNamespace(ctx, "ns2"), "n", "k", "v"));
  std::lock_guard l(rec_.mu);
  // In order: SetLabel, two image updates and the container list, all under the default "ns1",
  // then the SetLabel whose context names "ns2".
  EXPECT_EQ(rec_.namespaces, (std::vector<std::string>{"ns1", "ns1", "ns1", "ns1", "ns2"}));
}

// A containers client whose stream hands out five records and cancels the
// request context after the second was received.
class CancellingContainers final : public cv1::ContainersClient {
 public:
  explicit CancellingContainers(context::CancelFunc cancel) : cancel_(std::move(cancel)) {}

  // Stands in for the transport under the typed list stream. sent_ counts the records handed out
  // and decides when to cancel and when to end.
  class Stream final : public grpcstub::ClientStream {
   public:
    Stream(Context ctx, context::CancelFunc cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
    const Context& context() const override { return ctx_; }
    Result<void> SendMsg(const google::protobuf::Message&) override { return Ok(); }
    Result<void> RecvMsg(google::protobuf::Message* m) override {
      if (sent_ == 5) return Fail(grpcstub::ErrEOF());
      // Runs on the third receive, when c0 and c1 are already out. The receive still succeeds and
      // delivers c2, so the reader has to notice the cancelled context itself; no error from the
      // stream tells it.
      if (sent_ == 2) cancel_();
      auto* msg = static_cast<cv1::ListContainerMessage*>(m);
      msg->mutable_container()->set_id("c" + std::to_string(sent_++));
      return Ok();
    }
    Result<void> CloseSend() override { return Ok(); }
    Result<context::MD> Header() override { return context::MD{}; }
    context::MD Trailer() override { return {}; }

   private:
    Context ctx_;
    context::CancelFunc cancel_;
    int sent_ = 0;
  };

  // Each stream counts from 0 and has its own copies of the context and the cancel function.
  Result<std::unique_ptr<cv1::Containers_ListStreamClient>> ListStream(const Context& ctx,
                                                                      const cv1::ListContainersRequest&,
                                                                      const grpcstub::CallOptions&) override {
    return std::make_unique<cv1::Containers_ListStreamClient>(std::make_unique<Stream>(ctx, cancel_));
  }
  Result<cv1::GetContainerResponse> Get(const Context&, const cv1::GetContainerRequest&,
                                        const grpcstub::CallOptions&) override {
    return Fail(faultset::ErrNotImplemented());
  }
  // The plain list is refused too, so a store that fell back to it after the cancellation could
  // not pass with records from here.
  Result<cv1::ListContainersResponse> List(const Context&, const cv1::ListContainersRequest&,
                                           const grpcstub::CallOptions&) override {
    return Fail(faultset::ErrNotImplemented());
  }
  Result<cv1::CreateContainerResponse> Create(const Context&, const cv1::CreateContainerRequest&,
                                              const grpcstub::CallOptions&) override {
    return Fail(faultset::ErrNotImplemented());
  }
  Result<cv1::UpdateContainerResponse> Update(const Context&, const cv1::UpdateContainerRequest&,
                                              const grpcstub::CallOptions&) override {
    return Fail(faultset::ErrNotImplemented());
  }
  Result<google::protobuf::Empty> Delete(const Context&, const cv1::DeleteContainerRequest&,
                                         const grpcstub::CallOptions&) override {
    return Fail(faultset::ErrNotImplemented());
  }

 private:
  context::CancelFunc cancel_;
};

// A failed result has no value to hold a partial list, so the records read before the cancellation
// travel with the error, and GatheredContainers gets them out again.
TEST(RemoteContainers, ListCutShortReturnsWhatWasGathered) {
  auto [ctx, cancel] = Context().WithCancel();
  auto store = NewRemoteContainerStore(std::make_shared<CancellingContainers>(cancel));
  auto list = store->List(ctx, {});
  ASSERT_FALSE(list);
  EXPECT_TRUE(faultset::IsCanceled(list.error())) << list.error().Text();
  EXPECT_EQ(list.error().Text(), "context canceled");
  const auto* got = GatheredContainers(list.error());
  ASSERT_NE(got, nullptr);
  // Two and not three: c2 arrived after the context was cancelled and is left out.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "c0");
  EXPECT_EQ((*got)[1].ID, "c1");
}

// Needs no server: each answer here comes from the client alone, with the exact error texts that
// callers see.
TEST(Client, WithoutDaemon) {
  // Neither a connection nor services.
  auto none = Client::New("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no grpc connection or services is available: unavailable");
  EXPECT_TRUE(faultset::IsUnavailable(none.error()));

  // Services only: no connection for health, version, server, controllers.
  auto c = Client::New("", {WithServices({WithSnapshotters({{"overlayfs", nullptr}})})});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Conn(), nullptr);
  const std::string want = "no grpc connection available: unavailable";
  auto serving = (*c)->IsServing(Context());
  ASSERT_FALSE(serving);
  EXPECT_EQ(serving.error().Text(), want);
  auto v = (*c)->Version(Context());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), want);
  EXPECT_TRUE(faultset::IsUnavailable(v.error()));
  auto s = (*c)->Server(Context());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), want);
  auto sc = (*c)->SandboxController("shim");
  ASSERT_FALSE(sc);
  EXPECT_EQ(sc.error().Text(), want);
  // Without an address New had no socket path to build a connector from, so this error differs
  // from the one for a missing connection.
  auto reconnect = (*c)->Reconnect();
  ASSERT_FALSE(reconnect);
  EXPECT_EQ(reconnect.error().Text(), "unable to reconnect to hullbay, no connector available: unavailable");

  // No namespace anywhere: GetLabel needs one, the default runtime does not.
  auto label = (*c)->GetLabel(Context(), "x");
  ASSERT_FALSE(label);
  EXPECT_TRUE(faultset::IsFailedPrecondition(label.error())) << label.error().Text();
  // The missing namespace is no error here: err stays empty and the built-in name is returned.
  auto [rt, err] = (*c)->DefaultRuntime(Context());
  EXPECT_FALSE(err);
  EXPECT_EQ(rt, "io.hullbay.runc.v2");
  EXPECT_EQ((*c)->Runtime(), "io.hullbay.runc.v2");
  // An empty snapshotter name resolves to "overlayfs" (found in the map,
  // whose entry here is null: not found).
  auto sn = (*c)->SnapshotService("");
  // Checks that the call succeeded, not that the pointer is set; a null snapshotter is a valid
  // result of SnapshotService.
  ASSERT_TRUE(sn);
  // "native" is not in the map. SnapshotService would answer that with null, while GetSnapshotter
  // turns it into a not-found error that names the snapshotter.
  auto got = (*c)->GetSnapshotter(Context(), "native");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "snapshotter native was not found: not found");
}

TEST_F(Wire, DefaultRuntimeIsKeptPerNamespace) {
  auto c = Client::New(sock_, {WithDefaultNamespace("ns1")});
  ASSERT_TRUE(c);
  // "ns2" is asked for first on purpose: a cache that ignored the namespace would then return the
  // "ns2" name for Runtime(), which uses the client's default "ns1".
  EXPECT_EQ((*c)->DefaultRuntime(namespaces::WithNamespace(Context(), "ns2")).first, "io.hullbay.example.ns2");
  EXPECT_EQ((*c)->Runtime(), "io.hullbay.example.ns1");
  // A default given as an option serves every namespace.
  auto d = Client::New(sock_, {WithDefaultNamespace("ns1"), WithDefaultRuntime("io.hullbay.x.v1")});
  ASSERT_TRUE(d);
  // The server would have answered "io.hullbay.example.ns2", so this value shows that the option
  // wins over the namespace's label.
  EXPECT_EQ((*d)->DefaultRuntime(namespaces::WithNamespace(Context(), "ns2")).first, "io.hullbay.x.v1");
}

TEST_F(Wire, UserDialOptionsReplaceTheStandardOnes) {
  // Without credentials of their own the dial fails: the insecure transport
  // was one of the options they replaced.
  auto c = Client::New(sock_, {WithDialOpts({[](DialRecord&) {}})});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "failed to dial \"" + sock_ + "\": no transport security set");
  // Call options reach every call, after the client's namespace is set.
  std::atomic<int> applied{0};
  // This client has no default namespace, so the context of the call below names one. The option
  // holds a reference to applied, which is declared first and so outlives the client.
  auto d = Client::New(sock_, {WithCallOpts({[&](grpc::ClientContext*) { ++applied; }})});
  ASSERT_TRUE(d);
  auto nss = (*d)->NamespaceService();
  ASSERT_TRUE(nss);
  HB_ASSERT_OK((*nss)->SetLabel(namespaces::WithNamespace(Context(), "x"), "n", "k", "v"));
  EXPECT_EQ(applied, 1);
}

// A socket path relative to the working directory reaches the daemon, also
// after a Reconnect from another directory.
TEST_F(Wire, RelativeSocketPath) {
  char* was = ::getcwd(nullptr, 0);
  ASSERT_NE(was, nullptr);
  // Restores the working directory, which belongs to the whole process, even when an ASSERT leaves
  // the test early; other tests would otherwise run in the wrong place. It also frees the buffer
  // that getcwd allocated.
  struct Back {
    char* dir;
    ~Back() {
      EXPECT_EQ(::chdir(dir), 0);
      ::free(dir);
    }
  } back{was};
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto c = Client::New("./s.sock");
  ASSERT_TRUE(c) << c.error().Text();
  auto set_label = [&] {
    auto nss = (*c)->NamespaceService();
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
    // Result; the failure is passed on through the conditional below.
    EXPECT_TRUE(nss);
    return nss ? (*nss)->SetLabel(namespaces::WithNamespace(Context(), "x"), "n", "k", "v")
               : Result<void>(Fail(nss.error()));
  };
  HB_ASSERT_OK(set_label());
  // From here "./s.sock" would mean "/s.sock". Reconnect works only because New turned the path
  // into an absolute one while the directory was still the right one.
  ASSERT_EQ(::chdir("/"), 0);
  HB_ASSERT_OK((*c)->Reconnect());
  HB_ASSERT_OK(set_label());
}

// The runc short cut of a task checkpoint: the default runtime with runc
// checkpoint options (by their type URL) that carry an image path.
TEST(Checkpoint, WritesToImagePath) {
  runc::v1::CheckpointOptions with_path;
  with_path.set_image_path("/var/lib/ckpt");
  runc::v1::CheckpointOptions without_path;
  without_path.set_work_path("/tmp/w");
  auto any = [](const google::protobuf::Message& m) {
    auto a = anykind::MarshalAny(m);
    EXPECT_TRUE(a);
    return *a;
  };
  anykind::Any prefixed = any(with_path);
  prefixed.type_url = "type.googleapis.com/" + prefixed.type_url;
  // Still holds the bytes of valid options with an image path; only the type URL differs, so the
  // URL alone has to make the answer false.
  anykind::Any other_type = any(with_path);
  other_type.type_url = "hullbay.runc.v1.Options";
  // The first case meets every condition, and each of the others breaks just one of them, so a
  // failure points to the condition that is no longer checked.
  struct Case {
    const char* name;
    std::string runtime;
    std::optional<anykind::Any> options;
    bool want;
  } cases[] = {
      {"runc options with an image path", kDefaultRuntime, any(with_path), true},
      {"no image path", kDefaultRuntime, any(without_path), false},
      {"no options", kDefaultRuntime, std::nullopt, false},
      {"another runtime", "io.hullbay.example.v1", any(with_path), false},
      {"another type URL", kDefaultRuntime, other_type, false},
      {"a prefixed type URL", kDefaultRuntime, prefixed, false},
  };
  // Pins the bare form of the type URL, without a "type.googleapis.com/" prefix; the prefixed case
  // above relies on the two being different.
  EXPECT_EQ(any(with_path).type_url, "hullbay.runc.v1.CheckpointOptions");
  for (const auto& c : cases) EXPECT_EQ(WritesToImagePath(c.runtime, c.options), c.want) << c.name;
}

// Covers helpers that work on plain records. The client passed to the container options has no
// connection and an empty service set, so these options have to manage with the record alone.
TEST(Records, FailedWaitAndKillAll) {
  ExitStatus failed = ExitStatus::Failed(faultset::ErrCanceled());
  // A wait that failed has no real exit status: the code is 255, the time is zero and the cause is
  // in err. As a process can exit with 255 too, err is what tells the two apart.
  auto [code, at, err] = failed.Result();
  EXPECT_EQ(code, 255u);
  EXPECT_TRUE(at.IsZero());
  EXPECT_TRUE(faultset::IsCanceled(err));
  KillInfo info;
  HB_ASSERT_OK(WithKillAll(Context(), info));
  EXPECT_TRUE(info.All);
  EXPECT_TRUE(info.ExecID.empty());
  // Labels added to a record with none become its labels; otherwise they
  // are merged, the given value winning.
  auto c = Client::New("", {WithServices({})});
  ASSERT_TRUE(c);
  containers::Container rec;
  HB_ASSERT_OK(WithAdditionalContainerLabels({{"a", "1"}})(Context(), **c, rec));
  EXPECT_EQ(rec.Labels, (std::map<std::string, std::string>{{"a", "1"}}));
  // The record holds a=1 from the call before. Merging a=2 and b=3 replaces a and adds b, which
  // leaves a=2, b=3.
  HB_ASSERT_OK(WithAdditionalContainerLabels({{"a", "2"}, {"b", "3"}})(Context(), **c, rec));
  EXPECT_EQ(rec.Labels, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  // The ID is stored as given; this client has no sandbox store in which to look it up.
  HB_ASSERT_OK(WithSandbox("sb1")(Context(), **c, rec));
  EXPECT_EQ(rec.SandboxID, "sb1");
}

}  // namespace
}  // namespace hullbay::client
