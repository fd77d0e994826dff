// The daemon's other commands: events, namespaces, leases, content,
// snapshots, info, version, completion.
#include <google/protobuf/util/json_util.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <set>

#include "events/container.pb.h"
#include "events/content.pb.h"
#include "events/image.pb.h"
#include "events/namespace.pb.h"
#include "events/sandbox.pb.h"
#include "events/snapshot.pb.h"
#include "events/task.pb.h"
#include "services/introspection/v1/introspection.pb.h"
#include "anykind/anykind.h"
#include "client/client.h"
#include "cmd/hullbayctl/app.h"
#include "cmd/hullbayctl/completion.h"
#include "cmd/hullbayctl/events_podman.h"
#include "cmd/hullbayctl/output.h"
#include "core/content/content.h"
#include "core/events/events.h"
#include "core/introspection/introspection.h"
#include "core/leases/leases.h"
#include "core/snapshots/snapshots.h"
#include "pkg/digest/digest.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/namespaces/namespaces.h"
#include "version/version.h"

namespace hullbay::hullbayctl {
namespace system_cmd {

// For words the user typed wrong: the kind tells such errors apart from those the daemon answers
// with.
Error invalidArg(std::string text) { return Error::New(std::move(text), faultset::Kind::kInvalidArgument); }

// An empty format means the option was not given and counts as the table. This serves the ls
// commands; events, info and version accept other words and check them on their own.
Result<void> checkFormat(const std::string& f) {
  if (f.empty() || f == "table" || f == "json") return Ok();
  return Fail(invalidArg("unknown --format " + gofmt::QuoteCut(f) + ": want \"json\" or \"table\""));
}

// Runs fn for each name; errors are printed as they come, and the exit
// code says whether any failed (as podman's rm of several does).
int forEach(const std::vector<std::string>& names, const std::function<Result<void>(const std::string&)>& fn) {
  // The count matters just as zero or not: one failure among many names still gives kExitFailure,
  // and an empty list gives 0.
  int failed = 0;
  for (const auto& n : names) {
    auto r = fn(n);
    if (!r) {
      std::cerr << "Error: " << r.error().Text() << "\n";
      ++failed;
      // Skips the print below, so standard output holds just the names that were done and standard
      // error holds the failures. The names after a failed one are still tried.
      continue;
    }
    std::cout << n << "\n";
  }
  return failed ? kExitFailure : 0;
}

// ---- listings ----

// What an `ls` prints, item by item: a name a line (-q), a JSON array
// (--format json) or a table.
class Listing {
 public:
  // Quiet wins over the format: Add and Print both test quiet_ first, so -q with --format json
  // prints plain names. Any format but "json" falls to the table, so the caller must have refused
  // unknown words before.
  Listing(const std::string& format, bool quiet, std::vector<std::string> header)
      : json_(format == "json"), quiet_(quiet), table_(std::move(header)) {}
  // One item: its name for -q; its table cells and its JSON object, each
  // made only when it is what gets printed.
  void Add(const std::string& name, const std::function<std::vector<std::string>()>& cells,
           const std::function<void(JsonObject&)>& json) {
    if (quiet_) {
      // Names go out at once, while rows and table cells wait for Print. A fill that fails halfway
      // may thus have printed some names already, but no part of a table or an array.
      std::cout << name << "\n";
    } else if (json_) {
      // The reference to the new object holds only until rows_ grows again, so json must fill it
      // during the call and not keep it.
      json(rows_.emplace_back());
    } else {
      table_.Add(cells());
    }
  }
  void Print() const {
    if (quiet_) return;
    if (json_) {
      PrintJSONArray(std::cout, rows_);
    } else {
      table_.Print(std::cout);
    }
  }

