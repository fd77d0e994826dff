// `images`: the daemon's image records grouped into images (by the digest
// of their configuration for this platform) and printed as podman does.
#include "cmd/hullbayctl/images_list.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "client/client.h"
#include "client/handles.h"
#include "cmd/hullbayctl/output.h"
#include "core/content/helpers.h"
#include "core/snapshots/snapshots.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/identity/identity.h"
#include "pkg/reference/docker.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::hullbayctl {
namespace images_list {

// One record's name as a row shows it.
struct RecordName {
  std::string full;        // the record's name
  std::string repository;  // "127.0.0.1:5000/library/busybox"
  std::string tag;         // empty for a record named by digest alone
  std::string digest;      // the record's target
};

// One image: the records that share a configuration.
struct ImageEntry {
  std::string id;  // hex of the configuration's digest
  Timestamp created;
  int64_t size = 0;
  std::map<std::string, std::string> labels;
  std::vector<RecordName> names;  // in the records' order
  int64_t containers = 0;
};

RecordName recordName(const images::Image& md) {
  RecordName r{.full = md.Name, .repository = md.Name, .tag = "", .digest = md.Target.Digest.String()};
  auto n = reference::ParseNamed(md.Name);
  if (!n) {
    // A name no reference grammar allows (an API caller's): its tag is
    // what follows the last colon after the last slash.
    auto colon = md.Name.rfind(':');
    auto slash = md.Name.rfind('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
      r.repository = md.Name.substr(0, colon);
      r.tag = md.Name.substr(colon + 1);
    }
    return r;
  }
  r.repository = n->Name();
  r.tag = n->Tag;
  return r;
}

// What the image's layers take unpacked in the daemon's snapshotter; the
// compressed content of this platform when a layer is not unpacked there.
int64_t unpackedSize(Env& env, client::Client& c, client::Image& img) {
  auto fallback = [&] { return img.Size(env.Ctx()).value_or(0); };
  auto ids = img.RootFS(env.Ctx());
  if (!ids) return fallback();
  auto name = c.ResolveSnapshotterName(env.Ctx(), "");
  if (!name) return fallback();
  auto sn = c.GetSnapshotter(env.Ctx(), *name);
  if (!sn) return fallback();
  int64_t total = 0;
  for (size_t i = 0; i < ids->size(); ++i) {
    auto chain = identity::ChainID(std::span<const digest::Digest>(ids->data(), i + 1));
    auto u = (*sn)->Usage(env.Ctx(), chain.String());
    if (!u) return fallback();
    total += u->Size;
  }
  return total;
}

// The configuration's creation time and labels.
void readConfig(Env& env, content::Provider& cs, const oci::Descriptor& cfg, ImageEntry& e) {
  auto bytes = content::ReadBlob(env.Ctx(), cs, cfg, content::kMaxReadBlobSize);
  if (!bytes) return;
  auto doc = nlohmann::json::parse(*bytes, nullptr, false);
  if (!doc.is_object()) return;
  if (auto it = doc.find("created"); it != doc.end() && it->is_string()) {
    if (auto t = Timestamp::Parse(it->get<std::string>())) e.created = *t;
  }
  auto conf = doc.find("config");
  if (conf == doc.end() || !conf->is_object()) return;
  auto labels = conf->find("Labels");
  if (labels == conf->end() || !labels->is_object()) return;
  for (const auto& [k, v] : labels->items()) {
    if (v.is_string()) e.labels[k] = v.get<std::string>();
  }
}

// The rows of one image: one per tagged name; a name by digest alone only
// when no tagged name of its repository is there.
std::vector<const RecordName*> rowsOf(const ImageEntry& e) {
  std::set<std::string> tagged;
  for (const auto& n : e.names) {
    if (!n.tag.empty()) tagged.insert(n.repository);
  }
  std::vector<const RecordName*> out;
  std::set<std::string> untagged_shown;
  for (const auto& n : e.names) {
    if (!n.tag.empty()) {
      out.push_back(&n);
    } else if (!tagged.contains(n.repository) && untagged_shown.insert(n.repository).second) {
      out.push_back(&n);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const RecordName* a, const RecordName* b) {
    return std::tie(a->repository, a->tag) < std::tie(b->repository, b->tag);
  });
  return out;
}

Result<std::vector<ImageEntry>> collect(Env& env) {
  auto c = HB_TRY(env.Client());
  auto cs = HB_TRY(c->ContentStore());
  auto records = HB_TRY(c->ListImages(env.Ctx()));
  std::map<std::string, int64_t> users;  // image name -> containers made from it
  if (auto ctrs = c->Containers(env.Ctx())) {
    for (const auto& ctr : *ctrs) {
      if (auto info = ctr->Info(env.Ctx())) ++users[info->Image];
    }
  }
  std::vector<ImageEntry> out;
  std::map<std::string, size_t> by_id;
  for (const auto& img : records) {
    auto md = img->Metadata();
    std::string id;
    auto cfg = img->Config(env.Ctx());
    id = cfg ? std::string(cfg->Digest.Encoded()) : std::string(md.Target.Digest.Encoded());
    auto [it, fresh] = by_id.emplace(id, out.size());
    if (fresh) {
      ImageEntry& e = out.emplace_back();
      e.id = id;
      if (cfg) readConfig(env, *cs, *cfg, e);
      e.size = unpackedSize(env, *c, *img);
    }
    ImageEntry& e = out[it->second];
    e.names.push_back(recordName(md));
    if (auto u = users.find(md.Name); u != users.end()) e.containers += u->second;
  }
  // The newest first, as podman sorts.
  std::stable_sort(out.begin(), out.end(), [](const ImageEntry& a, const ImageEntry& b) {
    if (a.created != b.created) return a.created > b.created;
    return a.id < b.id;
  });
  return out;
}

JsonObject imageJSON(const ImageEntry& e) {
  std::vector<std::string> tags, names, repo_digests;
  for (const auto& n : e.names) {
    names.push_back(n.full);
    if (!n.tag.empty()) tags.push_back(n.repository + ":" + n.tag);
    std::string rd = n.repository + "@" + n.digest;
    if (std::find(repo_digests.begin(), repo_digests.end(), rd) == repo_digests.end()) repo_digests.push_back(rd);
  }
  JsonObject o;
  o.Set("Id", e.id).Set("ParentId", "");
  if (tags.empty()) {
    o.SetNull("RepoTags");
  } else {
    o.Set("RepoTags", tags);
  }
  o.Set("RepoDigests", repo_digests).Set("Size", e.size).Set("SharedSize", int64_t{0}).Set("VirtualSize", e.size);
  if (e.labels.empty()) {
    o.SetNull("Labels");
  } else {
    o.Set("Labels", e.labels);
  }
  o.Set("Containers", e.containers).Set("Names", names);
  o.Set("Digest", e.names.empty() ? std::string() : e.names.front().digest);
  o.Set("History", names);
  o.Set("Created", e.created.IsZero() ? int64_t{0} : e.created.Unix());
  // Whole seconds, as podman writes it.
  o.Set("CreatedAt", e.created.IsZero() ? Timestamp() : Timestamp::FromUnix(e.created.Unix(), 0));
  return o;
}

// A row's fields by the names podman's templates give them.
std::map<std::string, std::string> rowFields(const ImageEntry& e, const RecordName& n, bool no_trunc) {
  return {{"Repository", n.repository},
          {"Tag", n.tag.empty() ? "<none>" : n.tag},
          {"ID", no_trunc ? "sha256:" + e.id : ShortID(e.id)},
          {"Id", no_trunc ? "sha256:" + e.id : ShortID(e.id)},
          {"Digest", n.digest},
          {"CreatedSince", e.created.IsZero() ? "N/A" : HumanAgo(e.created)},
          {"CreatedAt", e.created.IsZero() ? "" : Timestamp::FromUnix(e.created.Unix(), 0).String()},
          {"Size", HumanSize(e.size)}};
}

// The fields of rowFields.
const std::vector<std::string>& templateFields() {
  static const std::vector<std::string> known{"Repository", "Tag", "ID", "Id", "Digest", "CreatedSince",
                                              "CreatedAt", "Size"};
  return known;
}

}  // namespace images_list

