// run_echo: the client library's whole flow in one program. It pulls an
// image with unpack, makes a container from it, runs a command whose
// output goes to a log file, prints that output, and removes what this run
// made: the container, its snapshot, and the image record only when the
// pull created it. An image that was there before, and whatever else uses
// it, is left as it was.
//
//   run_echo --address /run/hullbay/hullbay.sock [--namespace ns]
//            127.0.0.1:5000/library/busybox:1 [args...]
//
// The command defaults to "echo hello"; it runs after the image's
// entrypoint, with the image's environment and working directory.
// run_echo exits with the command's exit code, or 125 when it fails
// itself (usage, daemon, registry), as other container tools do.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/image.h"
#include "client/pull.h"
#include "core/containers/containers.h"
#include "core/runtime/runtime.h"
#include "log/log.h"
#include "pkg/cio/cio.h"
#include "pkg/identity/identity.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/oci/image.h"
#include "pkg/oci/spec.h"
#include "pkg/process/process.h"

namespace hb = hullbay;
using hb::Result;

namespace {

// The exit code of run_echo's own failures, apart from the command's codes.
constexpr int kOwnFailure = 125;

// The defaults `runc spec` writes, without a terminal.
Result<hb::oci::Spec> defaultSpec() {
  char dir[] = "/tmp/run-echo-spec-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return hb::Fail(hb::Error::PathError("mkdtemp", dir, errno));
  hb::process::Cmd cmd;
  cmd.args = {"runc", "spec", "--bundle", dir};
  cmd.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  auto ran = hb::process::Run(hb::Context(), cmd);
  std::ifstream in(std::string(dir) + "/config.json");
  std::stringstream text;
  text << in.rdbuf();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ran) return hb::Fail(hb::faultset::Wrap(ran.error(), "runc spec"));
  hb::oci::Spec spec;
  HB_CHECK(hb::oci::Unmarshal(text.str(), &spec));
  spec.process->terminal = false;
  return spec;
}

// The container's spec: the defaults, the image's entrypoint followed by
// `args`, the image's environment and working directory.
hb::client::NewContainerOpts withMinimalSpec(std::shared_ptr<hb::client::Image> img, hb::oci::Spec defaults,
                                             std::vector<std::string> args) {
  return [img, defaults, args](const hb::Context& ctx, hb::client::Client&,
                               hb::containers::Container& c) -> Result<void> {
    hb::oci::Spec spec = defaults;
    auto ic = HB_TRY(img->Spec(ctx));
    std::vector<std::string> argv;
    if (ic.Config) {
      argv = ic.Config->Entrypoint;
      if (!ic.Config->Env.empty()) spec.process->env = ic.Config->Env;
      if (!ic.Config->WorkingDir.empty()) spec.process->cwd = ic.Config->WorkingDir;
    }
    argv.insert(argv.end(), args.begin(), args.end());
    spec.process->args = argv;
    spec.linux->cgroups_path = "/run-echo-" + c.ID;
    // Marshalled before the braces: a return from inside them would not
    // destroy the member already made.
    std::string marshalled = HB_TRY(hb::oci::Marshal(spec));
    c.Spec = hb::anykind::Any{hb::runtime::kSpecTypeURL, std::move(marshalled)};
    return hb::Ok();
  };
}

// A writable snapshot `key` on the image's unpacked layers; *prepared is
// set once it exists, so that only a snapshot this run made is removed.
hb::client::NewContainerOpts withSnapshot(std::shared_ptr<hb::client::Image> img, std::string key, bool* prepared) {
  return [img, key, prepared](const hb::Context& ctx, hb::client::Client& c,
                              hb::containers::Container& rec) -> Result<void> {
    auto name = HB_TRY(c.ResolveSnapshotterName(ctx, ""));
    auto sn = HB_TRY(c.GetSnapshotter(ctx, name));
    auto ids = HB_TRY(img->RootFS(ctx));
    HB_TRY(sn->Prepare(ctx, key, hb::identity::ChainID(ids).String()));
    *prepared = true;
    rec.Snapshotter = name;
    rec.SnapshotKey = key;
    return hb::Ok();
  };
}

hb::client::NewContainerOpts withImageName(std::string name) {
  return [name](const hb::Context&, hb::client::Client&, hb::containers::Container& c) -> Result<void> {
    c.Image = name;
    return hb::Ok();
  };
}

// Deletes the record only while it still names `target` (nobody pulled
// it anew meanwhile), and waits for the collection that removes the blobs
// and snapshots nothing else holds.
hb::images::DeleteOpt deleteIfUnchanged(hb::oci::Descriptor target) {
  return [target](const hb::Context&, hb::images::DeleteOptions& o) -> Result<void> {
    o.Synchronous = true;
    o.Target = target;
    return hb::Ok();
  };
}

struct Args {
  std::string address;
  std::string ns = "default";
  std::string ref;
  std::vector<std::string> args;
};

