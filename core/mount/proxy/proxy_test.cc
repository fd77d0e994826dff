/*
 * Runs the proxy against real servers in this process and checks that calls, answers and error
 * kinds survive the trip. Transports puts one manager behind a gRPC socket, a ferrow socket and an
 * in-process connection, and the tests loop over the three resulting proxies with the same
 * expectations. Behind them stands either Recorder, which notes its arguments and gives fixed
 * answers, or a real mount manager in a scratch directory. Since the three proxies share that one
 * manager, each round has to cope with, or clean up, what the round before it left.
 */
#include "core/mount/proxy/proxy.h"

#include <google/protobuf/empty.pb.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "api/grpcstub/client.h"
#include "api/grpcstub/inprocess.h"
#include "api/grpcstub/server.h"
#include "core/mount/manager/manager_testing.h"
#include "core/mount/mount_proto.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "ferrow/client.h"
#include "ferrow/conn.h"
#include "ferrow/server.h"
#include "plugins/services/mounts/mounts.h"
#include "services/mounts/v1/mounts.ferrow.pb.h"
#include "services/mounts/v1/mounts.service.pb.h"

namespace hullbay::mountproxy {
namespace {

namespace v1 = hullbay::services::mounts::v1;
using mount::manager::testing::NS;
using mount::manager::testing::ScratchDir;

// A manager that records what reaches it and answers from a table.
class Recorder : public mount::Manager {
 public:
  Result<mount::ActivationInfo> Activate(const Context&, const std::string& name,
                                         const std::vector<mount::Mount>& mounts,
                                         const std::vector<mount::ActivateOpt>& opts) override {
    // Calls arrive on a server's thread, not the test's, so the recorded fields are written under
    // the lock.
    std::lock_guard l(mu);
    activate_opts = opts.size();
    mount::ActivateOptions o;
    // The options are run into a fresh struct, so nothing from an earlier call shows up in
    // last_options.
    for (const auto& f : opts) f(o);
    last_options = o;
    last_mounts = mounts;
    return answer(name);
  }
  Result<void> Deactivate(const Context&, const std::string& name) override {
    // One fixed name fails, which lets a test check that the not-found kind comes through the
    // transport.
    if (name == "missing") return Fail(faultset::Wrapf(faultset::ErrNotFound(), "missing mount {} bucket", name));
    return Ok();
  }
  Result<mount::ActivationInfo> Info(const Context&, const std::string& name) override { return answer(name); }
  Result<std::vector<mount::ActivationInfo>> List(const Context&, const std::vector<std::string>& filters) override {
    std::lock_guard l(mu);
    last_filters = filters;
    return list;
  }
  Result<mount::ActivationInfo> Update(const Context&, const mount::ActivationInfo& info,
                                       const std::vector<std::string>& paths) override {
    std::lock_guard l(mu);
    last_paths = paths;
    // The record is sent back as received, so comparing it with the argument checks the conversion
    // in both directions.
    return info;
  }

  // Static and dependent on the name alone, so a test can build the expected value without a call.
  // It holds one mount with a time and one without, and the time has nanoseconds down to the last
  // digit so that any rounding would show.
  static mount::ActivationInfo answer(const std::string& name) {
    mount::ActivationInfo i;
    i.Name = name;
    i.Active.push_back(mount::ActiveMount{{"ext4", "/img", "", {"loop"}}, std::nullopt, "/t/1/2", {{"k", "v"}}});
    i.Active.push_back(
        mount::ActiveMount{{"overlay", "", "", {}}, Timestamp::FromUnix(1700000000, 123456789), "/t/1/1", {}});
    i.System.push_back(mount::Mount{"bind", "/t/1/1", "", {"rbind"}});
    i.Labels = {{"a", "b"}};
    return i;
  }

