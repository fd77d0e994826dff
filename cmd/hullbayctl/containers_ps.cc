// ps: the namespace's containers with their tasks' states, filtered and
// printed as podman prints them.
#include "cmd/hullbayctl/containers_ps.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <re2/re2.h>

#include "api/types/timestamp.h"
#include "client/client.h"
#include "client/handles.h"
#include "cmd/hullbayctl/container_names.h"
#include "cmd/hullbayctl/containers.h"
#include "cmd/hullbayctl/containers_restart.h"
#include "cmd/hullbayctl/events_podman.h"
#include "cmd/hullbayctl/images.h"
#include "cmd/hullbayctl/networks/networks.h"
#include "cmd/hullbayctl/output.h"
#include "core/containers/containers.h"
#include "core/runtime/restart/restart.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/oci/spec.h"
#include "pkg/sys/proc.h"
#include "services/tasks/v1/tasks.service.pb.h"
#include "types/task/task.pb.h"

namespace hullbay::hullbayctl {
namespace psimpl {

namespace restart = runtime::restart;

// The state of every task of the namespace, by container ID.
struct TaskRow {
  // One of the words taskStatusName returns. A container without a task has no TaskRow at all, so
  // its Row keeps an empty status, which stateWord reads as "created".
  std::string status;
  uint32_t pid = 0;
  uint32_t exit_status = 0;
  // Stays zero when the service sends no exit time; the JSON listing tests for that with IsZero.
  Timestamp exited;
};

std::string taskStatusName(int s) {
  switch (s) {
    case v1::types::CREATED: return "created";
    case v1::types::RUNNING: return "running";
    case v1::types::STOPPED: return "stopped";
    case v1::types::PAUSED: return "paused";
    case v1::types::PAUSING: return "pausing";
    default: return "unknown";
  }
}

// One List call fetches the tasks of all containers, so ListContainers joins them to the records
// by ID instead of asking once per container. A failure here ends the whole listing.
Result<std::map<std::string, TaskRow>> listTasks(Env& env, client::Client& c) {
  auto ts = HB_TRY(c.TaskService());
  auto resp = ts->List(env.Ctx(), services::tasks::v1::ListTasksRequest());
  // The gRPC status becomes a native error, so callers see the same kinds of error as from the
  // rest of the client.
  if (!resp) return Fail(errgrpc::ToNative(resp.error()));
  std::map<std::string, TaskRow> out;
  for (const auto& p : resp->tasks()) {
    // A task reply without a container ID is filed under its own ID, so it can still be found by a
    // container of the same ID.
    TaskRow& r = out[p.container_id().empty() ? p.id() : p.container_id()];
    r.status = taskStatusName(p.status());
    r.pid = p.pid();
    r.exit_status = p.exit_status();
    if (p.has_exited_at()) r.exited = types::FromProto(p.exited_at());
  }
  return out;
}

// When process `pid` (of this host's process namespace) started; zero
// when it cannot be read.
Timestamp processStartTime(uint32_t pid) {
  // A pid of 0 stands for no process, so there is no stat file to read.
  if (pid == 0) return Timestamp();
  const std::string text = sys::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold spaces: fields count from
  // after its closing parenthesis, where field 3 (the state) begins.
  auto close = text.rfind(')');
  if (close == std::string::npos) return Timestamp();
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  // Skips fields 3 to 21, which is 19 words, and leaves the stream just before field 22, the start
  // time in clock ticks since boot. Changing either bound would read a neighbouring field as the
  // start time.
  for (int i = 3; i < 22 && fields >> f; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return Timestamp();
  std::ifstream s("/proc/stat");
  std::string key;
  int64_t btime = -1;
  // Reads word by word up to the boot time in seconds. If the key never appears, btime keeps its
  // -1 and the check below returns a zero time.
  while (s >> key) {
    if (key == "btime") {
      s >> btime;
      break;
    }
  }
  long hz = ::sysconf(_SC_CLK_TCK);
  if (btime < 0 || hz <= 0) return Timestamp();
  // Only the remainder of a second is scaled to nanoseconds, which keeps the product small however
  // long the host has been up. With hz 100 and 12345 ticks, the remainder 45 gives 450000000 ns
  // and the quotient adds 123 seconds to the boot time.
  int64_t ns = static_cast<int64_t>(ticks % static_cast<unsigned long long>(hz)) * 1'000'000'000 / hz;
  return Timestamp::FromUnix(btime + static_cast<int64_t>(ticks / static_cast<unsigned long long>(hz)), ns);
}

// The spec's process arguments, or none when it has no readable spec.
std::vector<std::string> commandOf(const containers::Container& rec) {
  if (!rec.Spec) return {};
  oci::Spec spec;
  if (!oci::Unmarshal(rec.Spec->value, &spec) || !spec.process) return {};
  return spec.process->args;
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// The three dots count towards n: with n 20, a text of 25 bytes becomes its first 17 bytes and
// "...". n must be at least 3, or the unsigned n - 3 wraps round.
std::string truncateText(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(0, n - 3) + "..."; }

// A generated ID shortened as listings show it; the ID of a container made
// before names were kept (its name) as it is.
std::string displayID(const std::string& id) { return IsGeneratedID(id) ? ShortID(id) : id; }

// One container as ps sees it.
struct Row {
  // Borrowed from the records vector of ListContainers, which must outlive the rows and not be
  // resized while they exist. Sorting the rows moves only the pointers.
  const containers::Container* rec = nullptr;
  ContainerState st;
  uint32_t pid = 0;
  bool live = false;  // running, paused or pausing
  std::string name;
  std::string state;  // podman's word: created, running, paused, exited, stopping, restarting, unknown
};

// podman's state word of a row.
std::string stateWord(const ContainerState& st) {
  if (st.restarting) return "restarting";
  if (st.stopping) return "stopping";
  if (st.status.empty() || st.status == "created") return "created";
  if (st.status == "stopped") return "exited";
  if (st.status == "pausing") return "paused";
  return st.status;
}

// What ps shows of images, by name, read once each: the ID (hex of the
// configuration's digest; "" for an image that is gone) and the
// entrypoint.
class ImageIDs {
 public:
  ImageIDs(Env& env, client::Client& c) : env_(env), c_(c) {}
  // The reference points into known_. Its entries are never erased and a std::map does not move
  // them, so it stays valid as long as this object, even while further images are looked up.
  const std::string& Of(const std::string& name) { return get(name).id; }
  const std::vector<std::string>& EntrypointOf(const std::string& name) { return get(name).entrypoint; }

 private:
  struct Known {
    std::string id;
    std::vector<std::string> entrypoint;
  };
  const Known& get(const std::string& name) {
    auto it = known_.find(name);
    if (it != known_.end()) return it->second;
    // A failed lookup is stored as well, with an empty ID and entrypoint, so an image that is gone
    // is asked for once and not again for each container made from it.
    Known k;
    if (auto img = c_.GetImage(env_.Ctx(), name)) {
      if (auto cfg = (*img)->Config(env_.Ctx())) k.id = std::string(cfg->Digest.Encoded());
      if (auto spec = (*img)->Spec(env_.Ctx()); spec && spec->Config) k.entrypoint = spec->Config->Entrypoint;
    }
    return known_[name] = std::move(k);
  }
  Env& env_;
  client::Client& c_;
  std::map<std::string, Known> known_;
};

// The container's command as podman shows it: its arguments after the
// image's entrypoint (all of them when they do not begin with it).
std::vector<std::string> commandShown(const containers::Container& rec, ImageIDs& images) {
  auto args = commandOf(rec);
  const auto& ep = images.EntrypointOf(rec.Image);
  // The comparison is strictly greater, so arguments that equal the entrypoint are shown whole and
  // not as an empty command. With entrypoint "/entry.sh", the arguments "/entry.sh serve" show as
  // "serve", while "/entry.sh" alone stays.
  if (!ep.empty() && args.size() > ep.size() && std::equal(ep.begin(), ep.end(), args.begin())) {
    args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(ep.size()));
  }
  return args;
}

// A "table" template's columns: the parts between runs of blanks.
std::vector<RowTemplate> tableColumns(const RowTemplate& t) {
  // The last element is the column being filled, so there is one from the start. A template
  // "{{.ID}}  {{.Names}}/{{.Image}}" gives two columns: the ID, and the names and image joined by
  // the slash.
  std::vector<RowTemplate> cols(1);
  for (const auto& part : t) {
    if (!part.first && part.second.find_first_not_of(" \t") == std::string::npos) {
      // A new column is opened only after a filled one, so leading blanks make no empty column.
      if (!cols.back().empty()) cols.emplace_back();
      continue;
    }
    cols.back().push_back(part);
  }
  // Trailing blanks, or a template with no parts, leave an empty last column, which would print as
  // a blank one.
  if (cols.back().empty()) cols.pop_back();
  return cols;
}

// --filter KEY=VALUE, gathered by key.
struct Filters {
  // The values of one key are alternatives in keep, and different keys must all hold. Labels are
  // the exception: each of their values must hold.
  std::map<std::string, std::vector<std::string>> by_key;
  bool implies_all = false;  // a status filter lists stopped containers too
};

// Checks every filter before anything is listed. The keys accepted here need a branch in keep; one
// without it would match no container.
Result<Filters> parseFilters(const std::vector<std::string>& specs) {
  static const std::set<std::string> known{"id",     "name",   "label", "status", "exited",
                                           "ancestor", "before", "since", "network"};
  // "stopped" and "configured" are not words stateWord produces for a row; keep treats them as
  // "exited" and "created".
  static const std::set<std::string> states{"created", "running", "paused",  "exited",    "stopped",
                                            "stopping", "restarting", "unknown", "configured"};
  Filters f;
  for (const auto& s : specs) {
    // Splits at the first equals sign only, so "label=app=web" gives the key "label" and the value
    // "app=web".
    auto eq = s.find('=');
    if (eq == std::string::npos) return Fail(Error::New("invalid filter " + JSONQuote(s), faultset::Kind::kInvalidArgument));
    std::string key = s.substr(0, eq), value = s.substr(eq + 1);
    if (!known.contains(key)) return Fail(Error::New(key + " is an invalid filter", faultset::Kind::kInvalidArgument));
    if (key == "status") {
      if (!states.contains(value)) {
        return Fail(Error::New("unknown container state: " + value + ": invalid argument",
                               faultset::Kind::kInvalidArgument));
      }
      f.implies_all = true;
    }
    if (key == "exited") {
      char* end = nullptr;
      // strtol reports overflow through errno but does not clear it on success, so an older error
      // would otherwise reject a good number.
      errno = 0;
      long v = std::strtol(value.c_str(), &end, 10);
      // The end pointer catches trailing text such as "12x". The range 0 to 255 is what a process
      // exit code can hold.
      if (value.empty() || *end != '\0' || errno != 0 || v < 0 || v > 255) {
        return Fail(Error::New("exited code out of range " + JSONQuote(value), faultset::Kind::kInvalidArgument));
      }
    }
    if (key == "id" || key == "name") {
      // Checked here, so that a bad expression fails before anything prints.
      RE2 re(value, RE2::Quiet);
      // This compiled expression is only a check and is dropped; keep compiles the value again
      // when it matches.
      if (!re.ok()) {
        return Fail(Error::New("invalid " + key + " filter " + gofmt::QuoteCut(value) + ": " + re.error(),
                               faultset::Kind::kInvalidArgument));
      }
    }
    f.by_key[key].push_back(value);
  }
  return f;
}

// The creation time of the container `ref` names (for before and since).
Result<Timestamp> createdOf(const std::vector<containers::Container>& all, const std::string& ref) {
  // Resolving against the full list lets a filter refer to a container that the listing itself
  // leaves out. A reference that does not resolve returns its error to keep.
  const std::string id = HB_TRY(ResolveContainerRef(all, ref));
  for (const auto& rec : all) {
    if (rec.ID == id) return rec.CreatedAt;
  }
  return Fail(NoSuchContainer(ref));
}

// Whether the container's image is the one `ref` names: its image's name
// as given or as a local image of that reference is named, or the image's
// full ID.
class AncestorMatch {
 public:
  AncestorMatch(Env& env, ImageIDs& ids) : env_(env), ids_(ids) {}
  bool Matches(const std::string& ref, const std::string& image) {
    if (ref == image) return true;
    // An unset optional means the reference has not been looked up yet; a pair with an empty name
    // means it was looked up and not found. Both cases are needed so that a failed FindImage is
    // not repeated for every row.
    auto& resolved = resolved_[ref];
    if (!resolved) {
      resolved = std::make_optional<std::pair<std::string, std::string>>();
      if (auto img = FindImage(env_, ref)) {
        resolved->first = (*img)->Name();
        resolved->second = ids_.Of((*img)->Name());
      }
    }
    if (!resolved->first.empty() && resolved->first == image) return true;
    // The image's full ID (with or without "sha256:") names every
    // container made from any of its names.
    std::string hex = ref.starts_with("sha256:") ? ref.substr(7) : ref;
    // The length test comes first, so a short reference never causes an image lookup here. It also
    // means the empty ID of an image that is gone can never be equal.
    return hex.size() == 64 && ids_.Of(image) == hex;
  }

 private:
  Env& env_;
  ImageIDs& ids_;
  std::map<std::string, std::optional<std::pair<std::string, std::string>>> resolved_;  // ref -> (name, id)
};

Result<bool> keep(const Row& r, const Filters& f, const std::vector<containers::Container>& all,
                  AncestorMatch& ancestors) {
  // Each key must pass, and the first that does not settles the row. An empty filter set keeps
  // every row.
  for (const auto& [key, values] : f.by_key) {
    if (key == "label") {
      // Every label filter must hold.
      for (const auto& v : values) {
        auto eq = v.find('=');
        // Without an equals sign, eq is npos and substr gives the whole text, so "label=app" asks
        // only that the label exists, while "label=app=web" also compares its value.
        auto it = r.rec->Labels.find(v.substr(0, eq));
        if (it == r.rec->Labels.end()) return false;
        if (eq != std::string::npos && it->second != v.substr(eq + 1)) return false;
      }
      continue;
    }
    bool any = false;
    for (const auto& v : values) {
      if (key == "id") {
        // Matches at the start of the ID, either as plain text or as an expression.
        any = r.rec->ID.starts_with(v) || RE2::PartialMatch(r.rec->ID, RE2("^" + v, RE2::Quiet));
      } else if (key == "name") {
        // Not anchored, so "web" also finds a container named "myweb2".
        any = RE2::PartialMatch(r.name, RE2(v, RE2::Quiet));
      } else if (key == "status") {
        any = v == r.state || (v == "stopped" && r.state == "exited") || (v == "configured" && r.state == "created");
      } else if (key == "exited") {
        // A container that has not exited never matches, even for code 0, which is also the
        // default value of exit_status.
        any = r.state == "exited" && std::to_string(r.st.exit_status) == v;
      } else if (key == "ancestor") {
        any = ancestors.Matches(v, r.rec->Image);
      } else if (key == "before") {
        // The comparison is strict, so the container referred to does not list itself. With
        // several values one match is enough. HB_TRY leaves keep with the error when the reference
        // names no container.
        any = r.rec->CreatedAt < HB_TRY(createdOf(all, v));
      } else if (key == "since") {
        any = r.rec->CreatedAt > HB_TRY(createdOf(all, v));
      } else if (key == "network") {
        auto it = r.rec->Labels.find(networks::kNetworksLabel);
        if (it != r.rec->Labels.end()) {
          std::stringstream in(it->second);
          // Each name in the comma-separated label is compared whole, so "net" does not match
          // "net1".
          for (std::string n; std::getline(in, n, ',');) any = any || n == v;
        }
      }
      if (any) break;
    }
    if (!any) return false;
  }
  return true;
}

// podman's "Ports" of ps --format json: null for none.
std::string portsJSON(const std::map<std::string, std::string>& labels) {
  auto it = labels.find(networks::kPortsLabel);
  if (it == labels.end() || it->second.empty()) return "null";
  std::string out = "[";
  for (const auto& p : networks::ParsePortsLabel(it->second)) {
    // Only the opening bracket is there before the first entry, so a longer text means a comma is
    // due.
    if (out.size() > 1) out += ",";
    out += "{\"host_ip\":" + JSONQuote(p.host_ip) + ",\"container_port\":" + std::to_string(p.container_port) +
           ",\"host_port\":" + std::to_string(p.host_port) + ",\"range\":1,\"protocol\":" + JSONQuote(p.protocol) +
           "}";
  }
  return out + "]";
}

// Splits the comma-separated networks label and skips empty pieces: "a,,b" gives "a" and "b". A
// missing label gives an empty list.
std::vector<std::string> networksOf(const containers::Container& rec) {
  std::vector<std::string> out;
  auto it = rec.Labels.find(networks::kNetworksLabel);
  if (it == rec.Labels.end()) return out;
  std::stringstream in(it->second);
  for (std::string n; std::getline(in, n, ',');) {
    if (!n.empty()) out.push_back(n);
  }
  return out;
}

// Go's text of a map[string]string: "map[a:b c:d]".
std::string goMap(const std::map<std::string, std::string>& m) {
  std::string s = "map[";
  bool first = true;
  // A std::map is walked in key order, which is also the order in which Go prints a map.
  for (const auto& [k, v] : m) {
    s += (first ? "" : " ") + k + ":" + v;
    first = false;
  }
  return s + "]";
}

// The field names a template may use. They must match the keys of the fields map in
// ListContainers, since this list is what the template parser accepts and what the headers are
// built from.
const std::vector<std::string>& templateFields() {
  static const std::vector<std::string> known{
      "ID",     "Names",  "Image",    "ImageID", "Command", "CreatedAt", "Created",  "RunningFor", "Status",
      "State",  "Ports",  "Labels",   "Pid",     "ExitCode", "Exited",   "Restarts", "Networks",   "AutoRemove"};
  return known;
}

// The header podman prints over a "table" template's field.
std::string headerOf(const std::string& field) {
  // Holds only the headers that differ from the field's name in capitals; "Names" needs no entry,
  // as it becomes "NAMES" below.
  static const std::map<std::string, std::string> h{
      {"ID", "CONTAINER ID"}, {"CreatedAt", "CREATED"}, {"Created", "CREATED"}, {"RunningFor", "CREATED"},
      {"ImageID", "IMAGE ID"}, {"ExitCode", "EXIT CODE"}, {"AutoRemove", "AUTO REMOVE"}};
  if (auto it = h.find(field); it != h.end()) return it->second;
  std::string s = field;
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace psimpl

// Checks the format and filters first, then gathers containers and tasks, builds and sorts the
// rows, and prints them in one of four ways: IDs alone, JSON, a template or the default table. Bad
// arguments thus fail before the service is contacted.
Result<int> ListContainers(Env& env, const PsOptions& o) {
  using namespace psimpl;
  std::string format = o.format;
  bool table_template = false;
  if (format.starts_with("table ") || format.starts_with("table\t")) {
    table_template = true;
    // Both prefixes are six characters long, so "table {{.ID}}" leaves "{{.ID}}". The bare word
    // "table" becomes an empty format, which selects the default table.
    format = format.substr(6);
  } else if (format == "table") {
    format.clear();
  }
  RowTemplate tmpl;
  if (format.find("{{") != std::string::npos) {
    tmpl = HB_TRY(ParseRowTemplate(format, templateFields()));
  } else if (!format.empty() && format != "json") {
    return Fail(Error::New("unknown --format " + format + ": want \"json\", \"table\" or a template",
                           faultset::Kind::kInvalidArgument));
  }
  const Filters filters = HB_TRY(parseFilters(o.filters));
  auto c = HB_TRY(env.Client());
  auto store = HB_TRY(c->ContainerService());
  // The rows point into this vector, so it must stay unchanged until printing is done.
  auto records = HB_TRY(store->List(env.Ctx()));
  auto tasks = HB_TRY(listTasks(env, *c));
  // Taken once, so that the ages in all rows are measured from the same moment.
  const Timestamp now = Timestamp::Now();
  ImageIDs image_ids(env, *c);
  AncestorMatch ancestors(env, image_ids);
  std::vector<Row> rows;
  for (const auto& rec : records) {
    // The row is added first and removed again if it is not wanted; r must not be used after the
    // pop_back.
    Row& r = rows.emplace_back();
    r.rec = &rec;
    r.name = ContainerName(rec);
    if (auto it = tasks.find(rec.ID); it != tasks.end()) {
      r.st.status = it->second.status;
      r.st.exit_status = it->second.exit_status;
      r.st.exited = it->second.exited;
      r.pid = it->second.pid;
      // The pid of a stopped task may by now belong to another process, whose start time would be
      // wrong here.
      if (r.st.status != "stopped") r.st.started = processStartTime(r.pid);
    }
    AddRestartState(rec.Labels, r.st);
    // Marked stopped while its task still runs: a stop is under way.
    if (auto it = rec.Labels.find(std::string(restart::kExplicitlyStoppedLabel)); it != rec.Labels.end()) {
      // Needs the task status set above: with no task, or one already stopped, there is nothing
      // left to stop and the row shows as created or exited.
      r.st.stopping = r.st.status != "stopped" && !r.st.status.empty() && restart::ParseBool(it->second);
    }
    // Taken from the task's status and not from the state word, so a container being stopped still
    // counts as live and keeps its pid in the output.
    r.live = r.st.status == "running" || r.st.status == "paused" || r.st.status == "pausing";
    r.state = stateWord(r.st);
    // One the restart monitor brings back is listed with the running ones.
    if (!o.all && !filters.implies_all && !r.live && !r.st.restarting) {
      rows.pop_back();
      continue;
    }
    // A filter error ends the whole listing, not just this row.
    if (!HB_TRY(keep(r, filters, records, ancestors))) rows.pop_back();
  }
  // The newest first, as podman lists them.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.rec->CreatedAt > b.rec->CreatedAt; });

  const bool term = env.StdoutIsTerminal();
  auto idText = [&](const std::string& id) { return o.no_trunc ? id : displayID(id); };
  // Quiet wins over any format, though a bad format has already been refused above.
  if (o.quiet) {
    for (const auto& r : rows) std::cout << idText(r.rec->ID) << '\n';
    return 0;
  }
  if (format == "json") {
    std::vector<JsonObject> out;
    for (const auto& r : rows) {
      const auto& rec = *r.rec;
      const bool exited = r.state == "exited";
      JsonObject& j = out.emplace_back();
      // The label is looked for first because at() throws on a missing key. Only the exact text
      // "true" counts.
      j.Set("AutoRemove", rec.Labels.count(kAutoRemoveLabel) ? rec.Labels.at(kAutoRemoveLabel) == "true" : false)
          .Set("Command", commandShown(rec, image_ids))
          .Set("CreatedAt", HumanAgo(rec.CreatedAt, now))
          .Set("Exited", exited)
          .Set("ExitedAt", exited && !r.st.exited.IsZero() ? r.st.exited.Unix() : Timestamp().Unix())
          .Set("ExitCode", static_cast<int64_t>(r.st.exit_status))
          .Set("Id", rec.ID)
          .Set("Image", rec.Image)
          .Set("ImageID", image_ids.Of(rec.Image))
          .Set("IsInfra", false);
      // The user's, as podman shows them (inspect has them all).
      if (auto user = UserLabels(rec.Labels); user.empty()) {
        // A container without labels of the user's own gets null and not an empty object.
        j.SetNull("Labels");
      } else {
        j.Set("Labels", user);
      }
      j.SetRaw("Mounts", "[]")
          .Set("Names", std::vector<std::string>{r.name})
          .SetRaw("Namespaces", "{}")
          .Set("Networks", networksOf(rec))
          .Set("Pid", static_cast<int64_t>(r.live ? r.pid : 0))
          .Set("Pod", "")
          .Set("PodName", "")
          .SetRaw("Ports", portsJSON(rec.Labels))
          .SetNull("Size")
          .Set("StartedAt", r.st.started.Unix())
          .Set("State", r.state)
          .Set("Status", StatusText(r.st, now))
          .Set("Created", rec.CreatedAt.Unix())
          .Set("Restarts", r.st.restarts)
          .Set("Runtime", rec.Runtime.Name)
          .Set("Snapshotter", rec.Snapshotter);
    }
    PrintJSONArray(std::cout, out);
    return 0;
  }
  if (!tmpl.empty()) {
    // "table ...": columns laid out as the table's, under their headers.
    const std::vector<RowTemplate> cols = tableColumns(tmpl);
    // Set only for a "table" template, and tested below to choose between table cells and plain
    // lines.
    std::optional<Table> laid_out;
    if (table_template) {
      std::map<std::string, std::string> heads;
      // Maps each field to its header, so that rendering a column with these values yields its
      // heading: "{{.Names}}/{{.Image}}" becomes "NAMES/IMAGE". Headers and cells come from the
      // same columns and so agree in number.
      for (const auto& f : templateFields()) heads[f] = headerOf(f);
      std::vector<std::string> header;
      for (const auto& col : cols) header.push_back(RenderRow(col, heads));
      laid_out.emplace(std::move(header));
    }
    for (const auto& r : rows) {
      const auto& rec = *r.rec;
      const std::string cmd = joinArgs(commandShown(rec, image_ids));
      const std::string iid = image_ids.Of(rec.Image);
      // Every name in templateFields needs a value here. The pid is 0 unless the container is
      // live, so that the pid of an ended task is not shown as current.
      std::map<std::string, std::string> fields{
          {"ID", idText(rec.ID)},
          {"Names", r.name},
          {"Image", rec.Image},
          {"ImageID", o.no_trunc ? iid : ShortID(iid)},
          {"Command", o.no_trunc ? cmd : truncateText(cmd, 20)},
          {"CreatedAt", PodmanTime(rec.CreatedAt)},
          {"Created", PodmanTime(rec.CreatedAt)},
          {"RunningFor", HumanAgo(rec.CreatedAt, now)},
          {"Status", StatusText(r.st, now)},
          // As podman's template has it: the status as people read it.
          {"State", StatusText(r.st, now)},
          {"Ports", networks::PortsText(rec.Labels)},
          {"Labels", goMap(UserLabels(rec.Labels))},
          {"Pid", std::to_string(r.live ? r.pid : 0)},
          {"ExitCode", std::to_string(r.st.exit_status)},
          {"Exited", r.state == "exited" ? "true" : "false"},
          {"Restarts", std::to_string(r.st.restarts)},
          {"Networks", joinArgs(networksOf(rec))},
          {"AutoRemove", rec.Labels.count(kAutoRemoveLabel) && rec.Labels.at(kAutoRemoveLabel) == "true" ? "true" : "false"},
      };
      if (laid_out) {
        std::vector<std::string> cells;
        for (const auto& col : cols) cells.push_back(RenderRow(col, fields));
        laid_out->Add(std::move(cells));
        continue;
      }
      const std::string line = RenderRow(tmpl, fields);
      // Only output to a terminal goes through TerminalSafe; a pipe or file receives the line
      // unchanged.
      std::cout << (term ? TerminalSafe(line) : line) << '\n';
    }
    if (laid_out) laid_out->Print(std::cout);
    return 0;
  }
  Table table({"CONTAINER ID", "IMAGE", "COMMAND", "CREATED", "STATUS", "PORTS", "NAMES"});
  for (const auto& r : rows) {
    const auto& rec = *r.rec;
    const std::string cmd = joinArgs(commandShown(rec, image_ids));
    // The cells must follow the order of the headers given to the table above.
    table.Add({idText(rec.ID), rec.Image, o.no_trunc ? cmd : truncateText(cmd, 20), HumanAgo(rec.CreatedAt, now),
               StatusText(r.st, now), networks::PortsText(rec.Labels), r.name});
  }
  table.Print(std::cout);
  return 0;
}

}  // namespace hullbay::hullbayctl