constexpr char kUsage[] =
    "usage: run_echo --address <socket> [--namespace <ns>] <reference> [args...]\n"
    "Runs args (default: echo hello) in a container of the image and exits with\n"
    "their exit code, or 125 when run_echo itself fails.";

Result<Args> parseArgs(int argc, char** argv) {
  Args a;
  int i = 1;
  for (; i < argc; ++i) {
    std::string s = argv[i];
    if ((s == "--address" || s == "--namespace") && i + 1 < argc) {
      (s == "--address" ? a.address : a.ns) = argv[++i];
    } else if (s.rfind("--", 0) == 0) {
      return hb::Fail(hb::faultset::Errorf("unknown flag {}\n{}", s, kUsage));
    } else {
      break;
    }
  }
  if (a.address.empty() || i >= argc) return hb::Fail(hb::Error::New(kUsage));
  a.ref = argv[i++];
  for (; i < argc; ++i) a.args.emplace_back(argv[i]);
  if (a.args.empty()) a.args = {"echo", "hello"};
  return a;
}

Result<int> run(const Args& a) {
  auto c = HB_TRY(hb::client::Client::New(a.address, {hb::client::WithDefaultNamespace(a.ns)}));
  hb::Context ctx = hb::namespaces::WithNamespace(hb::Context(), a.ns);
  const std::string id = "run-echo-" + std::to_string(::getpid());

  // The log goes in a directory of our own: a name guessed in /tmp could
  // be a link planted by someone else, which the shim would follow.
  char logdir[] = "/tmp/run-echo-XXXXXX";
  if (::mkdtemp(logdir) == nullptr) return hb::Fail(hb::Error::PathError("mkdtemp", logdir, errno));
  const std::string log = std::string(logdir) + "/output.log";
  struct RemoveLog {
    const std::string& log;
    const char* dir;
    ~RemoveLog() {
      ::unlink(log.c_str());
      ::rmdir(dir);
    }
  } remove_log{log, logdir};

  // The image record is this run's to remove only if the pull creates it.
  // (A program pulling the same name at the same moment could be taken for
  // this run; the delete's target check keeps a record pulled anew since.)
  auto is = HB_TRY(c->ImageService());
  auto before = is->Get(ctx, a.ref);
  if (!before && !hb::faultset::IsNotFound(before.error())) return hb::Fail(before.error());
  const bool made_image = !before;

  // `runc spec` runs while the image is pulled.
  auto defaults = std::async(std::launch::async, defaultSpec);
  auto img = HB_TRY(c->Pull(ctx, a.ref, {hb::client::WithPullUnpack()}));
  auto spec = defaults.get();
  bool made_snapshot = false;
  auto ctr = spec ? c->NewContainer(ctx, id, {withMinimalSpec(img, std::move(*spec), a.args),
                                              withSnapshot(img, id, &made_snapshot), withImageName(img->Name())})
                  : hb::Fail(spec.error());
  Result<int> code = hb::Fail(hb::Error::New("not run"));
  if (ctr) {
    code = [&]() -> Result<int> {
      auto task = HB_TRY((*ctr)->NewTask(ctx, hb::cio::LogURI(HB_TRY(hb::cio::ParseURI("file://" + log)))));
      auto exit = task->Wait(ctx);
      auto started = exit ? task->Start(ctx) : hb::Fail(exit.error());
      if (!started) {
        (void)task->Delete(ctx);
        return hb::Fail(started.error());
      }
      auto status = (*exit)->Wait(ctx);
      // The shim closes the log when the task is deleted.
      auto deleted = task->Delete(ctx);
      if (!status) return hb::Fail(status.error());
      if (status->Error()) return hb::Fail(status->Error());
      HB_CHECK(deleted);
      return static_cast<int>(status->ExitCode());
    }();
    std::ifstream in(log);
    std::cout << in.rdbuf() << std::flush;
    auto cdel = (*ctr)->Delete(ctx);
    if (!cdel && code) code = hb::Fail(cdel.error());
  }
  // Only what this run made goes: its snapshot, and the image record when
  // the pull created it.
  if (made_snapshot) {
    if (auto sn = c->GetSnapshotter(ctx, HB_TRY(c->ResolveSnapshotterName(ctx, "")))) (void)(*sn)->Remove(ctx, id);
  }
  Result<void> idel = hb::Ok();
  if (made_image) idel = is->Delete(ctx, img->Name(), {deleteIfUnchanged(img->Target())});
  if (!ctr) return hb::Fail(ctr.error());
  if (!idel && !hb::faultset::IsNotFound(idel.error()) && code) return hb::Fail(idel.error());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Its failures reach the caller as run_echo's own message; the library's
  // progress lines (info) would only repeat them.
  (void)hb::log::SetLevel("warn");
  auto a = parseArgs(argc, argv);
  if (!a) {
    std::cerr << a.error().Text() << "\n";
    return kOwnFailure;
  }
  auto code = run(*a);
  if (!code) {
    std::cerr << "run_echo: " << code.error().Text() << "\n";
    return kOwnFailure;
  }
  return *code;
}
