// A plexa plug-in process for tests, over our ferrow and multiplexer: it
// serves the Plugin service on ConnID 1 and calls the Runtime service on
// ConnID 2.
//
//   launched:  PLEXA_PLUGIN_SOCKET=3 in the environment, its behaviour from
//              the file <argv[0]>.behave when there is one;
//   external:  plexa_testplugin <socket path> [<behaviour file>];
//   --plain:   the Plugin service alone on descriptor 3 (no multiplexer).
//
// The behaviour file holds key=value lines:
//   name=, idx=        what it registers as (default: the environment's)
//   events=N           the event mask it answers Configure with
//   silent=1           never registers
//   exit_in=Method     SIGKILLs itself when Method is called
//   hang_in=Method     never answers Method
//   report=PATH        appends what it receives to PATH, a line per call
//   split_updates=1    answers every synchronisation chunk with an update
//   code12=A,B         answers events A and B with code 12 (not implemented)
//   fail_in=Method     answers Method with a plain error, or with the status
//                      code N when fail_code=N is given
//   delay.Method=N     answers Method after N milliseconds
//   reply.Method=TEXT  answers Method with TEXT, the reply in protobuf text
//                      format on one line (adjustments, updates, evictions,
//                      validation verdicts)
//   policy=P           fail_request or keep_connected, its failure policy
//   send_update=TEXT   after its (last) synchronisation, sends the
//                      UpdateContainersRequest TEXT on its own and reports
//                      "updates sent, failed=N"
// Reports of events carry the request in protobuf text format.
// It exits when its connection ends.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <google/protobuf/text_format.h>

#include "faultset/pkg/errgrpc/status.h"
#include "ferrow/conn.h"
#include "ferrow/server.h"
#include "plexa/pkg/api/service.h"
#include "plexa/pkg/net/listener.h"
#include "plexa/pkg/net/multiplex/mux.h"

namespace v1 = ::plexa::pkg::api::v1alpha1;

namespace hullbay {
namespace {

std::map<std::string, std::string> behave;
std::mutex report_mu;
std::shared_ptr<v1::FERROWRuntimeService> runtime_client;  // set before the plug-in registers

std::string Get(const std::string& k, const std::string& def = "") {
  auto it = behave.find(k);
  return it == behave.end() ? def : it->second;
}

void Report(const std::string& line) {
  std::string path = Get("report");
  if (path.empty()) return;
  std::lock_guard l(report_mu);
  std::ofstream(path, std::ios::app) << line << "\n";
}

// code12=A,B: answers A and B with code 12, as a plug-in built against an
// older protocol does.
bool Unimplemented(const std::string& method) {
  std::string list = "," + Get("code12") + ",";
  return list.find("," + method + ",") != std::string::npos;
}

void Misbehave(const std::string& method) {
  if (Get("exit_in") == method) ::kill(::getpid(), SIGKILL);
  if (Get("hang_in") == method) std::this_thread::sleep_for(std::chrono::hours(1));
  if (auto d = Get("delay." + method); !d.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(d)));
}

template <typename Resp, typename Req>
Result<Resp> Answer(const std::string& method, const Req& req) {
  // Reported on arrival, before any misbehaviour.
  if (!Get("report").empty()) Report(method + " " + req.ShortDebugString());
  Misbehave(method);
  if (Unimplemented(method)) return Fail(errgrpc::StatusError(12, "method " + method + " not implemented"));
  if (Get("fail_in") == method) {
    if (int code = std::atoi(Get("fail_code", "0").c_str()); code != 0) {
      return Fail(errgrpc::StatusError(code, "failed in " + method));
    }
    return Fail(faultset::Errorf("failed in {}", method));
  }
  Resp resp;
  if (auto text = Get("reply." + method); !text.empty()) {
    if (!google::protobuf::TextFormat::ParseFromString(text, &resp)) {
      return Fail(faultset::Errorf("bad reply text for {}", method));
    }
  }
  return resp;
}

class TestPlugin : public v1::FERROWPluginService {
 public:
  Result<v1::ConfigureResponse> Configure(const Context&, const v1::ConfigureRequest& req) override {
    Misbehave("Configure");
    Report("configure config=" + req.config() + " runtime=" + req.runtime_name() + "/" + req.runtime_version() +
           " registration_timeout=" + std::to_string(req.registration_timeout()) +
           " request_timeout=" + std::to_string(req.request_timeout()) + " version=" + req.plexa_version());
    v1::ConfigureResponse resp;
    resp.set_events(static_cast<int32_t>(std::strtol(Get("events", "0").c_str(), nullptr, 0)));
    if (Get("policy") == "fail_request") resp.mutable_failure_policy()->set_fail_request(true);
    if (Get("policy") == "keep_connected") resp.mutable_failure_policy()->set_keep_connected(true);
    return resp;
  }
  Result<v1::SynchronizeResponse> Synchronize(const Context&, const v1::SynchronizeRequest& req) override {
    Misbehave("Synchronize");
    Report("sync pods=" + std::to_string(req.pods_size()) + " containers=" + std::to_string(req.containers_size()) +
           " more=" + std::to_string(req.more()) + " bytes=" + std::to_string(req.ByteSizeLong()));
    v1::SynchronizeResponse resp;
    resp.set_more(req.more());
    if (!req.more() && !Get("send_update").empty()) {
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        v1::UpdateContainersRequest u;
        if (!google::protobuf::TextFormat::ParseFromString(Get("send_update"), &u)) return;
        auto r = runtime_client->UpdateContainers(Context(), u);
        Report(r ? "updates sent, failed=" + std::to_string(r->failed_size()) : "updates failed: " + r.error().Text());
      }).detach();
    }
    if (!req.more() || Get("split_updates") == "1") {
      auto* u = resp.add_update();
      u->set_container_id("updated");
    }
    return resp;
  }
  Result<v1::Empty> Shutdown(const Context&, const v1::Empty&) override { return v1::Empty(); }
