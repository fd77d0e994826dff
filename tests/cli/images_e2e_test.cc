// hullbayctl's image commands as people use them: pull with its progress on
// a terminal and on a pipe, credentials, interrupts, the listing, removal,
// tags, inspection, and archives carried from one daemon to another.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/content/content.h"
#include "core/images/images.h"
#include "core/leases/leases.h"
#include "tests/cli/cli_env.h"
#include "platforms/platforms.h"
#include "tests/registry/registry_env.h"

namespace hullbay::clitest {
namespace {

using Json = nlohmann::json;

// busybox with a layer of 3 MiB more in the registry, as `ref` through a
// counting proxy that holds the big layer's download near its end until
// the file `gate` exists; a null proxy when it could not be set up.
struct HeldImage {
  std::string digest, gate, ref;
  std::unique_ptr<registrytest::CountingProxy> proxy;
};

class CliImages : public CliTest {
 protected:
  HeldImage HoldBigImage(const testutil::TempDir& dir) {
    HeldImage h;
    auto pushed = registrytest::PushRandomImage(dir.File("random"), RegistryAddr(), "library/big:1", 3 << 20);
    EXPECT_TRUE(pushed) << pushed.error().Text();
    if (!pushed) return h;
    h.digest = *pushed;
    h.gate = dir.File("gate");
    auto proxy = registrytest::CountingProxy::Start(dir.path(), "http://" + RegistryAddr(), h.gate);
    EXPECT_TRUE(proxy) << proxy.error().Text();
    if (!proxy) return h;
    h.proxy = std::move(*proxy);
    h.ref = h.proxy->Addr() + "/library/big:1";
    return h;
  }

