// hullbayctl beside podman: the same commands on the same image from the
// suite's loopback registry, run through both in one test, and what a
// script reads of their output compared (image listings and names, the
// processes of a container).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>
#include <signal.h>

#include "tests/cli/cli_env.h"

namespace hullbay::clitest {
namespace {
namespace parity {

using Json = nlohmann::json;

// A table's rows split at runs of two or more spaces (the header first).
std::vector<std::vector<std::string>> cells(const std::string& table) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> row;
    size_t at = 0;
    while (at < line.size()) {
      size_t gap = line.find("  ", at);
      std::string cell = line.substr(at, gap == std::string::npos ? std::string::npos : gap - at);
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      row.push_back(cell);
      if (gap == std::string::npos) break;
      at = line.find_first_not_of(' ', gap);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

class CliPodman : public CliTest {
 protected:
  CliPodman() : dir_("cli-podman-parity"), podman_(dir_) {}

  // podman with a store of the test's own (reset when the test ends).
  daemonutil::Output Podman(const std::vector<std::string>& args) { return podman_.Run(args); }
  // `run` options podman needs within the test's limits.
  static std::vector<std::string> PodmanRun(std::vector<std::string> args) {
    std::vector<std::string> p{"run", "--network", "none", "--ulimit", "nofile=1024:1024", "--ulimit",
                               "nproc=1024:1024"};
    p.insert(p.end(), args.begin(), args.end());
    return p;
  }

  testutil::TempDir dir_;
  ::hullbay::clitest::Podman podman_;
};

// REPOSITORY and TAG of each row (sorted), and the IMAGE ID column.
std::pair<std::vector<std::string>, std::set<std::string>> rowsOf(const std::string& table) {
  auto rows = cells(table);
  std::vector<std::string> names;
  std::set<std::string> ids;
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].size() < 5) continue;
    names.push_back(rows[i][0] + " " + rows[i][1]);
    ids.insert(rows[i][2]);
  }
  std::sort(names.begin(), names.end());
  return {names, ids};
}

// `tag IMAGE myapp` names it localhost/myapp:latest and `run myapp` finds
// it; a pull by digest of an image already there adds no row; the columns,
// the IDs of -q and the keys of --format json are podman's.
TEST_F(CliPodman, ImagesShortNamesAndDigestPulls) {
  ASSERT_EQ(Podman({"pull", "-q", "--tls-verify=false", Image()}).status, 0);
  PullImage();
  for (const auto& args : std::vector<std::vector<std::string>>{{"tag", Image(), "myapp"},
                                                                {"tag", Image(), "team/app:2"}}) {
    auto theirs = Podman(args);
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    auto ours = Run(args);
    ASSERT_EQ(ours.status, 0) << ours.err;
  }
  auto theirs_run = Podman(PodmanRun({"--rm", "myapp", "echo", "short"}));
  EXPECT_EQ(theirs_run.out, "short\n") << theirs_run.err;
  auto ours_run = Run({"run", "--rm", "myapp", "echo", "short"});
  EXPECT_EQ(ours_run.status, 0) << ours_run.err;
  EXPECT_EQ(ours_run.out, "short\n") << ours_run.err;

  // The digest the registry serves the image by.
  auto pulled = Podman({"image", "inspect", "--format", "{{.Digest}}", Image()});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  std::string digest = pulled.out.substr(0, pulled.out.find('\n'));
  ASSERT_TRUE(digest.starts_with("sha256:")) << digest;
  const std::string by_digest = RegistryAddr() + "/library/busybox@" + digest;
  ASSERT_EQ(Podman({"pull", "-q", "--tls-verify=false", by_digest}).status, 0);
  ASSERT_EQ(Run({"pull", "-q", by_digest}).status, 0);

  auto theirs = Podman({"images"});
  auto ours = Run({"images"});
  ASSERT_EQ(ours.status, 0) << ours.err;
  EXPECT_EQ(cells(ours.out).at(0), cells(theirs.out).at(0)) << ours.out << theirs.out;
  auto [their_rows, their_ids] = rowsOf(theirs.out);
  auto [our_rows, our_ids] = rowsOf(ours.out);
  EXPECT_EQ(our_rows, their_rows) << "hullbayctl:\n" << ours.out << "podman:\n" << theirs.out;
  EXPECT_EQ(our_ids, their_ids) << "the ID is the configuration's digest";
  EXPECT_EQ(our_rows, (std::vector<std::string>{RegistryAddr() + "/library/busybox 1", "localhost/myapp latest",
                                                "localhost/team/app 2"}));
  EXPECT_EQ(Run({"images", "-q"}).out, Podman({"images", "-q"}).out);
  EXPECT_EQ(Run({"images", "-q", "--no-trunc"}).out, Podman({"images", "-q", "--no-trunc"}).out);
  auto lines = [](const std::string& out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    std::sort(v.begin(), v.end());
    return v;
  };
  for (const std::string tmpl : {"{{.Repository}}:{{.Tag}}", "{{ .ID }} {{.Digest}}"}) {
    auto ours_t = Run({"images", "--format", tmpl});
    EXPECT_EQ(ours_t.status, 0) << ours_t.err;
    EXPECT_EQ(lines(ours_t.out), lines(Podman({"images", "--format", tmpl}).out)) << tmpl;
  }
  auto digests = Run({"images", "--digests"});
  EXPECT_EQ(cells(digests.out).at(0), cells(Podman({"images", "--digests"}).out).at(0)) << digests.out;

  auto tj = Json::parse(Podman({"images", "--format", "json"}).out, nullptr, false);
  auto oj = Json::parse(Run({"images", "--format", "json"}).out, nullptr, false);
  ASSERT_TRUE(tj.is_array() && !tj.empty()) << tj;
  ASSERT_TRUE(oj.is_array() && oj.size() == 1) << "one object per image: " << oj;
  std::set<std::string> their_keys, our_keys;
  for (const auto& [k, v] : tj[0].items()) their_keys.insert(k);
  for (const auto& [k, v] : oj[0].items()) our_keys.insert(k);
  EXPECT_EQ(our_keys, their_keys);
  for (const char* k : {"Id", "Created", "CreatedAt", "Labels", "Digest", "ParentId"}) {
    EXPECT_EQ(oj[0][k], tj[0][k]) << k;
  }
  auto sorted = [](Json j) {
    auto v = j.get<std::vector<std::string>>();
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(oj[0]["Names"]).size(), 4u) << oj[0]["Names"] << ": the three tags and the digest's record";
  auto their_names = sorted(tj[0]["Names"]);
  for (const auto& n : their_names) {
    auto ours_names = sorted(oj[0]["Names"]);
    if (n.find('@') == std::string::npos) {
      EXPECT_NE(std::find(ours_names.begin(), ours_names.end(), n), ours_names.end()) << n;
    }
  }
  // What the layers unpack to, as podman counts it within a few percent
  // (podman adds its metadata, a snapshotter counts blocks).
  double ratio = oj[0]["Size"].get<double>() / tj[0]["Size"].get<double>();
  EXPECT_GT(ratio, 0.95) << oj[0]["Size"] << " " << tj[0]["Size"];
  EXPECT_LT(ratio, 1.05) << oj[0]["Size"] << " " << tj[0]["Size"];

  // A pull by digest alone shows "<none>" as its tag.
  ASSERT_EQ(Podman({"rmi", "-a", "-f"}).status, 0);
  for (const auto& ref : {Image(), std::string("localhost/myapp:latest"), std::string("localhost/team/app:2"), by_digest}) {
    ASSERT_EQ(Run({"rmi", ref}).status, 0) << ref;
  }
  ASSERT_EQ(Podman({"pull", "-q", "--tls-verify=false", by_digest}).status, 0);
  ASSERT_EQ(Run({"pull", "-q", by_digest}).status, 0);
  auto only_theirs = rowsOf(Podman({"images"}).out).first;
  auto only_ours = rowsOf(Run({"images"}).out).first;
  EXPECT_EQ(only_ours, only_theirs);
  EXPECT_EQ(only_ours, std::vector<std::string>{RegistryAddr() + "/library/busybox <none>"});
}

// The statuses of a line "TIME +0000 UTC container STATUS ID (...)" and
// what follows the ID, of the lines about container `name`.
std::vector<std::pair<std::string, std::string>> containerEvents(const std::string& lines, const std::string& name) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(" UTC container ");
    if (at == std::string::npos || line.find("name=" + name + ",") == std::string::npos) continue;
    std::istringstream f(line.substr(at + 15));
    std::string status, id;
    f >> status >> id;
    std::string rest;
    std::getline(f, rest);
    out.emplace_back(status, rest);
  }
  return out;
}