#define HB_TESTPLUGIN_EVENT(M)                                                \
  Result<v1::M##Response> M(const Context&, const v1::M##Request& req) override { \
    return Answer<v1::M##Response>(#M, req);                                  \
  }
  HB_TESTPLUGIN_EVENT(RunPodSandbox)
  HB_TESTPLUGIN_EVENT(UpdatePodSandbox)
  HB_TESTPLUGIN_EVENT(PostUpdatePodSandbox)
  HB_TESTPLUGIN_EVENT(StopPodSandbox)
  HB_TESTPLUGIN_EVENT(RemovePodSandbox)
  HB_TESTPLUGIN_EVENT(CreateContainer)
  HB_TESTPLUGIN_EVENT(PostCreateContainer)
  HB_TESTPLUGIN_EVENT(StartContainer)
  HB_TESTPLUGIN_EVENT(PostStartContainer)
  HB_TESTPLUGIN_EVENT(UpdateContainer)
  HB_TESTPLUGIN_EVENT(PostUpdateContainer)
  HB_TESTPLUGIN_EVENT(StopContainer)
  HB_TESTPLUGIN_EVENT(RemoveContainer)
  HB_TESTPLUGIN_EVENT(ValidateContainerAdjustment)
#undef HB_TESTPLUGIN_EVENT
  Result<v1::Empty> StateChange(const Context&, const v1::StateChangeEvent& ev) override {
    Report("StateChange event=" + std::to_string(ev.event()) + " pod=" + ev.pod().id() +
           " container=" + ev.container().id());
    return v1::Empty();
  }
};

void LoadBehaviour(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) behave[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

}  // namespace

// --plain: the Plugin service alone on descriptor 3, without the
// multiplexer (the peer of the call benchmark); runs until killed.
int RunPlain() {
  auto srv = ferrow::Server::New();
  if (!srv) return 4;
  v1::RegisterFERROWPluginService(**srv, std::make_shared<TestPlugin>());
  auto l = plexa::net::NewConnListener(std::make_unique<ferrow::FdConn>(3));
  (void)(*srv)->Serve(Context(), std::move(l));
  return 0;
}

int Run(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--plain") return RunPlain();
  std::unique_ptr<ferrow::Conn> trunk;
  const char* env_sock = std::getenv("PLEXA_PLUGIN_SOCKET");
  if (env_sock != nullptr) {
    LoadBehaviour(std::string(argv[0]) + ".behave");
    trunk = std::make_unique<ferrow::FdConn>(std::atoi(env_sock));
  } else {
    if (argc < 2) return 2;
    if (argc > 2) LoadBehaviour(argv[2]);
    auto c = ferrow::DialUnix(argv[1]);
    if (!c) return 3;
    trunk = std::move(*c);
  }
  auto mux = ::hullbay::plexa::multiplex::Mux::New(std::move(trunk), {.blocked_read = true});
  auto srv = ferrow::Server::New();
  if (!srv) return 4;
  v1::RegisterFERROWPluginService(**srv, std::make_shared<TestPlugin>());
  auto l = mux->Listen(::hullbay::plexa::multiplex::kPluginServiceConn);
  if (!l) return 5;
  std::thread serve([&, l = std::move(*l)]() mutable { (void)(*srv)->Serve(Context(), std::move(l)); });
  auto client = ferrow::Client::New(*mux->Dialer(::hullbay::plexa::multiplex::kRuntimeServiceConn)());
  mux->Unblock();
  runtime_client = v1::NewFERROWRuntimeClient(client);
  if (Get("silent") != "1") {
    auto& runtime = runtime_client;
    v1::RegisterPluginRequest req;
    const char* n = std::getenv("PLEXA_PLUGIN_NAME");
    const char* i = std::getenv("PLEXA_PLUGIN_IDX");
    req.set_plugin_name(Get("name", n ? n : "testplugin"));
    req.set_plugin_idx(Get("idx", i ? i : "50"));
    auto r = runtime->RegisterPlugin(Context(), req);
    Report(r ? "registered" : "register failed: " + r.error().Text());
  }
  // Runs until the engine ends the connection.
  (void)client->UserOnCloseWait(Context());
  Report("closed");
  (void)(*srv)->Close();
  mux->Close();
  std::_Exit(0);
}

}  // namespace hullbay

int main(int argc, char** argv) { return hullbay::Run(argc, argv); }