void AddImageListOptions(CLI::App* cmd, const std::shared_ptr<ImageListOptions>& o) {
  cmd->add_option("--format", o->format,
                  "Output format: table (default), json, or a template of the row's fields, "
                  "\"{{.Repository}}:{{.Tag}}\" (Repository, Tag, ID, Digest, CreatedSince, CreatedAt, Size)");
  cmd->add_flag("-q,--quiet", o->quiet, "Print only the image IDs");
  cmd->add_flag("--digests", o->digests, "Show the digests");
  cmd->add_flag("--no-trunc", o->no_trunc, "Do not truncate the image IDs");
  cmd->add_flag("-a,--all", o->all, "Show all images (there are no intermediate ones to hide)");
  // The names of the records, one a line, for the completion script.
  cmd->add_flag("--names", o->names, "Print only the records' names")->group("");
}

Result<int> ListImages(Env& env, const ImageListOptions& o) {
  using namespace images_list;
  RowTemplate tmpl;
  if (o.format.find("{{") != std::string::npos) {
    tmpl = HB_TRY(ParseRowTemplate(o.format, templateFields()));
  } else if (!o.format.empty() && o.format != "json" && o.format != "table") {
    return Fail(Error::New("unknown format " + gofmt::QuoteCut(o.format) + ": json, table or a template",
                           faultset::Kind::kInvalidArgument));
  }
  if (o.names) {
    // Every record's name exactly, for completion.
    auto c = HB_TRY(env.Client());
    const bool term = env.StdoutIsTerminal();
    for (const auto& img : HB_TRY(c->ListImages(env.Ctx()))) {
      std::cout << (term ? TerminalSafe(img->Name()) : img->Name()) << "\n";
    }
    return 0;
  }
  auto entries = HB_TRY(collect(env));
  if (!tmpl.empty()) {
    const bool term = env.StdoutIsTerminal();
    for (const auto& e : entries) {
      for (const RecordName* n : rowsOf(e)) {
        const std::string line = RenderRow(tmpl, rowFields(e, *n, o.no_trunc));
        std::cout << (term ? TerminalSafe(line) : line) << "\n";
      }
    }
    return 0;
  }
  auto idText = [&](const ImageEntry& e) { return o.no_trunc ? "sha256:" + e.id : ShortID(e.id); };
  if (o.quiet) {
    for (const auto& e : entries) std::cout << idText(e) << "\n";
    return 0;
  }
  if (o.format == "json") {
    std::vector<JsonObject> rows;
    for (const auto& e : entries) rows.push_back(imageJSON(e));
    PrintJSONArray(std::cout, rows);
    return 0;
  }
  std::vector<std::string> header{"REPOSITORY", "TAG"};
  if (o.digests) header.push_back("DIGEST");
  for (const char* h : {"IMAGE ID", "CREATED", "SIZE"}) header.push_back(h);
  Table t(header);
  for (const auto& e : entries) {
    for (const RecordName* n : rowsOf(e)) {
      std::vector<std::string> row{n->repository, n->tag.empty() ? "<none>" : n->tag};
      if (o.digests) row.push_back(n->digest);
      row.push_back(idText(e));
      row.push_back(e.created.IsZero() ? "N/A" : HumanAgo(e.created));
      row.push_back(HumanSize(e.size));
      t.Add(std::move(row));
    }
  }
  t.Print(std::cout);
  return 0;
}

}  // namespace hullbay::hullbayctl
