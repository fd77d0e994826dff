// Containers' names: the label, the references, the names made for
// containers without one, and the lock that keeps them unique.
#include "cmd/hullbayctl/container_names.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "cmd/hullbayctl/containers.h"
#include "cmd/hullbayctl/output.h"
#include "pkg/identifiers/identifiers.h"
#include "pkg/sys/fs.h"

namespace hullbay::hullbayctl {
namespace namesimpl {

bool alnum(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'); }

bool lowerHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

// The words of generated names.
constexpr const char* kAdjectives[] = {
    "agile",   "amber",   "bold",    "brave",   "bright",  "calm",    "clever",  "cosmic",  "crisp",   "dapper",
    "eager",   "fancy",   "fast",    "gentle",  "golden",  "happy",   "hardy",   "honest",  "jolly",   "keen",
    "kind",    "lively",  "lucid",   "lucky",   "merry",   "mighty",  "modest",  "nimble",  "noble",   "polite",
    "proud",   "quick",   "quiet",   "rapid",   "silent",  "sleepy",  "smart",   "snowy",   "steady",  "sunny",
    "swift",   "tender",  "tidy",    "vivid",   "wise",    "witty",   "zealous", "zen",
};
constexpr const char* kNouns[] = {
    "badger",  "beacon",  "birch",   "bison",   "cedar",   "comet",   "condor",  "coral",   "crane",   "falcon",
    "fern",    "finch",   "fox",     "galaxy",  "glacier", "harbor",  "hawk",    "heron",   "ibex",    "island",
    "jaguar",  "kestrel", "lagoon",  "lark",    "lynx",    "maple",   "meadow",  "meteor",  "nebula",  "orca",
    "otter",   "owl",     "panda",   "pebble",  "pine",    "puffin",  "quartz",  "raven",   "reef",    "river",
    "robin",   "sparrow", "summit",  "tiger",   "tundra",  "walrus",  "willow",  "wombat",
};

std::string stateDir() {
  const char* d = std::getenv(kStateDirEnv);
  return d && *d ? d : kDefaultStateDir;
}

}  // namespace namesimpl

std::string ContainerName(const containers::Container& rec) {
  auto it = rec.Labels.find(kNameLabel);
  return it != rec.Labels.end() && !it->second.empty() ? it->second : rec.ID;
}

Result<void> ValidateContainerName(const std::string& name) {
  bool ok = !name.empty() && namesimpl::alnum(name[0]);
  for (char ch : name) ok = ok && (namesimpl::alnum(ch) || ch == '_' || ch == '.' || ch == '-');
  if (ok) return Ok();
  return Fail(Error::New("names must match [a-zA-Z0-9][a-zA-Z0-9_.-]*: invalid argument",
                         faultset::Kind::kInvalidArgument));
}

std::string NameHolder(const std::vector<containers::Container>& all, const std::string& name) {
  for (const auto& rec : all) {
    if (rec.ID == name || ContainerName(rec) == name) return rec.ID;
  }
  return "";
}

Result<std::string> ResolveContainerRef(const std::vector<containers::Container>& all, const std::string& ref) {
  if (ref.empty()) return Fail(NoSuchContainer(ref));
  for (const auto& rec : all) {
    if (rec.ID == ref) return rec.ID;
  }
  for (const auto& rec : all) {
    if (ContainerName(rec) == ref) return rec.ID;
  }
  // A unique prefix of a generated ID names its container, as short IDs are
  // shown; a name is matched only whole, so that no command acts on a
  // container it was not given ("db" is not "db-prod").
  if (ref.size() >= 64 || !namesimpl::lowerHex(ref)) return Fail(NoSuchContainer(ref));
  std::string match;
  for (const auto& rec : all) {
    if (!IsGeneratedID(rec.ID) || !rec.ID.starts_with(ref)) continue;
    if (!match.empty()) {
      return Fail(Error::New("more than one container starts with " + ref + ": give more of its ID",
                             faultset::Kind::kInvalidArgument));
    }
    match = rec.ID;
  }
  if (match.empty()) return Fail(NoSuchContainer(ref));
  return match;
}

Result<std::string> GenerateContainerName(const std::vector<containers::Container>& all) {
  std::set<std::string> taken;
  for (const auto& rec : all) {
    taken.insert(ContainerName(rec));
    taken.insert(rec.ID);
  }
  std::random_device rd;
  std::mt19937_64 gen(rd());
  constexpr size_t na = std::size(namesimpl::kAdjectives), nn = std::size(namesimpl::kNouns);
  for (int tries = 0; tries < 64; ++tries) {
    std::string name = std::string(namesimpl::kAdjectives[gen() % na]) + "_" + namesimpl::kNouns[gen() % nn];
    // Most pairs free: a number only once many are taken.
    if (tries >= 16) name += std::to_string(gen() % 10000);
    if (!taken.contains(name)) return name;
  }
  return Fail(Error::New("no free container name found: give one with --name"));
}

Error NameInUse(const std::string& name, const std::string& holder_id) {
  return Error::New("the container name " + JSONQuote(name) + " is already in use by " + holder_id +
                        ". You have to remove that container to be able to reuse that name: that name is already in "
                        "use",
                    faultset::Kind::kAlreadyExists);
}

Result<NameLock> NameLock::Take(const std::string& ns) {
  // The namespace becomes a file name: the daemon's rule for it first.
  HB_CHECK(identifiers::Validate(ns));
  const std::string dir = namesimpl::stateDir() + "/names";
  HB_CHECK(sys::MkdirAll(dir, 0700));
  const std::string path = dir + "/" + ns + ".lock";
  sys::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(Error::PathError("open", path, errno));
  // Held by another hullbayctl from a name's check to its record's change:
  // a few daemon calls, each bounded; a wait past that is a fault.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return Fail(Error::PathError("flock", path, e));
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(Error::New("timed out waiting for the container names' lock " + path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return NameLock(std::move(fd));
}

}  // namespace hullbay::hullbayctl
