// Test harness for the shim's container layer: busybox bundles whose
// rootfs is given as a bind mount that NewContainer mounts itself, a runc
// root of their own, named pipes for the streams, and an exit driver that
// reports every exited container process with SetExited, the way the task
// service does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "anykind/anykind.h"
#include "cmd/hullbay-shim-runc-v2/runc/container.h"
#include "cmd/hullbay-shim-runc-v2/runc/platform.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/oci/spec.h"
#include "pkg/sys/reaper/reaper.h"
#include "pkg/testutil/testutil.h"
#include "runtime/task/v3/shim.pb.h"
#include "tests/runc/bundle.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay::shimtest {

using runcshim::runc::Container;
using testutil::TempDir;
namespace taskapi = ::hullbay::task::v3;

inline Context Ctx() { return namespaces::WithNamespace(Context(), "shimtest"); }

inline std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool IsMounted(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string a, b, c, d, target;
    ls >> a >> b >> c >> d >> target;
    if (target == path) return true;
  }
  return false;
}

// Reads what arrives on fd until `want` is contained or the fd ends.
inline std::string ReadUntil(int fd, const std::string& want) {
  std::string got;
  char buf[4096];
  for (int i = 0; i < 1000 && got.find(want) == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Hands every exit the reaper collects to the container process with that
// pid, through SetExited, the way the task service does. An exit that
// arrives before its process's pid is known (a short exec) is kept and
// matched again later.
class ExitDriver {
 public:
  ExitDriver() : q_(reaper::Default().Subscribe()) {
    t_ = std::thread([this] {
      while (!stop_) {
        auto e = q_->PopFor(std::chrono::milliseconds(20));
        std::lock_guard l(mu_);
        if (e) pending_.push_back(*e);
        Match();
      }
    });
  }
  ~ExitDriver() {
    stop_ = true;
    t_.join();
    reaper::Default().Unsubscribe(q_);
  }
  void Add(std::shared_ptr<Container> c) {
    std::lock_guard l(mu_);
    containers_.push_back(std::move(c));
  }
  void Remove(const std::shared_ptr<Container>& c) {
    std::lock_guard l(mu_);
    std::erase(containers_, c);
  }

 private:
  void Match() {
    std::erase_if(pending_, [&](const runcdriver::Exit& e) {
      for (auto& c : containers_) {
        for (auto& p : c->All()) {
          if (p->Pid() == e.pid) {
            if (p->ExitedAt().IsZero()) p->SetExited(e.status);
            return true;
          }
        }
      }
      return false;
    });
    // Exits of other children (runc itself, logging programs) never match.
    if (pending_.size() > 256) pending_.erase(pending_.begin(), pending_.begin() + 128);
  }
  runcdriver::ExitQueue q_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Container>> containers_;  // guarded by mu_
  std::vector<runcdriver::Exit> pending_;               // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// One busybox container's bundle, streams and create request.
struct Fixture {
  TempDir src{"hullbay-shimsrc"};
  TempDir bundle{"hullbay-shimbundle"};
  TempDir io{"hullbay-shimio"};
  TempDir runc_root{"hullbay-shimrunc"};
  std::string id = testbundle::UniqueID("shimc");
  taskapi::CreateTaskRequest req;

  explicit Fixture(std::vector<std::string> args, bool terminal = false, std::optional<int64_t> memory_limit = {}) {
    testbundle::Options o;
    o.args = std::move(args);
    o.terminal = terminal;
    o.cgroups_path = "/" + id;
    EXPECT_TRUE(testbundle::WriteBusyboxBundle(src.path(), o).has_value());
    auto spec = testbundle::BundleSpec(o);
    EXPECT_TRUE(spec.has_value());
    if (memory_limit) {
      if (!spec->linux->resources) spec->linux->resources.emplace();
      spec->linux->resources->memory.emplace();
      spec->linux->resources->memory->limit = *memory_limit;
      spec->linux->resources->memory->swap = *memory_limit;
    }
    std::ofstream(bundle.File("config.json")) << *oci::Marshal(*spec);
    req.set_id(id);
    req.set_bundle(bundle.path());
    auto* m = req.add_rootfs();
    m->set_type("bind");
    m->set_source(src.File("rootfs"));
    m->add_options("rbind");
    m->add_options("rw");
    req.set_terminal(terminal);
    ::hullbay::runc::v1::Options opts;
    opts.set_root(runc_root.path());
    auto any = anykind::MarshalAny(opts);
    EXPECT_TRUE(any.has_value());
    req.mutable_options()->set_type_url(any->type_url);
    req.mutable_options()->set_value(any->value);
  }

  std::string Fifo(const std::string& name) {
    std::string p = io.File(name);
    ::mkfifo(p.c_str(), 0600);
    return p;
  }

  // The runc state directory of the container.
  std::string StateDir() const { return runc_root.path() + "/shimtest/" + id; }
};

}  // namespace hullbay::shimtest