  // Waits until an ingest of ns_ holds more than `bytes`.
  bool WaitForIngest(int64_t bytes) {
    auto cs = Client()->ContentStore();
    if (!cs) return false;
    return Eventually([&] {
      auto st = (*cs)->ListStatuses(ctx_, {});
      if (!st) return false;
      for (const auto& s : *st) {
        if (s.Offset > bytes) return true;
      }
      return false;
    });
  }
};

bool hasEscapes(const std::string& s) {
  return s.find('\x1b') != std::string::npos || s.find('\r') != std::string::npos;
}

TEST_F(CliImages, PullOnAPipeIsPlain) {
  auto r = Run({"pull", ThreeLayerImage()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(hasEscapes(r.err)) << r.err;
  EXPECT_NE(r.err.find("pulled " + ThreeLayerImage() + " sha256:"), std::string::npos) << r.err;
  // One line per blob when it is done, then the closing line.
  size_t blobs = 0;
  for (size_t at = 0; (at = r.err.find("  done  ", at)) != std::string::npos; ++at) ++blobs;
  EXPECT_EQ(blobs, 5u) << "index, manifest, config and three layers less the index itself: " << r.err;
}

// A pull held by the proxy near the end of its big layer until the test
// opens the gate, so that a person would watch it for a while.
TEST_F(CliImages, PullOnATerminalRedrawsInPlace) {
  testutil::TempDir dir("cli-pty-pull");
  HeldImage held = HoldBigImage(dir);
  ASSERT_TRUE(held.proxy) << "the image or its proxy could not be set up";
  const std::string &big = held.digest, &gate = held.gate, &ref = held.ref;
  std::thread opener([&] {
    (void)WaitForIngest(1 << 20);
    std::ofstream(gate) << "open";
  });
  auto r = RunPty({"pull", ref}, {{.expect = "downloading"}, {.expect = "pulled " + ref}});
  opener.join();
  ASSERT_EQ(r.status, 0) << r.output << r.failed_step;
  EXPECT_NE(r.output.find("\x1b[K"), std::string::npos) << r.output;
  bool redrawn = false;
  for (int n = 1; n <= 6; ++n) redrawn = redrawn || r.output.find("\x1b[" + std::to_string(n) + "A") != std::string::npos;
  EXPECT_TRUE(redrawn) << "the lines are drawn again over themselves: " << r.output;
  EXPECT_NE(r.output.find("pulled " + ref + " " + big), std::string::npos) << r.output;
  EXPECT_TRUE(SameTerminalModes(r.before, r.after));
}

// Every image command names a missing image in the same words, whether
// the daemon or the registry lacks it.
TEST_F(CliImages, PullErrors) {
  const std::string missing = RegistryAddr() + "/library/nothing:1";
  testutil::TempDir dir("cli-not-found");
  const std::vector<std::vector<std::string>> commands{
      {"pull", missing},
      {"pull", "-q", missing},
      {"push", missing},
      {"push", missing, RegistryAddr() + "/library/elsewhere:1"},
      {"images", "inspect", missing},
      {"tag", missing, "other:1"},
      {"export", "-o", dir.File("x.tar"), missing},
  };
  for (const auto& args : commands) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 125) << args[0] << " " << r.err;
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, "Error: image \"" + missing + "\" not found\n") << args[0];
  }
  // Removal answers as podman's does (1: the image is not known).
  for (const std::vector<std::string>& args : {std::vector<std::string>{"images", "rm", missing}, {"rmi", missing}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 1) << args[0] << " " << r.err;
    EXPECT_EQ(r.err, "Error: " + missing + ": image not known\n") << args[0];
  }
  auto bad = Run({"pull", "Upper/Case"});
  EXPECT_EQ(bad.status, 125);
  EXPECT_EQ(bad.err,
            "Error: invalid image reference \"Upper/Case\": invalid reference format: repository name (Case) must "
            "be lowercase\n");
  auto ls = Run({"images", "-q"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, "") << "a failed pull leaves no record";
}

TEST_F(CliImages, ArchiveErrors) {
  testutil::TempDir dir("cli-archive-errors");
  auto none = Run({"import", dir.File("none.tar")});
  EXPECT_EQ(none.status, 125);
  EXPECT_EQ(none.err, "Error: open " + dir.File("none.tar") + ": no such file or directory\n");
  auto missing = Run({"export", "-o", dir.File("x.tar"), "nothing:1"});
  EXPECT_EQ(missing.status, 125);
  EXPECT_EQ(missing.err, "Error: image \"nothing:1\" not found\n");
  ASSERT_EQ(Run({"pull", "-q", Image()}).status, 0);
  auto nodir = Run({"export", "-o", dir.File("no/dir/x.tar"), Image()});
  EXPECT_EQ(nodir.status, 125);
  EXPECT_EQ(nodir.err,
            "note: exporting images: \"hullbayctl save\" saves images (\"hullbayctl export\" is for a container's "
            "filesystem)\nError: create " + dir.File("no/dir/x.tar") + ": no such file or directory\n");
  auto garbage = dir.File("garbage.tar");
  std::ofstream(garbage) << "not an archive";
  auto bad = Run({"import", "-q", garbage});
  EXPECT_EQ(bad.status, 125);
  EXPECT_EQ(bad.err, "Error: import " + garbage + ": unexpected EOF\n");
  EXPECT_TRUE(Eventually([&] {
    auto l = Client()->LeasesService();
    if (!l) return false;
    auto all = (*l)->List(ctx_);
    return all && all->empty();
  })) << "a failed import left its lease";
}

// An archive is never read from a terminal: refused at once, in podman's
// words, instead of waiting for typing that never makes an archive.
TEST_F(CliImages, ImportRefusesATerminal) {
  for (std::vector<std::string> args : {std::vector<std::string>{"import", "-"}, {"load"}, {"load", "-i", "-"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = RunPty(args, {}, std::chrono::seconds(60));
    EXPECT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.status, 125) << r.output;
    EXPECT_TRUE(r.output.starts_with("Error: cannot read from terminal, use command-line redirection or ")) << r.output;
    EXPECT_TRUE(SameTerminalModes(r.before, r.after));
  }
  // Standard input that is not a terminal is still read.
  auto piped = Run({"load"}, "not an archive");
  EXPECT_EQ(piped.status, 125);
  EXPECT_EQ(piped.err,
            "Error: payload does not match any of the supported image formats: standard input is not an image "
            "archive (no index.json or manifest.json at its top)\n");
  EXPECT_EQ(piped.err.find("terminal"), std::string::npos) << piped.err;
}

// Names are anyone's to choose: the table shows a name's control
// characters as '?', and so does -q on a terminal; on a pipe -q and JSON
// give the exact name.
TEST_F(CliImages, NamesReachTheTerminalHarmless) {
  ASSERT_EQ(Run({"pull", "-q", Image()}).status, 0);
  auto c = Client();
  auto img = c->GetImage(ctx_, Image());
  ASSERT_TRUE(img) << img.error().Text();
  auto is = c->ImageService();
  ASSERT_TRUE(is) << is.error().Text();
  const std::string name = "evil\x1b]0;owned\x07\x1b[2J:1";
  images::Image rec{.Name = name, .Labels = {{"note", "\x1b[31mred"}}, .Target = (*img)->Target()};
  ASSERT_TRUE((*is)->Create(ctx_, rec));

  auto table = Run({"images"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << table.out;
  // The repository and the tag in their columns.
  EXPECT_NE(table.out.find("evil?]0;owned??[2J  "), std::string::npos) << table.out;
  const std::vector<std::string> names{"images", "--format", "{{.Repository}}:{{.Tag}}"};
  auto quiet = Run(names);
  EXPECT_NE(quiet.out.find(name + "\n"), std::string::npos) << quiet.out;
  auto json = Run({"images", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  bool found = false;
  for (const auto& i : Json::parse(json.out, nullptr, false)) {
    for (const auto& n : i["Names"]) found = found || n == name;
  }
  EXPECT_TRUE(found) << json.out;
  auto pty = RunPty(names, {}, std::chrono::seconds(60));
  EXPECT_EQ(pty.status, 0) << pty.output;
  EXPECT_EQ(pty.output.find('\x1b'), std::string::npos) << pty.output;
  EXPECT_NE(pty.output.find("evil?]0;owned??[2J:1"), std::string::npos) << pty.output;
}

// Ctrl-C in the middle of a layer's download: the transfer ends, no
// record stays and no lease that never expires; the next pull resumes the
// layer where the first one stopped, and leaves no lease.
TEST_F(CliImages, InterruptedPullLeavesNothingAndResumes) {
  testutil::TempDir dir("cli-interrupt");
  HeldImage held = HoldBigImage(dir);
  ASSERT_TRUE(held.proxy) << "the image or its proxy could not be set up";
  const std::string &big = held.digest, &gate = held.gate, &ref = held.ref;

  auto c = Client();
  auto p = Start({"pull", ref});
  // Held by the proxy near the end of the big layer, with bytes written.
  bool half = WaitForIngest(1 << 20);
  ASSERT_TRUE(half) << "no layer download was seen";
  ASSERT_EQ(::kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(Eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(p.pid) + "/stat");
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    return state == "Z";
  })) << "hullbayctl did not end after SIGINT";
  std::string err = daemonutil::Proc::ReadAll(p.err);
  int status = p.Wait();
  EXPECT_EQ(status, 125) << err;
  EXPECT_NE(err.find("Error: pull " + ref + " interrupted"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;

  auto ls = c->LeasesService();
  ASSERT_TRUE(ls) << ls.error().Text();
  auto left = (*ls)->List(ctx_);
  ASSERT_TRUE(left) << left.error().Text();
  for (const auto& l : *left) {
    EXPECT_TRUE(l.Labels && l.Labels->contains(std::string(leases::kLabelGCExpire)))
        << "lease " << l.ID << " never expires";
  }
  auto imgs = Run({"images", "-q"});
  EXPECT_EQ(imgs.out, "");
  // What was fetched stays through a collection (the synchronous delete of
  // a lease runs one).
  auto cs = c->ContentStore();
  ASSERT_TRUE(cs) << cs.error().Text();
  auto spare = (*ls)->Create(ctx_, {leases::WithRandomID()});
  ASSERT_TRUE(spare) << spare.error().Text();
  auto gc = (*ls)->Delete(ctx_, *spare, {leases::SynchronousDelete()});
  ASSERT_TRUE(gc) << gc.error().Text();
  auto st = (*cs)->ListStatuses(ctx_, {});
  ASSERT_TRUE(st) << st.error().Text();
  int64_t fetched = 0;
  for (const auto& s : *st) fetched = std::max(fetched, s.Offset);
  EXPECT_GT(fetched, 1 << 20) << "the interrupted download was collected";

  // The next pull asks the registry for the rest of the layer alone.
  held.proxy->Clear();
  std::ofstream(gate) << "open";
  auto again = Run({"pull", "-q", ref});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, big + "\n");
  bool resumed = false;
  for (const auto& line : held.proxy->Requests()) {
    auto at = line.find(" range=bytes=");
    if (line.starts_with("GET ") && line.find("/blobs/") != std::string::npos && at != std::string::npos) {
      resumed = resumed || std::atoll(line.c_str() + at + 13) > 0;
    }
  }
  EXPECT_TRUE(resumed) << "the layer was fetched again from its start";
  auto after = (*ls)->List(ctx_);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_TRUE(after->empty()) << "the pulls left a lease";
}

// Two pulls of one name at once, and a third that was killed: the pull
// that ends first deletes the killed one's lease and leaves the lease of
// the one still running, which then ends well.
TEST_F(CliImages, PullKeepsTheLeaseOfAPullStillRunning) {
  testutil::TempDir dir("cli-pull-leases");
  HeldImage held = HoldBigImage(dir);
  ASSERT_TRUE(held.proxy) << "the image or its proxy could not be set up";
  auto ls = Client()->LeasesService();
  ASSERT_TRUE(ls) << ls.error().Text();
  // The pids named by the pull leases of ref (their owners).
  auto owners = [&] {
    std::vector<std::string> pids;
    auto all = (*ls)->List(ctx_);
    EXPECT_TRUE(all) << all.error().Text();
    if (!all) return pids;
    for (const auto& l : *all) {
      if (!l.Labels) continue;
      auto name = l.Labels->find("hullbay.io/ctl.pull");
      if (name == l.Labels->end() || name->second != held.ref) continue;
      auto owner = l.Labels->find("hullbay.io/ctl.pull.owner");
      std::istringstream in(owner == l.Labels->end() ? std::string() : owner->second);
      std::string boot, ns, pid;
      in >> boot >> ns >> pid;
      pids.push_back(pid.empty() ? "?" : pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
  };

  // The running pull, held near the end of the big layer.
  auto running = Start({"pull", "-q", held.ref});
  ASSERT_TRUE(WaitForIngest(1 << 20)) << "no layer download was seen";
  // The killed one: its lease made, waiting for the layer the first one
  // writes, then gone without a word.
  auto killed = Start({"pull", "-q", held.ref});
  const std::string running_pid = std::to_string(running.pid), killed_pid = std::to_string(killed.pid);
  ASSERT_TRUE(Eventually([&] { return owners().size() == 2; })) << testing::PrintToString(owners());
  killed.Kill();
  auto both = std::vector<std::string>{running_pid, killed_pid};
  std::sort(both.begin(), both.end());
  ASSERT_EQ(owners(), both);

  // The name now names a small image, which a third pull fetches whole
  // while the first is still held.
  auto small = registrytest::PushRandomImage(dir.File("small"), RegistryAddr(), "library/big:1", 1024);
  ASSERT_TRUE(small) << small.error().Text();
  auto third = Run({"pull", "-q", held.ref});
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.out, *small + "\n");
  EXPECT_EQ(owners(), std::vector<std::string>{running_pid}) << "the lease of the running pull is gone, or the killed one's stays";

  std::ofstream(held.gate) << "open";
  std::string out = daemonutil::Proc::ReadAll(running.out);
  std::string err = daemonutil::Proc::ReadAll(running.err);
  EXPECT_EQ(running.Wait(), 0) << err;
  EXPECT_EQ(out, held.digest + "\n");
  EXPECT_EQ(owners(), std::vector<std::string>{});
}

// A registry that wants a password: from standard input, never on a
// command line or in the daemon's log; on a terminal, asked without echo.
TEST_F(CliImages, PullWithCredentials) {
  testutil::TempDir dir("cli-auth");
  const std::string password = "s3cret-Pw-91";
  auto hp = registrytest::RunTool({"htpasswd", "-Bbn", "bob", password});
  ASSERT_TRUE(hp) << hp.error().Text();
  std::ofstream(dir.File("htpasswd")) << *hp;
  registrytest::RegistryConfig cfg;
  cfg.top_extra = "auth:\n  htpasswd:\n    realm: basic-realm\n    path: " + dir.File("htpasswd") + "\n";
  auto reg = registrytest::Registry::Start(dir.path(), cfg);
  ASSERT_TRUE(reg) << reg.error().Text();
  auto pushed = (*reg)->Push("library/private:1", {"--dest-creds", "bob:" + password});
  ASSERT_TRUE(pushed) << pushed.error().Text();
  const std::string ref = (*reg)->Addr() + "/library/private:1";

  auto anonymous = Run({"pull", ref});
  EXPECT_EQ(anonymous.status, 125);
  EXPECT_TRUE(anonymous.err.starts_with("Error: ")) << anonymous.err;
  EXPECT_EQ(std::count(anonymous.err.begin(), anonymous.err.end(), '\n'), 1) << anonymous.err;

  auto wrong = Run({"pull", "--user", "bob", "--password-stdin", ref}, "not-it\n");
  EXPECT_EQ(wrong.status, 125);

  auto noTerminal = Run({"pull", "--user", "bob", ref});
  EXPECT_EQ(noTerminal.status, 125);
  EXPECT_EQ(noTerminal.err,
            "Error: cannot ask for the password of \"bob\": standard input is not a terminal (give it with "
            "--password-stdin)\n");

  auto r = Run({"pull", "-q", "--user", "bob", "--password-stdin", ref}, password + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, *pushed + "\n");
  EXPECT_EQ(Run({"images", "rm", ref}).status, 0);
  auto debug = Run({"--debug", "pull", "-q", "--user", "bob", "--password-stdin", ref}, password + "\n");
  EXPECT_EQ(debug.status, 0) << debug.err;
  EXPECT_EQ(debug.err.find(password), std::string::npos) << "the client's debug log shows the password";
  EXPECT_EQ(Run({"images", "rm", ref}).status, 0);

  auto pty = RunPty({"pull", "--user", "bob", ref},
                    {{.expect = "Password: ", .send = password + "\r"}, {.expect = "pulled " + ref}});
  EXPECT_EQ(pty.status, 0) << pty.output << pty.failed_step;
  EXPECT_EQ(pty.output.find(password), std::string::npos) << "the password was echoed: " << pty.output;
  EXPECT_TRUE(SameTerminalModes(pty.before, pty.after));

  EXPECT_EQ(Daemon().LogText().find(password), std::string::npos) << "the password is in the daemon's log";
}

TEST_F(CliImages, ListTagInspectRemove) {
  auto pulled = Run({"pull", "-q", Image()});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  const std::string digest = pulled.out.substr(0, pulled.out.find('\n'));
  const std::string copy = RegistryAddr() + "/library/busybox:copy";
  auto tag = Run({"tag", Image(), copy});
  ASSERT_EQ(tag.status, 0) << tag.err;

  // One image under two names, listed as podman lists it.
  auto json = Run({"images", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto list = Json::parse(json.out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << json.out;
  ASSERT_EQ(list.size(), 1u) << json.out;
  const auto& img = list[0];
  EXPECT_EQ(img["Names"], Json::array({Image(), copy})) << json.out;
  EXPECT_EQ(img["RepoTags"], Json::array({Image(), copy})) << json.out;
  const std::string repo = RegistryAddr() + "/library/busybox";
  EXPECT_EQ(img["RepoDigests"], Json::array({repo + "@" + digest})) << json.out;
  EXPECT_EQ(img["Digest"], digest);
  EXPECT_GT(img["Size"].get<int64_t>(), 500000);
  EXPECT_TRUE(img["Created"].is_number_integer()) << json.out;
  EXPECT_TRUE(img["CreatedAt"].is_string()) << json.out;
  const std::string id = img["Id"].get<std::string>();
  EXPECT_EQ(id.size(), 64u) << json.out;
  EXPECT_EQ(img["Containers"], 0);

  auto table = Run({"images"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(table.out.starts_with("REPOSITORY")) << table.out;
  EXPECT_NE(table.out.find("IMAGE ID"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(repo + "  "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("  copy  "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(id.substr(0, 12) + "  "), std::string::npos) << table.out;
  EXPECT_EQ(Run({"images", "ls", "-q"}).out, id.substr(0, 12) + "\n") << "one ID for the two names";
  auto digests = Run({"images", "--digests", "--no-trunc"});
  EXPECT_NE(digests.out.find(digest + "  sha256:" + id), std::string::npos) << digests.out;

  auto inspect = Run({"images", "inspect", copy});
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  auto doc = Json::parse(inspect.out, nullptr, false);
  ASSERT_TRUE(doc.is_array() && doc.size() == 1) << inspect.out;
  EXPECT_EQ(doc[0]["Name"], copy);
  EXPECT_EQ(doc[0]["Target"]["digest"], digest);
  EXPECT_TRUE(doc[0]["Manifest"]["layers"].is_array()) << inspect.out;
  EXPECT_EQ(doc[0]["Config"]["config"]["Entrypoint"], Json::array({"/bin/busybox"})) << inspect.out;

  // An image a container was made from stays, unless forced.
  auto made = Run({"create", "--name", "user-" + ns_, copy, "true"});
  ASSERT_EQ(made.status, 0) << made.err;
  // podman's exit codes and words: 2 for an image in use, 1 for a missing
  // one, "Untagged: REF" for what is removed.
  auto used = Run({"images", "rm", copy});
  EXPECT_EQ(used.status, 2);
  EXPECT_EQ(used.err, "Error: image used by " + IDOf("user-" + ns_) +
                          ": image is in use by a container: consider listing external containers and "
                          "force-removing image\n");
  auto rm = Run({"images", "rm", "--force", copy});
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "Untagged: " + copy + "\n");
  auto again = Run({"images", "rm", copy});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: " + copy + ": image not known\n");
  auto forced = Run({"rmi", "-f", copy});
  EXPECT_EQ(forced.status, 0);
  EXPECT_EQ(forced.out + forced.err, "");
  auto missing = Run({"images", "inspect", "nothing:1"});
  EXPECT_EQ(missing.status, 125);
  EXPECT_EQ(missing.err, "Error: image \"nothing:1\" not found\n");
  EXPECT_EQ(Json::parse(Run({"images", "--format", "json"}).out)[0]["Names"], Json::array({Image()}));
}

TEST_F(CliImages, Push) {
  ASSERT_EQ(Run({"pull", "-q", ThreeLayerImage()}).status, 0);
  const std::string dest = RegistryAddr() + "/library/pushed:1";
  auto r = Run({"push", ThreeLayerImage(), dest});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("pushed " + dest), std::string::npos) << r.err;
  EXPECT_FALSE(hasEscapes(r.err)) << r.err;
  auto d = registrytest::RunTool(
      {"skopeo", "inspect", "--raw", "--tls-verify=false", "docker://" + dest});
  ASSERT_TRUE(d) << d.error().Text();
  auto pulled = Run({"pull", "-q", dest});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  // The same image under both names.
  auto src = Json::parse(Run({"images", "--format", "json"}).out);
  ASSERT_EQ(src.size(), 1u) << src;
  EXPECT_EQ(src[0]["Names"], Json::array({dest, ThreeLayerImage()})) << src;
}

// An archive written by one daemon and read by another; then skopeo's
// archive of bare names, named in full with --base-name.
TEST_F(CliImages, ExportToAnotherDaemon) {
  ASSERT_EQ(Run({"pull", "-q", Image()}).status, 0);
  testutil::TempDir dir("cli-export");
  const std::string archive = dir.File("busybox.tar");
  auto ex = Run({"export", "-o", archive, "--platform", platforms::DefaultString(), Image()});
  ASSERT_EQ(ex.status, 0) << ex.err;
  EXPECT_NE(ex.err.find("exported " + archive), std::string::npos) << ex.err;

  daemonutil::Daemon second(dir.File("daemon"),
                            daemonutil::DaemonOptions{.config_extra = "[plugins.\"io.hullbay.shim.v1.manager\"]\n  "
                                                                      "socket_dir = \"" + dir.File("s") + "\"\n",
                                                      // the containers' network namespaces (cli_env.h)
                                                      .propagation = "slave"});
  ASSERT_TRUE(second.WaitReady()) << second.LogText();
  std::vector<std::string> at{"--address", second.Socket(), "-n", ns_};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), at.begin(), at.end());
    return args;
  };
  auto im = RunRaw(with({"import", archive}));
  ASSERT_EQ(im.status, 0) << im.err << second.LogText();
  EXPECT_EQ(im.out, Image() + "\n");
  auto inspect = RunRaw(with({"images", "inspect", Image()}));
  EXPECT_EQ(inspect.status, 0) << inspect.err;
  // Through a pipe: standard output of one, standard input of the other.
  ASSERT_EQ(Run({"pull", "-q", ThreeLayerImage()}).status, 0);
  auto piped = Run({"export", "-q", "-o", "-", ThreeLayerImage()});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  auto fromStdin = RunRaw(with({"import", "-q", "-"}), piped.out);
  EXPECT_EQ(fromStdin.status, 0) << fromStdin.err;
  EXPECT_EQ(fromStdin.out, ThreeLayerImage() + "\n");
  auto run = RunRaw(with({"run", "--rm", Image(), "echo", "from the archive"}));
  EXPECT_EQ(run.status, 0) << run.err << second.LogText();
  EXPECT_EQ(run.out, "from the archive\n");

  // skopeo names the image of an archive "multi:1" only.
  auto layout = registrytest::ImageLayout();
  ASSERT_TRUE(layout) << layout.error().Text();
  const std::string bare = dir.File("bare.tar");
  auto sk = registrytest::RunTool({"skopeo", "--insecure-policy", "copy", "-q", "oci:" + *layout + ":v1",
                                   "oci-archive:" + bare + ":multi:1"});
  ASSERT_TRUE(sk) << sk.error().Text();
  auto named = RunRaw(with({"import", "-q", "--base-name", "example.test/team/multi", bare}));
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, "example.test/team/multi:1\n");
  auto plain = RunRaw(with({"import", "-q", bare}));
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "multi:1\n") << "without a base, the archive's name as it stands";
  std::vector<std::string> names;
  for (const auto& img : Json::parse(RunRaw(with({"images", "--format", "json"})).out)) {
    for (const auto& n : img["Names"]) names.push_back(n.get<std::string>());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{Image(), ThreeLayerImage(), "example.test/team/multi:1", "multi:1"}));
}

}  // namespace
}  // namespace hullbay::clitest
