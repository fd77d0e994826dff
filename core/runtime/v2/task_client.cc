/*
 * Picks a client for a shim connection by transport and API version, and lets callers use one v3
 * interface over all of them. NewTaskClient hands back generated v3 clients directly or through a
 * generated wrapper, and puts a v2 ferrow connection behind FerrowV2Bridge. A bridged call turns
 * the v3 request into its v2 twin, runs the v2 method, then turns the answer back, with Hop doing
 * both conversions.
 */
#include "core/runtime/v2/task_client.h"

#include <fmt/format.h>

#include "runtime/task/v2/shim.ferrow.pb.h"
#include "runtime/task/v3/shim.bridge.pb.h"
#include "runtime/task/v3/shim.service.pb.h"

namespace hullbay::runtime::v2 {
namespace {

namespace t2 = hullbay::task::v2;
namespace t3 = hullbay::task::v3;

// Copies a message into its twin of the other version through its wire form:
// the two versions have the same names, fields and numbers, so every field
// (unknown ones included) survives.
template <typename To, typename From>
To Hop(const From& from) {
  To to;
  std::string wire;
  from.SerializeToString(&wire);
  to.ParseFromString(wire);
  return to;
}

// Calls the v2 operation and converts its answer; a failed call gives the
// error (the caller sees an empty v3 response only through the error path).
template <typename Resp3, typename Req2, typename Req3, typename Call>
Result<Resp3> Bridge(const Req3& req, Call call) {
  // The v2 call works on a converted copy, so the caller's v3 request stays as it was.
  auto r = call(Hop<Req2>(req));
  if (!r) return Fail(r.error());
  if constexpr (std::is_same_v<Resp3, google::protobuf::Empty>) {
    // Empty is the same protobuf type in both versions, so there is nothing to convert and the v2
    // answer is dropped.
    return google::protobuf::Empty();
  } else {
    return Hop<Resp3>(*r);
  }
}

// Presents a v2 ferrow client as a v3 one. It owns that client and holds nothing else, so a call
// depends only on its arguments and the connection.
class FerrowV2Bridge final : public TaskServiceClient {
 public:
  explicit FerrowV2Bridge(std::unique_ptr<t2::FERROWTaskService> c) : c_(std::move(c)) {}

// One override per operation. Req is named without a namespace because it is looked up in both:
// State takes a t3::StateRequest, and the lambda gets a t2::StateRequest. Resp3 is written in full
// because some operations answer with Empty, which lives in neither.
#define HB_V2_BRIDGE(Method, Req, Resp3)                                                                 \
  Result<Resp3> Method(const Context& ctx, const t3::Req& req) override {                                 \
    return Bridge<Resp3, t2::Req>(req, [&](const t2::Req& r2) { return c_->Method(ctx, r2); });          \
  }
  HB_V2_BRIDGE(State, StateRequest, t3::StateResponse)
  HB_V2_BRIDGE(Create, CreateTaskRequest, t3::CreateTaskResponse)
  HB_V2_BRIDGE(Start, StartRequest, t3::StartResponse)
  HB_V2_BRIDGE(Delete, DeleteRequest, t3::DeleteResponse)
  HB_V2_BRIDGE(Pids, PidsRequest, t3::PidsResponse)
  HB_V2_BRIDGE(Pause, PauseRequest, google::protobuf::Empty)
  HB_V2_BRIDGE(Resume, ResumeRequest, google::protobuf::Empty)
  HB_V2_BRIDGE(Checkpoint, CheckpointTaskRequest, google::protobuf::Empty)
  HB_V2_BRIDGE(Kill, KillRequest, google::protobuf::Empty)
  HB_V2_BRIDGE(Exec, ExecProcessRequest, google::protobuf::Empty)
  HB_V2_BRIDGE(ResizePty, ResizePtyRequest, google::protobuf::Empty)
  HB_V2_BRIDGE(CloseIO, CloseIORequest, google::protobuf::Empty)
  HB_V2_BRIDGE(Update, UpdateTaskRequest, google::protobuf::Empty)
  HB_V2_BRIDGE(Wait, WaitRequest, t3::WaitResponse)
  HB_V2_BRIDGE(Stats, StatsRequest, t3::StatsResponse)
  HB_V2_BRIDGE(Connect, ConnectRequest, t3::ConnectResponse)
  HB_V2_BRIDGE(Shutdown, ShutdownRequest, google::protobuf::Empty)
#undef HB_V2_BRIDGE

 private:
  std::unique_ptr<t2::FERROWTaskService> c_;
};

}  // namespace

Result<std::unique_ptr<TaskServiceClient>> NewTaskClient(const ShimConn& conn, int version) {
  // Ferrow is tested first, so it wins if both transports are set. Version 4 here ends in the
  // error "(got 4)" and does not fall through to gRPC.
  if (conn.ferrow) {
    if (version == 2) {
      return std::unique_ptr<TaskServiceClient>(new FerrowV2Bridge(t2::NewFERROWTaskClient(conn.ferrow)));
    }
    if (version == 3) return t3::NewFERROWTaskClient(conn.ferrow);
    return Fail(Error::New(fmt::format("hullbay client supports only v2 and v3 FERROW task client (got {})", version)));
  }
  if (conn.grpc) {
    // Over gRPC there is no v2 bridge, so version 2 is refused here although ferrow accepts it.
    if (version == 3) return t3::NewFERROWTaskServiceFromClient(t3::NewTaskClient(conn.grpc->Conn()));
    return Fail(Error::New(fmt::format("hullbay client supports only v3 GRPC task service (got {})", version)));
  }
  return Fail(Error::New("unsupported shim client type <nil>"));
}

}  // namespace hullbay::runtime::v2