  std::mutex mu;
  // Starts at a count no test passes, so the expected 0 can only come from a recorded call.
  size_t activate_opts = 99;
  mount::ActivateOptions last_options;
  std::vector<mount::Mount> last_mounts;
  // last_paths starts non-empty for the same reason: an empty list then proves that Update was
  // reached.
  std::vector<std::string> last_filters, last_paths{"unset"};
  std::vector<mount::ActivationInfo> list;
};

// The service logic behind a ferrow server of the test.
class FerrowService : public v1::FERROWMountsService {
 public:
  // m_ is declared before s_ and so is set first. The server is built from m_, because the
  // parameter m has already been moved from.
  FerrowService(std::shared_ptr<mount::Manager> m) : m_(std::move(m)), s_(mountsservice::NewMountsServer(m_)) {}
  Result<v1::ActivateResponse> Activate(const Context& ctx, const v1::ActivateRequest& r) override {
    return s_->Activate(ctx, r);
  }
  Result<google::protobuf::Empty> Deactivate(const Context& ctx, const v1::DeactivateRequest& r) override {
    return s_->Deactivate(ctx, r);
  }
  Result<v1::InfoResponse> Info(const Context& ctx, const v1::InfoRequest& r) override { return s_->Info(ctx, r); }
  Result<v1::UpdateResponse> Update(const Context& ctx, const v1::UpdateRequest& r) override {
    return s_->Update(ctx, r);
  }
  // The list is taken from the manager directly and not through s_, and sent one message per entry
  // on ferrow's stream. Errors are turned into gRPC statuses here, the form the proxy's ToNative
  // call expects.
  Result<void> List(const Context& ctx, const v1::ListRequest& r, v1::FERROWMounts_ListServer& stream) override {
    auto list = m_->List(stream.context(), std::vector<std::string>(r.filters().begin(), r.filters().end()));
    if (!list) return Fail(errgrpc::ToGRPC(list.error()));
    for (const auto& i : *list) {
      v1::ListMessage msg;
      *msg.mutable_info() = mount::ActivationInfoToProto(i);
      HB_CHECK(stream.Send(msg));
    }
    // Returning success ends the stream, which the proxy's receive loop sees as the end of the
    // list.
    return Ok();
  }

 private:
  std::shared_ptr<mount::Manager> m_;
  std::shared_ptr<v1::MountsServer> s_;
};

// One manager behind three transports: gRPC over a socket, ferrow over a
// socket, and the in-process connection.
class Transports {
 public:
  // The order of managers is gRPC socket, ferrow socket, in-process, so a trace of 1 in a failing
  // test points at ferrow.
  explicit Transports(std::shared_ptr<mount::Manager> m) {
    grpc_ = std::make_unique<grpcstub::Server>();
    v1::RegisterMountsServer(grpc_.get(), mountsservice::NewMountsServer(m));
    grpc_->AddListeningPort("unix:" + dir_.File("grpc.sock"));
    EXPECT_TRUE(grpc_->Start());
    managers.push_back(NewMountManager(grpcstub::Dial("unix://" + dir_.File("grpc.sock"))));

    ferrow_ = *ferrow::Server::New();
    v1::RegisterFERROWMountsService(*ferrow_, std::make_shared<FerrowService>(m));
    auto l = ferrow::ListenUnix(dir_.File("ferrow.sock"));
    EXPECT_TRUE(l.has_value());
    // The thread holds its own reference to the server, which therefore lives as long as Serve
    // runs. The lambda is mutable because the listener is moved out of it.
    th_ = std::thread([s = ferrow_, l = std::move(*l)]() mutable { (void)s->Serve(Context(), std::move(l)); });
    auto conn = ferrow::DialUnix(dir_.File("ferrow.sock"));
    EXPECT_TRUE(conn.has_value());
    fclient_ = ferrow::Client::New(std::move(*conn));
    managers.push_back(NewMountManager(fclient_));

    auto inproc = std::make_shared<grpcstub::InProcessConn>();
    v1::RegisterMountsServer(inproc.get(), mountsservice::NewMountsServer(m));
    managers.push_back(NewMountManager(v1::NewMountsClient(inproc)));
  }
  ~Transports() {
    // The proxies go first, so that none still holds a client while the connections are closed
    // below.
    managers.clear();
    (void)fclient_->Close();
    (void)ferrow_->Close();
    // The ferrow server has to be closed before this, or Serve would keep running and the join
    // would wait. The join itself cannot be left out: destroying a joinable std::thread terminates
    // the process.
    th_.join();
    grpc_->Shutdown(std::chrono::milliseconds(100));
  }
  std::vector<std::shared_ptr<mount::Manager>> managers;