 private:
  const bool json_, quiet_;
  Table table_;
  std::vector<JsonObject> rows_;
};

using ListFunc = std::function<Result<void>(Env&, Listing&)>;

// The subcommand `ls` (alias "list") of parent, with --format and -q: fill
// adds the items, then the listing is printed. The subcommand, for options
// of its own.
CLI::App* addList(CLI::App* parent, Env& env, const std::string& help, const std::string& quiet_help,
                  std::vector<std::string> header, ListFunc fill) {
  struct Flags {
    std::string format;
    bool quiet = false;
  };
  // Shared because CLI11 writes through references to these fields while parsing, long after
  // addList has returned, and the action reads them later. The callback and the action each hold a
  // share, which keeps the fields alive for both.
  auto f = std::make_shared<Flags>();
  auto* ls = parent->add_subcommand("ls", help);
  ls->alias("list");
  ls->add_option("--format", f->format, "Output format: table (default) or json");
  ls->add_flag("-q,--quiet", f->quiet, quiet_help);
  // CLI11 calls this when the subcommand was parsed; it does no work itself but hands the action
  // to SetAction. The inner lambda copies header and fill, as the captures of a lambda that is not
  // mutable are const and cannot be moved out.
  ls->callback([&env, f, header = std::move(header), fill = std::move(fill)] {
    env.SetAction([f, header, fill](Env& env) -> Result<int> {
      // Checked before fill runs, so a mistyped --format fails without asking the daemon for
      // anything.
      HB_CHECK(checkFormat(f->format));
      Listing l(f->format, f->quiet, header);
      HB_CHECK(fill(env, l));
      l.Print();
      return 0;
    });
  });
  return ls;
}

// The subcommand `rm` (alias "remove") of parent: removes each ARG with fn
// (see forEach).
void addRemove(CLI::App* parent, Env& env, const std::string& help, const std::string& arg,
               const std::string& arg_help, std::function<Result<void>(Env&, const std::string&)> fn) {
  // Shared for the same reason as the flags in addList: the option stores into the vector after
  // this function has returned.
  auto names = std::make_shared<std::vector<std::string>>();
  auto* rm = parent->add_subcommand("rm", help);
  rm->alias("remove");
  // Being required, the option refuses an empty command line in the parser, so forEach gets at
  // least one name here.
  rm->add_option(arg, *names, arg_help)->required();
  rm->callback([&env, names, fn = std::move(fn)] {
    env.SetAction([names, fn](Env& env) -> Result<int> {
      // fn is called anew for each name and gets its client and service itself. A daemon that
      // cannot be reached is therefore reported for each name, not once.
      return forEach(*names, [&](const std::string& n) { return fn(env, n); });
    });
  });
}

// "k1=v1,k2=v2", for a table's cell.
std::string labelText(const std::map<std::string, std::string>& labels) {
  std::string text;
  // The map is ordered by key, so equal labels give equal text. The comma goes before each pair
  // but the first: {a:1, b:2} gives "a=1" and then "a=1,b=2". No labels give an empty cell.
  for (const auto& [k, v] : labels) text += (text.empty() ? "" : ",") + k + "=" + v;
  return text;
}

// ---- events ----

// The daemon's event messages: naming one of each file keeps its
// descriptors in the program (a static archive drops objects nobody uses).
void linkEventTypes() {
  // The initializer runs once, at the first call. The descriptor() calls matter as references the
  // linker has to resolve, not for their results. Events from a further .proto file need one of
  // its messages named here, or their content may come out as a bare type_url.
  static const bool linked = [] {
    for (const auto* d : {events::ContainerCreate::descriptor(), events::ContentCreate::descriptor(),
                          services::images::v1::ImageCreate::descriptor(), events::NamespaceCreate::descriptor(),
                          events::SandboxCreate::descriptor(), events::SnapshotPrepare::descriptor(),
                          events::TaskCreate::descriptor()}) {
      (void)d;
    }
    return true;
  }();
  (void)linked;
}

// Turns an event's payload into JSON text and has no way to fail, so one odd event does not end
// the stream: no payload gives {}, a known message gives its fields, and anything that cannot be
// decoded or printed gives an object with its type_url.
std::string eventJSON(const std::optional<anykind::Any>& a) {
  linkEventTypes();
  if (!a) return "{}";
  auto obj = anykind::UnmarshalAny(*a);
  if (obj && obj->message()) {
    std::string out;
    google::protobuf::util::JsonPrintOptions po;
    // Protobuf's JSON otherwise renames fields to lowerCamelCase: container_id would become
    // containerId.
    po.preserve_proto_field_names = true;
    if (google::protobuf::util::MessageToJsonString(*obj->message(), &out, po).ok()) return out;
  }
  return JsonObject().Set("type_url", a->type_url).Dump();
}

void addEvents(CLI::App& app, Env& env) {
  struct Opts {
    std::vector<std::string> filters;
    std::string format;
  };
  auto o = std::make_shared<Opts>();
  auto* cmd = app.add_subcommand("events", "Print the daemon's events as they happen, until interrupted");
  cmd->add_option("--filter,-f", o->filters,
                  "Only events matching this filter (topic==\"/images/create\", namespace==default); repeatable: "
                  "any of them");
  cmd->add_option("--format", o->format, "Output format: lines (default) or json (one object per line)");
  cmd->callback([&env, o] {
    env.SetAction([o](Env& env) -> Result<int> {
      // There is no "table" here, unlike the ls commands: events are printed as they come, so
      // column widths could not be known beforehand.
      if (!o->format.empty() && o->format != "json") {
        return Fail(invalidArg("unknown --format " + gofmt::QuoteCut(o->format) + ": want \"json\""));
      }
      const bool json = o->format == "json";
      const bool term = env.StdoutIsTerminal();
      auto c = HB_TRY(env.Client());
      ContainerEventNamer namer(c);
      // Prime needs a namespace, so it is left out when the context carries none. It comes before
      // Subscribe, so its work does not hold up events that are already arriving.
      if (auto [ns, ok] = namespaces::Namespace(env.Ctx()); ok) namer.Prime(env.Ctx(), ns);
      auto sub = HB_TRY(c->Subscribe(env.Ctx(), o->filters));
      // Next gives nothing once the stream is over; the reason is then asked of End, below the
      // loop. An event the namer converts is printed in its podman form, others with time,
      // namespace, topic and payload.
      while (auto e = sub->Next()) {
        if (auto ce = namer.Convert(env.Ctx(), *e)) {
          // Names and labels are anyone's to set: harmless on a terminal.
          std::string line = json ? ce->JSON().Dump() : ce->Line();
          // std::endl rather than a newline: the flush lets a reader at the other end of a pipe
          // see the event when it happens, not when a buffer fills.
          std::cout << (term ? TerminalSafe(line) : line) << std::endl;
        } else if (json) {
          JsonObject j;
          j.Set("Time", e->timestamp.String()).Set("Namespace", e->ns).Set("Topic", e->topic);
          // SetRaw because eventJSON returns finished JSON; set as an ordinary string, it would be
          // quoted and escaped once more.
          std::cout << j.SetRaw("Event", eventJSON(e->event)).Dump() << std::endl;
        } else {
          std::cout << e->timestamp.String() << " " << e->ns << " " << e->topic << " " << eventJSON(e->event)
                    << std::endl;
        }
      }
      // Interrupting the command cancels the context, and the stream may then end with an error;
      // that is the normal way out and gives 0. An error while the context is still live is a real
      // failure.
      if (auto err = sub->End(); err && !env.Ctx().Err()) return Fail(err);
      return 0;
    });
  });
}

// ---- namespaces ----

void addNamespaces(CLI::App& app, Env& env) {
  auto* ns = app.add_subcommand("namespaces", "List and manage namespaces");
  ns->alias("namespace");
  ns->alias("ns");
  // Exactly one subcommand must follow: CLI11 refuses a bare "namespaces" while parsing. leases,
  // content and snapshots do the same.
  ns->require_subcommand(1);

  addList(ns, env, "List namespaces", "Print only the names", {"NAME", "LABELS"},
          [](Env& env, Listing& out) -> Result<void> {
            auto c = HB_TRY(env.Client());
            auto store = HB_TRY(c->NamespaceService());
            for (const auto& n : HB_TRY(store->List(env.Ctx()))) {
              // A function, not a value, as the labels cost a request for each namespace: with -q
              // it is not called at all. When the request fails, say because the namespace went
              // away after List, the namespace is still listed, with no labels.
              auto labels = [&] { return store->Labels(env.Ctx(), n).value_or(std::map<std::string, std::string>{}); };
              out.Add(n, [&] { return std::vector<std::string>{n, labelText(labels())}; },
                      [&](JsonObject& o) { o.Set("Name", n).Set("Labels", labels()); });
            }
            return Ok();
          });

  struct CreateOpts {
    std::string name;
    std::vector<std::string> labels;
  };
  auto co = std::make_shared<CreateOpts>();
  auto* create = ns->add_subcommand("create", "Create a namespace");
  create->add_option("--label,-l", co->labels, "A label KEY=VALUE; repeatable");
  create->add_option("NAME", co->name, "The namespace")->required();
  create->callback([&env, co] {
    env.SetAction([co](Env& env) -> Result<int> {
      std::map<std::string, std::string> labels;
      for (const auto& kv : co->labels) {
        // Split at the first "=", so "a=b=c" is the key "a" with the value "b=c", and "a=" has an
        // empty value. "a" and "=b" are refused. A key given twice keeps the last value. All
        // labels are checked before the daemon is asked, so a bad one creates nothing.
        auto eq = kv.find('=');
        if (eq == std::string::npos || eq == 0) {
          return Fail(invalidArg("invalid label " + gofmt::QuoteCut(kv) + ": want KEY=VALUE"));
        }
        labels[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
      auto c = HB_TRY(env.Client());
      auto store = HB_TRY(c->NamespaceService());
      HB_CHECK(store->Create(env.Ctx(), co->name, labels));
      std::cout << co->name << "\n";
      return 0;
    });
  });

  addRemove(ns, env, "Remove empty namespaces", "NAME", "The namespaces",
            [](Env& env, const std::string& n) -> Result<void> {
              auto c = HB_TRY(env.Client());
              return HB_TRY(c->NamespaceService())->Delete(env.Ctx(), n);
            });
}

// ---- leases ----

void addLeases(CLI::App& app, Env& env) {
  auto* leases = app.add_subcommand("leases", "List and remove leases");
  leases->alias("lease");
  leases->require_subcommand(1);

  addList(leases, env, "List the namespace's leases", "Print only the IDs", {"ID", "CREATED", "LABELS"},
          [](Env& env, Listing& out) -> Result<void> {
            auto c = HB_TRY(env.Client());
            auto m = HB_TRY(c->LeasesService());
            for (const auto& l : HB_TRY(m->List(env.Ctx()))) {
              // The labels came with List, so unlike those of namespaces they need no request of
              // their own. A lease without any is treated as one with an empty map.
              auto labels = l.Labels.value_or(std::map<std::string, std::string>{});
              out.Add(l.ID, [&] { return std::vector<std::string>{l.ID, HumanAgo(l.CreatedAt), labelText(labels)}; },
                      [&](JsonObject& o) { o.Set("ID", l.ID).Set("CreatedAt", l.CreatedAt).Set("Labels", labels); });
            }
            return Ok();
          });

  addRemove(leases, env, "Remove leases (what they held becomes collectable)", "ID", "The leases",
            [](Env& env, const std::string& id) -> Result<void> {
              auto c = HB_TRY(env.Client());
              // Deleting goes by ID alone; the other fields of the Lease keep their defaults.
              return HB_TRY(c->LeasesService())->Delete(env.Ctx(), leases::Lease{.ID = id});
            });
}

// ---- content ----

Result<digest::Digest> parseDigest(const std::string& s) {
  // Checks the digest's form here, before any request, and puts the typed text, quoted and cut, in
  // front of the parser's reason.
  auto d = digest::Digest::Parse(s);
  if (!d) return Fail(faultset::Wrap(d.error(), "invalid digest " + gofmt::QuoteCut(s)));
  return *d;
}

void addContent(CLI::App& app, Env& env) {
  auto* content = app.add_subcommand("content", "List, read and remove blobs of the content store");
  content->require_subcommand(1);

  auto filters = std::make_shared<std::vector<std::string>>();
  auto* ls = addList(content, env, "List the namespace's blobs", "Print only the digests",
                     {"DIGEST", "SIZE", "AGE", "LABELS"}, [filters](Env& env, Listing& out) -> Result<void> {
                       auto c = HB_TRY(env.Client());
                       auto cs = HB_TRY(c->ContentStore());
                       // The blobs are gathered first and put out after Walk has succeeded, so a
                       // walk that fails prints nothing, not even names with -q.
                       std::vector<content::Info> all;
                       HB_CHECK(cs->Walk(
                           env.Ctx(),
                           [&](const content::Info& i) -> Result<void> {
                             all.push_back(i);
                             return Ok();
                           },
                           *filters));
                       for (const auto& i : all) {
                         // Copied into an ordered map, the type labelText takes; the keys then
                         // come out sorted.
                         std::map<std::string, std::string> labels(i.Labels.begin(), i.Labels.end());
                         out.Add(
                             i.Digest.String(),
                             [&] {
                               return std::vector<std::string>{i.Digest.String(), HumanSize(i.Size),
                                                               HumanAgo(i.CreatedAt), labelText(labels)};
                             },
                             [&](JsonObject& o) {
                               o.Set("Digest", i.Digest.String())
                                   .Set("Size", i.Size)
                                   .Set("CreatedAt", i.CreatedAt)
                                   .Set("UpdatedAt", i.UpdatedAt)
                                   .Set("Labels", labels);
                             });
                       }
                       return Ok();
                     });
  // Added after the fill function was made, which works because both share the vector: the parser
  // fills it, and the function reads it when the action runs.
  ls->add_option("--filter", *filters, "Only blobs matching this filter; repeatable: any of them");

  auto gd = std::make_shared<std::string>();
  auto* get = content->add_subcommand("get", "Write a blob to standard output");
  get->add_option("DIGEST", *gd, "The blob")->required();
  get->callback([&env, gd] {
    env.SetAction([gd](Env& env) -> Result<int> {
      auto dg = HB_TRY(parseDigest(*gd));
      auto c = HB_TRY(env.Client());
      auto cs = HB_TRY(c->ContentStore());
      // Asked first for the size, which goes into the descriptor for ReaderAt and sets where the
      // loop below ends.
      auto info = HB_TRY(cs->Info(env.Ctx(), dg));
      oci::Descriptor d;
      d.Digest = dg;
      d.Size = info.Size;
      auto ra = HB_TRY(cs->ReaderAt(env.Ctx(), d));
      // One buffer of 1 MiB is used for the whole blob, so memory does not grow with the blob's
      // size.
      std::string buf(1 << 20, '\0');
      // A blob of 2621440 bytes takes reads of 1048576, 1048576 and 524288 when each read is full;
      // shorter reads just take more rounds, as off moves by what was really read. An empty blob
      // skips the loop, writes nothing and gives 0.
      for (int64_t off = 0; off < info.Size;) {
        size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), info.Size - off));
        auto r = ra->ReadAt(std::span<char>(buf.data(), want), off);
        // Fails at once only when no bytes came. Bytes that come along with an error are written
        // first, and the error is looked at after them.
        if (r.n == 0 && r.err) return Fail(r.err);
        // write may take less than it is given, as with a pipe, so the rest is offered again from
        // done onwards. EINTR means a signal came before anything was written, and the same piece
        // is tried again.
        for (size_t done = 0; done < r.n;) {
          ssize_t w = ::write(STDOUT_FILENO, buf.data() + done, r.n - done);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return Fail(faultset::Wrap(Error::Errno(errno), "write the blob"));
          done += static_cast<size_t>(w);
        }
        off += static_cast<int64_t>(r.n);
        // A reader may report the end together with the last bytes. Once off has reached the size
        // the blob is complete and such an error means nothing; before that, the output is cut
        // short and the command must fail.
        if (r.err && off < info.Size) return Fail(r.err);
      }
      return 0;
    });
  });