// `events` names the container, its image and its labels as podman does;
// its time reads as podman's; --format json has podman's keys.
TEST_F(CliPodman, EventsNameTheContainer) {
  ASSERT_EQ(Podman({"pull", "-q", "--tls-verify=false", Image()}).status, 0);
  PullImage();
  const std::string name = "ev-" + ns_;
  auto theirs_run = Podman(PodmanRun({"--rm", "--name", name, "--label", "app=web", "--label", "tier=1", Image(), "true"}));
  ASSERT_EQ(theirs_run.status, 0) << theirs_run.err;
  auto theirs = Podman({"events", "--stream=false"});
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  auto theirs_json = Podman({"events", "--stream=false", "--format", "json"});

  for (bool json : {false, true}) {
    std::vector<std::string> args{"events"};
    if (json) args.insert(args.end(), {"--format", "json"});
    auto p = Start(args);
    // The subscription is made after the start: run until lines come.
    std::string got, buf;
    for (int i = 0; i < 20 && got.find("remove") == std::string::npos; ++i) {
      auto r = Run({"run", "--rm", "--name", name, "--label", "app=web", "--label", "tier=1", Image(), "true"});
      ASSERT_EQ(r.status, 0) << r.err;
      got += ReadUntil(p.out, json ? "\"remove\"" : " remove ", std::chrono::milliseconds(1000));
    }
    ASSERT_EQ(::kill(p.pid, SIGINT), 0);
    EXPECT_EQ(p.Wait(), 0);
    if (json) {
      // The last run's events, each a JSON object with podman's keys.
      std::set<std::string> ours_keys, their_keys;
      std::istringstream in(got), tin(theirs_json.out);
      for (std::string line; std::getline(in, line);) {
        auto j = Json::parse(line, nullptr, false);
        if (!j.is_object() || j.value("Name", "") != name) continue;
        for (const auto& [k, v] : j.items()) ours_keys.insert(k);
        EXPECT_EQ(j["Image"], Image()) << line;
        EXPECT_EQ(j["Attributes"], Json({{"app", "web"}, {"tier", "1"}})) << line;
      }
      for (std::string line; std::getline(tin, line);) {
        auto j = Json::parse(line, nullptr, false);
        if (!j.is_object() || j.value("Name", "") != name) continue;
        for (const auto& [k, v] : j.items()) their_keys.insert(k);
      }
      EXPECT_EQ(ours_keys, their_keys) << got;
      continue;
    }
    auto ours_ev = containerEvents(got, name);
    auto their_ev = containerEvents(theirs.out, name);
    // The statuses both know, in the order they came, once for one run:
    // podman's attach is its own, and it says cleanup of a --rm container
    // only in its remove (hullbayctl: whenever the task goes).
    const std::set<std::string> common{"create", "init", "start", "died", "remove"};
    auto statuses = [&](const std::vector<std::pair<std::string, std::string>>& ev) {
      std::vector<std::string> s;
      for (const auto& [st, rest] : ev) {
        if (common.contains(st)) s.push_back(st);
      }
      // One run's worth: from the last "create".
      auto last = std::find(s.rbegin(), s.rend(), "create");
      return last == s.rend() ? s : std::vector<std::string>(last.base() - 1, s.end());
    };
    EXPECT_EQ(statuses(ours_ev), statuses(their_ev)) << got << "\npodman:\n" << theirs.out;
    ASSERT_FALSE(their_ev.empty()) << theirs.out;
    // The same attributes; podman orders the labels as its map iterates,
    // hullbayctl sorts them.
    auto items = [](std::string rest) {
      std::vector<std::string> v;
      if (rest.starts_with(" (") && rest.ends_with(")")) rest = rest.substr(2, rest.size() - 3);
      for (size_t at = 0; at <= rest.size();) {
        size_t comma = rest.find(", ", at);
        v.push_back(rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 2;
      }
      if (v.size() > 2) std::sort(v.begin() + 2, v.end());
      return v;
    };
    for (const auto& [st, rest] : their_ev) {
      EXPECT_EQ(items(rest), (std::vector<std::string>{"image=" + Image(), "name=" + name, "app=web", "tier=1"}))
          << st << "\n" << theirs.out;
    }
    for (const auto& [st, rest] : ours_ev) {
      EXPECT_EQ(rest, " (image=" + Image() + ", name=" + name + ", app=web, tier=1)") << st << "\n" << got;
    }
    // "2026-12-29 23:10:00.123456789 +0000 UTC container ..."
    std::istringstream first(got);
    std::string l;
    while (std::getline(first, l) && l.find(" UTC container ") == std::string::npos) {
    }
    auto at = l.find(" +0000 UTC container ");
    ASSERT_NE(at, std::string::npos) << l;
    std::string t = l.substr(0, at);
    t[10] = 'T';
    EXPECT_TRUE(Timestamp::Parse(t + "Z")) << l;
  }
}

// `top` names the processes as the container sees them: its PIDs, its own
// users (from its /etc/passwd), podman's columns; descriptors choose them.
TEST_F(CliPodman, TopAsTheContainerSeesIt) {
  ASSERT_EQ(Podman({"pull", "-q", "--tls-verify=false", Image()}).status, 0);
  PullImage();
  // uid 0 is "toor" in the container's own file, "root" on the host.
  const std::vector<std::string> cmd{
      Image(), "sh", "-c",
      "mkdir -p /etc && echo toor:x:0:0::/:/bin/sh > /etc/passwd && echo x:x:0: > /etc/group && sleep 1000 & exec "
      "sleep 2000"};
  std::vector<std::string> theirs_args{"-d", "--name", "top-" + ns_};
  theirs_args.insert(theirs_args.end(), cmd.begin(), cmd.end());
  auto started = Podman(PodmanRun(theirs_args));
  ASSERT_EQ(started.status, 0) << started.err;
  std::vector<std::string> ours_args{"run", "-d", "--name", "top-" + ns_};
  ours_args.insert(ours_args.end(), cmd.begin(), cmd.end());
  auto ours_started = Run(ours_args);
  ASSERT_EQ(ours_started.status, 0) << ours_started.err;
  const std::string name = "top-" + ns_;
  // Both processes up, the file written.
  auto two = [](const std::string& out) { return cells(out).size() == 3 && out.find("toor") != std::string::npos; };
  ASSERT_TRUE(Eventually([&] { return two(Podman({"top", name}).out); })) << Podman({"top", name}).out;
  ASSERT_TRUE(Eventually([&] { return two(Run({"top", name}).out); })) << Run({"top", name}).out;

  for (const std::vector<std::string>& desc :
       {std::vector<std::string>{}, {"pid", "user", "args", "comm", "ppid", "tty", "group", "nice"}, {"pid,ruser"}}) {
    std::vector<std::string> a{"top", name};
    a.insert(a.end(), desc.begin(), desc.end());
    auto theirs = cells(Podman(a).out);
    auto ours_out = Run(a);
    ASSERT_EQ(ours_out.status, 0) << ours_out.err;
    auto ours = cells(ours_out.out);
    ASSERT_EQ(ours.size(), theirs.size()) << ours_out.out;
    ASSERT_EQ(ours[0], theirs[0]);
    for (size_t r = 1; r < ours.size(); ++r) {
      ASSERT_EQ(ours[r].size(), theirs[r].size()) << ours_out.out;
      for (size_t col = 0; col < ours[r].size(); ++col) {
        // The times differ between two containers, and so do the PIDs
        // after the first (the runtimes start other processes in between);
        // their form does not.
        if (ours[0][col] == "%CPU" || ours[0][col] == "ELAPSED" || ours[0][col] == "TIME" ||
            (ours[0][col] == "PID" && r > 1)) {
          EXPECT_NE(ours[r][col].find_first_of("0123456789"), std::string::npos) << ours[r][col];
          continue;
        }
        EXPECT_EQ(ours[r][col], theirs[r][col]) << ours[0][col] << "\n" << ours_out.out;
      }
    }
  }
  auto bad = Run({"top", name, "nosuch"});
  EXPECT_EQ(bad.status, 125);
  EXPECT_EQ(bad.err, "Error: unknown descriptor: \"nosuch\"\n");
  EXPECT_EQ(Run({"rm", "-f", name}).status, 0);
  auto stopped = Run({"create", "--name", name + "-c", Image(), "true"});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  auto not_running = Run({"top", name + "-c"});
  EXPECT_EQ(not_running.status, 125);
  EXPECT_EQ(not_running.err, "Error: top can only be used on running containers\n");
}

// The container's /etc/passwd is read inside its root: a link to an
// absolute path leads to the container's file, never to the host's.
TEST_F(CliPodman, TopReadsUsersInsideTheRoot) {
  PullImage();
  auto r = Run({"run", "-d", "--name", "link-" + ns_, Image(), "sh", "-c",
                "mkdir -p /etc /inner && echo inside:x:0:0::/:/bin/sh > /inner/pw && ln -s /inner/pw /etc/passwd && "
                "exec sleep 1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string out;
  EXPECT_TRUE(Eventually([&] {
    out = Run({"top", "link-" + ns_, "user", "pid", "hpid"}).out;
    return out.find("inside") != std::string::npos;
  })) << out;
  auto rows = cells(out);
  ASSERT_EQ(rows.size(), 2u) << out;
  EXPECT_EQ(rows[1][1], "1") << "the PID inside the container";
  EXPECT_NE(rows[1][2], "1") << "the PID on the host";
  EXPECT_EQ(Run({"rm", "-f", "link-" + ns_}).status, 0);
}

}  // namespace parity
}  // namespace
}  // namespace hullbay::clitest