 private:
  // Declared before the servers and clients below, so it is destroyed after them and the socket
  // directory outlasts them.
  testutil::TempDir dir_{"hullbay-mountproxy"};
  std::unique_ptr<grpcstub::Server> grpc_;
  std::shared_ptr<ferrow::Server> ferrow_;
  std::shared_ptr<ferrow::Client> fclient_;
  std::thread th_;
};

TEST(Proxy, EdgeCasesOnEveryTransport) {
  auto rec = std::make_shared<Recorder>();
  Transports t(rec);
  for (size_t i = 0; i < t.managers.size(); ++i) {
    SCOPED_TRACE(i);
    auto& m = t.managers[i];
    // No labels, not temporary: no options reach the manager; the allowed
    // types and transforms do not travel.
    std::vector<mount::Mount> mounts{{"format/overlay", "o", "", {"a", ""}}};
    auto info = m->Activate(NS(), "x", mounts, {mount::WithAllowMountType("overlay")});
    HB_ASSERT_OK(info);
    EXPECT_EQ(rec->activate_opts, 0u);
    EXPECT_EQ(rec->last_mounts, mounts);
    EXPECT_EQ(*info, Recorder::answer("x"));  // a mount without time comes back without one
    HB_ASSERT_OK(m->Activate(NS(), "y", mounts, {mount::WithTemporary(), mount::WithLabels({{"l", "v"}})}));
    // Temporary and labels each arrive as one option, which makes two.
    EXPECT_EQ(rec->activate_opts, 2u);
    EXPECT_TRUE(rec->last_options.Temporary);
    EXPECT_EQ(rec->last_options.Labels, (std::map<std::string, std::string>{{"l", "v"}}));

    auto got = m->Info(NS(), "z");
    HB_ASSERT_OK(got);
    EXPECT_EQ(*got, Recorder::answer("z"));

    // No paths are given, so no mask travels. From the second round on, last_paths still holds the
    // two paths of the round before, and finding it empty shows that this call replaced them.
    auto up = m->Update(NS(), Recorder::answer("u"));
    HB_ASSERT_OK(up);
    EXPECT_TRUE(rec->last_paths.empty());
    EXPECT_EQ(*up, Recorder::answer("u"));
    HB_ASSERT_OK(m->Update(NS(), Recorder::answer("u"), {"labels", "labels.a"}));
    EXPECT_EQ(rec->last_paths, (std::vector<std::string>{"labels", "labels.a"}));

    // The round before left two entries here; the first listing must be empty.
    rec->list.clear();
    auto empty = m->List(NS(), {"f1"});
    HB_ASSERT_OK(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(rec->last_filters, std::vector<std::string>{"f1"});
    rec->list = {Recorder::answer("a"), Recorder::answer("b")};
    auto two = m->List(NS());
    HB_ASSERT_OK(two);
    EXPECT_EQ(*two, rec->list);

    HB_ASSERT_OK(m->Deactivate(NS(), "x"));
    auto missing = m->Deactivate(NS(), "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(faultset::IsNotFound(missing.error())) << missing.error().Text();
  }
}

// Tests the conversion functions alone, without a transport. A missing time must stay missing and
// not turn into the epoch, and a null message gives an empty record.
TEST(Proxy, ConversionsKeepEveryField) {
  mount::ActivationInfo info = Recorder::answer("n");
  auto p = mount::ActivationInfoToProto(info);
  EXPECT_FALSE(p.active(0).has_mounted_at());
  EXPECT_EQ(p.active(1).mounted_at().seconds(), 1700000000);
  EXPECT_EQ(p.active(1).mounted_at().nanos(), 123456789);
  EXPECT_EQ(mount::ActivationInfoFromProto(&p), info);
  EXPECT_EQ(mount::ActivationInfoFromProto(nullptr), mount::ActivationInfo{});
}

TEST(Proxy, RealManagerThroughEveryTransport) {
  ScratchDir d;
  std::shared_ptr<mount::manager::MountManager> mgr = mount::manager::testing::OpenManager(d.path());
  Transports t(mgr);
  for (size_t i = 0; i < t.managers.size(); ++i) {
    SCOPED_TRACE(i);
    auto& m = t.managers[i];
    // Without the temporary option the real manager answers not implemented for this mount; the
    // same mount with it succeeds two lines further down.
    auto plain = m->Activate(NS(), "p", {{"tmpfs", "tmpfs", "", {}}});
    ASSERT_FALSE(plain);
    EXPECT_TRUE(faultset::IsNotImplemented(plain.error())) << plain.error().Text();
    auto info = m->Activate(NS(), "a", {{"tmpfs", "tmpfs", "", {}}}, {mount::WithTemporary()});
    HB_ASSERT_OK(info);
    ASSERT_EQ(info->Active.size(), 1u);
    EXPECT_TRUE(info->Active[0].MountedAt.has_value());
    // The name is still active from the call above, so a second activation must be refused and not
    // replace it.
    auto again = m->Activate(NS(), "a", {{"tmpfs", "tmpfs", "", {}}}, {mount::WithTemporary()});
    ASSERT_FALSE(again);
    EXPECT_TRUE(faultset::IsAlreadyExists(again.error()));
    auto back = m->Info(NS(), "a");
    HB_ASSERT_OK(back);
    EXPECT_EQ(back->Active[0].MountPoint, info->Active[0].MountPoint);
    EXPECT_EQ(back->System, info->System);
    // A stream carries the namespace as a call does, over every transport.
    auto list = m->List(NS());
    HB_ASSERT_OK(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].Name, "a");
    // Activations are kept per namespace, so "a" must not show up in another one.
    auto other = m->List(NS("other"));
    HB_ASSERT_OK(other);
    EXPECT_TRUE(other->empty());
    auto upd = m->Update(NS(), *back);
    ASSERT_FALSE(upd);
    EXPECT_TRUE(faultset::IsNotImplemented(upd.error()));
    // Also needed for the next round: the manager is shared, and a leftover "a" would make its
    // activation fail with already exists.
    HB_ASSERT_OK(m->Deactivate(NS(), "a"));
    EXPECT_TRUE(faultset::IsNotFound(m->Info(NS(), "a").error()));
  }
}

// A name of a megabyte answers its not-found error on every transport: the
// error text repeats the name, and a status that carried all of it would
// not fit gRPC's metadata.
TEST(Proxy, HugeNameAnswersItsError) {
  ScratchDir d;
  std::shared_ptr<mount::manager::MountManager> mgr = mount::manager::testing::OpenManager(d.path());
  Transports t(mgr);
  // 1 << 20 is 1048576 bytes.
  const std::string name(1 << 20, 'n');
  for (size_t i = 0; i < t.managers.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = t.managers[i]->Info(NS(), name);
    ASSERT_FALSE(r);
    // The text is cut to 300 bytes because it may repeat the huge name.
    EXPECT_TRUE(faultset::IsNotFound(r.error())) << r.error().Text().substr(0, 300);
  }
}

// A listing over gRPC with no server behind the socket reports the
// transport's failure, not an empty list or a bare end of stream.
TEST(Proxy, ListWithoutAServerIsUnavailable) {
  ScratchDir d;
  // Nothing listens on this path. The manager is still built, and the failure is expected from
  // List.
  auto mgr = NewMountManager(grpcstub::Dial("unix://" + d.path() + "/none.sock"));
  auto r = mgr->List(NS());
  // r->size() is evaluated only when the assertion fails, that is, when r does hold a value.
  ASSERT_FALSE(r.has_value()) << r->size();
  EXPECT_TRUE(faultset::IsUnavailable(r.error())) << r.error().Text();
}

}  // namespace
}  // namespace hullbay::mountproxy

namespace hullbay::mountproxy {
namespace {

// Each null pointer is given its full type, since a plain nullptr would fit all four overloads.
// EXPECT_DEATH runs the call in a child process and matches its stderr output.
TEST(ProxyDeathTest, NoClientAborts) {
  EXPECT_DEATH(NewMountManager(std::shared_ptr<grpcstub::ClientConn>()), "no client");
  EXPECT_DEATH(NewMountManager(std::shared_ptr<ferrow::Client>()), "no client");
}

}  // namespace
}  // namespace hullbay::mountproxy