  addRemove(content, env, "Remove blobs from the namespace", "DIGEST", "The blobs",
            [](Env& env, const std::string& s) -> Result<void> {
              // Parsed for each name, so one malformed digest fails alone and the other blobs are
              // still removed.
              auto dg = HB_TRY(parseDigest(s));
              auto c = HB_TRY(env.Client());
              return HB_TRY(c->ContentStore())->Delete(env.Ctx(), dg);
            });
}

// ---- snapshots ----

// The snapshotter of that name (empty: the namespace's default).
Result<std::shared_ptr<snapshots::Snapshotter>> snapshotterNamed(Env& env, const std::string& name) {
  auto c = HB_TRY(env.Client());
  auto sn = HB_TRY(c->SnapshotService(name));
  // A null snapshotter without an error becomes a not-found error here, so callers can use the
  // pointer they get without testing it.
  if (!sn) return Fail(Error::New("snapshotter " + gofmt::QuoteCut(name) + " not found", faultset::Kind::kNotFound));
  return sn;
}

void addSnapshots(CLI::App& app, Env& env) {
  // The option belongs to the parent command, and ls, usage and rm all capture this one string.
  // They read it when their action runs, after the parser has set it.
  auto snapshotter = std::make_shared<std::string>();
  auto* snaps = app.add_subcommand("snapshots", "List, measure and remove snapshots");
  snaps->alias("snapshot");
  snaps->add_option("--snapshotter", *snapshotter, "The snapshotter; default: the namespace's (overlayfs)");
  snaps->require_subcommand(1);

  addList(snaps, env, "List snapshots", "Print only the keys", {"KEY", "PARENT", "KIND", "CREATED"},
          [snapshotter](Env& env, Listing& out) -> Result<void> {
            auto sn = HB_TRY(snapshotterNamed(env, *snapshotter));
            // Gathered before anything is printed, as with blobs: a failing walk leaves no partial
            // list.
            std::vector<snapshots::Info> all;
            HB_CHECK(sn->Walk(env.Ctx(), [&](const Context&, const snapshots::Info& i) -> Result<void> {
              all.push_back(i);
              return Ok();
            }));
            for (const auto& i : all) {
              // Made once outside the two functions below, as the cells and the JSON object both
              // use it.
              std::string kind(snapshots::String(i.Kind));
              out.Add(i.Name, [&] { return std::vector<std::string>{i.Name, i.Parent, kind, HumanAgo(i.Created)}; },
                      [&](JsonObject& o) {
                        o.Set("Key", i.Name)
                            .Set("Parent", i.Parent)
                            .Set("Kind", kind)
                            .Set("Created", i.Created)
                            .Set("Updated", i.Updated)
                            .Set("Labels", i.Labels);
                      });
            }
            return Ok();
          });

  auto ukeys = std::make_shared<std::vector<std::string>>();
  auto* usage = snaps->add_subcommand("usage", "Show the disk usage of snapshots (all when none is named)");
  usage->add_option("KEY", *ukeys, "The snapshots");
  usage->callback([&env, ukeys, snapshotter] {
    env.SetAction([ukeys, snapshotter](Env& env) -> Result<int> {
      auto sn = HB_TRY(snapshotterNamed(env, *snapshotter));
      // A copy, so that the keys added by the walk do not end up in the storage of the KEY option.
      std::vector<std::string> keys = *ukeys;
      if (keys.empty()) {
        HB_CHECK(sn->Walk(env.Ctx(), [&](const Context&, const snapshots::Info& i) -> Result<void> {
          keys.push_back(i.Name);
          return Ok();
        }));
      }
      Table t({"KEY", "SIZE", "INODES"});
      for (const auto& k : keys) {
        // The first failing key ends the command, and since the table is printed after the loop,
        // nothing is shown for the others either. rm below goes on after a failure.
        auto u = HB_TRY(sn->Usage(env.Ctx(), k));
        t.Add({k, HumanSize(u.Size), std::to_string(u.Inodes)});
      }
      t.Print(std::cout);
      return 0;
    });
  });

  auto rkeys = std::make_shared<std::vector<std::string>>();
  auto* rm = snaps->add_subcommand("rm", "Remove snapshots");
  rm->alias("remove");
  rm->add_option("KEY", *rkeys, "The snapshots")->required();
  rm->callback([&env, rkeys, snapshotter] {
    env.SetAction([rkeys, snapshotter](Env& env) -> Result<int> {
      // Looked up once for all keys, so an unknown snapshotter is one error and not one for each
      // key. The keys are then removed in the order typed, with errors handled by forEach.
      auto sn = HB_TRY(snapshotterNamed(env, *snapshotter));
      return forEach(*rkeys, [&](const std::string& k) { return sn->Remove(env.Ctx(), k); });
    });
  });
}

// ---- info, version ----

void addInfo(CLI::App& app, Env& env) {
  auto fmt = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand("info", "Show the daemon: version, directories, plug-ins and snapshotters");
  cmd->add_option("--format", *fmt, "Output format: text (default) or json");
  cmd->callback([&env, fmt] {
    env.SetAction([fmt](Env& env) -> Result<int> {
      if (!fmt->empty() && *fmt != "json" && *fmt != "text") {
        return Fail(invalidArg("unknown --format " + gofmt::QuoteCut(*fmt) + ": want \"json\" or \"text\""));
      }
      auto c = HB_TRY(env.Client());
      // The requests for the version, the server and the plug-ins all come before the first
      // output, so if one of them fails no half report is printed.
      auto v = HB_TRY(c->Version(env.Ctx()));
      auto is = HB_TRY(c->IntrospectionService());
      auto server = HB_TRY(is->Server(env.Ctx()));
      auto plugins = HB_TRY(is->Plugins(env.Ctx(), {}));
      // The daemon's root holds one directory per plug-in; the content
      // store's is "<root>/io.hullbay.content.v1.content".
      std::string root;
      std::vector<std::string> snapshotters;
      std::vector<JsonObject> prows;
      Table t({"TYPE", "ID", "STATUS"});
      for (const auto& p : plugins.plugins()) {
        // An init_err that is present but has code 0 counts as no error.
        bool ok = !p.has_init_err() || p.init_err().code() == 0;
        std::string status = ok ? "ok" : "error: " + p.init_err().message();
        if (p.type() == "io.hullbay.content.v1" && p.exports().contains("root")) {
          root = p.exports().at("root");
          // Cuts the last path element: "/data/io.hullbay.content.v1.content" gives "/data". When
          // no content plug-in exports a root, the string stays empty, which the text shows as "-"
          // and the JSON as an empty string.
          if (auto slash = root.rfind('/'); slash != std::string::npos) root.resize(slash);
        }
        // A snapshotter that failed to start is left out of this list, but keeps its row with the
        // error in the plug-in table.
        if (p.type() == "io.hullbay.snapshotter.v1" && ok) snapshotters.push_back(p.id());
        t.Add({p.type(), p.id(), status});
        // Copied into an ordered map because protobuf leaves the order of its maps undefined; the
        // JSON would otherwise differ from run to run.
        std::map<std::string, std::string> exports(p.exports().begin(), p.exports().end());
        prows.emplace_back().Set("Type", p.type()).Set("ID", p.id()).Set("Status", status).Set("Exports", exports);
      }
      // When the name cannot be resolved, the client's built-in default is shown rather than
      // failing the whole command.
      std::string def = c->ResolveSnapshotterName(env.Ctx(), "").value_or(client::kDefaultSnapshotter);
      if (*fmt == "json") {
        JsonObject o;
        o.Set("Version", v.Version).Set("Revision", v.Revision).Set("UUID", server.uuid());
        o.Set("Pid", static_cast<int64_t>(server.pid())).Set("Root", root);
        o.Set("Snapshotters", snapshotters).Set("DefaultSnapshotter", def);
        std::vector<JsonObject> one{o};
        std::string arr;
        // The array is joined by hand from the dumped objects and set raw, as it is JSON already.
        // With no plug-ins it comes out as "[]".
        for (const auto& r : prows) arr += (arr.empty() ? "" : ",") + r.Dump();
        o.SetRaw("Plugins", "[" + arr + "]");
        HB_CHECK(PrintJSON(std::cout, o.Dump()));
        return 0;
      }
      std::string snaps;
      for (const auto& s : snapshotters) snaps += (snaps.empty() ? "" : ", ") + s;
      std::cout << "Version:      " << v.Version << "\n"
                << "Revision:     " << v.Revision << "\n"
                << "UUID:         " << server.uuid() << "\n"
                << "Pid:          " << server.pid() << "\n"
                << "Root:         " << (root.empty() ? "-" : root) << "\n"
                << "Snapshotters: " << snaps << " (default " << def << ")\n"
                << "Plug-ins:\n";
      t.Print(std::cout);
      return 0;
    });
  });
}

void addVersion(CLI::App& app, Env& env) {
  auto fmt = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand("version", "Show the versions of hullbayctl and of the daemon");
  cmd->add_option("--format", *fmt, "Output format: text (default) or json");
  cmd->callback([&env, fmt] {
    env.SetAction([fmt](Env& env) -> Result<int> {
      if (!fmt->empty() && *fmt != "json" && *fmt != "text") {
        return Fail(invalidArg("unknown --format " + gofmt::QuoteCut(*fmt) + ": want \"json\" or \"text\""));
      }
      // With JSON both halves belong to one object, so nothing is printed until the daemon has
      // answered. As text the client's half comes first and is flushed, so it is seen even when
      // the daemon is slow or the calls below fail.
      if (*fmt != "json") {
        // The client's part does not wait for the daemon.
        std::cout << "Client:\n  Version:   " << version::kVersion << "\n  Revision:  " << version::kRevision
                  << "\n" << std::flush;
      }
      auto c = HB_TRY(env.Client());
      auto v = HB_TRY(c->Version(env.Ctx()));
      if (*fmt == "json") {
        JsonObject client, server;
        client.Set("Version", version::kVersion).Set("Revision", version::kRevision);
        server.Set("Version", v.Version).Set("Revision", v.Revision);
        HB_CHECK(PrintJSON(std::cout, JsonObject().SetObject("Client", client).SetObject("Server", server).Dump()));
        return 0;
      }
      std::cout << "Server:\n  Version:   " << v.Version << "\n  Revision:  " << v.Revision << "\n";
      return 0;
    });
  });
}

void addCompletion(CLI::App& app, Env& env) {
  auto shell = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand("completion", "Print a shell completion script: eval \"$(hullbayctl completion bash)\"");
  cmd->add_option("SHELL", *shell, "The shell (bash)")->required();
  // A pointer, since a CLI::App cannot be copied into the lambda. The script is made from the tree
  // when the action runs, so commands added after this one are in it too; app must still exist
  // then.
  CLI::App* root = &app;
  cmd->callback([&env, shell, root] {
    // The Env goes unnamed because the script comes from the command tree alone: completion works
    // with no daemon running.
    env.SetAction([shell, root](Env&) -> Result<int> {
      if (*shell != "bash") return Fail(invalidArg("no completion for " + gofmt::QuoteCut(*shell) + ": only bash"));
      std::cout << BashCompletion(*root);
      return 0;
    });
  });
}

}  // namespace system_cmd

// Only builds the tree; nothing is asked of the daemon here. The callbacks keep a reference to
// env, so env must outlive the parsing of app. The order of the calls is the order in which the
// help lists the commands.
void AddSystemCommands(CLI::App& app, Env& env) {
  using namespace system_cmd;
  addEvents(app, env);
  addNamespaces(app, env);
  addLeases(app, env);
  addContent(app, env);
  addSnapshots(app, env);
  addInfo(app, env);
  addVersion(app, env);
  addCompletion(app, env);
}

}  // namespace hullbay::hullbayctl
