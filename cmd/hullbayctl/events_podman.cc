// Container and task events in podman's words.
#include "cmd/hullbayctl/events_podman.h"

#include "cmd/hullbayctl/container_names.h"
#include "cmd/hullbayctl/containers.h"

#include "events/container.pb.h"
#include "events/task.pb.h"
#include "client/client.h"
#include "client/handles.h"
#include "core/events/events.h"
#include "pkg/namespaces/namespaces.h"

namespace hullbay::hullbayctl {
namespace events_podman {

template <typename M>
bool unpack(const anykind::Any& a, M& m) {
  // The type URL must equal the message's bare full name, with no host prefix before it. On a
  // mismatch the && skips parsing; either failure returns false, and Convert then leaves id and
  // status empty and drops the event.
  return a.type_url == M::descriptor()->full_name() && m.ParseFromString(a.value);
}

}  // namespace events_podman

std::string PodmanTime(const Timestamp& t) {
  // RFC 3339 with trimmed nanoseconds, in UTC: "2026-12-29T23:10:00.5Z".
  std::string s = t.String();
  if (auto at = s.find('T'); at != std::string::npos) s[at] = ' ';
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  return s + " +0000 UTC";
}

std::string ContainerEvent::Line() const {
  std::string out = PodmanTime(time) + " container " + status + " " + id + " (image=" + image + ", name=" + name;
  // The map yields labels in key order, so equal events print equal lines. Values are not quoted
  // or escaped: a comma inside one looks like a separator.
  for (const auto& [k, v] : attributes) out += ", " + k + "=" + v;
  return out + ")";
}

JsonObject ContainerEvent::JSON() const {
  JsonObject o;
  // Time stays in RFC 3339 here, unlike the form Line prints.
  o.Set("ID", id).Set("Image", image).Set("Name", name).Set("Status", status).Set("Time", time.String());
  o.Set("Type", "container").Set("Attributes", attributes);
  return o;
}

// Returns a reference into containers_. Later insertions leave it valid, but erasing the entry
// ends it. A container that cannot be read is cached too, with its ID as name and no image or
// labels, until an update or remove event drops the entry.
const ContainerEventNamer::Known& ContainerEventNamer::known(const Context& ctx, const std::string& ns,
                                                             const std::string& id) {
  auto key = std::make_pair(ns, id);
  if (auto it = containers_.find(key); it != containers_.end()) return it->second;
  Known k{.name = id, .image = "", .labels = {}};
  Context nctx = namespaces::WithNamespace(ctx, ns);
  if (auto ctr = client_->LoadContainer(nctx, id)) {
    if (auto info = (*ctr)->Info(nctx)) {
      k.name = ContainerName(*info);
      k.image = info->Image;
      auto ikey = std::make_pair(ns, info->Image);
      auto il = image_labels_.find(ikey);
      // Containers of one image share a single read of its config. A failed read is kept as an
      // empty label set.
      if (il == image_labels_.end()) {
        std::map<std::string, std::string> labels;
        if (auto img = client_->GetImage(nctx, info->Image)) {
          if (auto spec = (*img)->Spec(nctx); spec && spec->Config) labels = spec->Config->Labels;
        }
        il = image_labels_.emplace(ikey, std::move(labels)).first;
      }
      k.labels = il->second;
      // Assigning after the image's labels are copied lets the container's value win. The filter
      // runs last so that it covers labels from both sources.
      for (const auto& [lk, lv] : info->Labels) k.labels[lk] = lv;
      std::erase_if(k.labels, [](const auto& kv) { return IsInternalLabel(kv.first); });
    }
  }
  return containers_[key] = std::move(k);
}

void ContainerEventNamer::Prime(const Context& ctx, const std::string& ns) {
  auto all = client_->Containers(namespaces::WithNamespace(ctx, ns));
  // A failed listing is not reported: containers are then read when their first event arrives.
  if (!all) return;
  for (const auto& c : *all) (void)known(ctx, ns, c->ID());
}

std::optional<ContainerEvent> ContainerEventNamer::Convert(const Context& ctx, const events::Envelope& e) {
  using namespace hullbay::events;
  if (!e.event) return std::nullopt;
  const anykind::Any& a = *e.event;
  std::string id, status;
  if (e.topic == "/containers/create") {
    ContainerCreate m;
    if (events_podman::unpack(a, m)) id = m.id(), status = "create";
  } else if (e.topic == "/containers/update") {
    ContainerUpdate m;
    if (events_podman::unpack(a, m)) id = m.id(), status = "update";
    // The record changed: read it again.
    containers_.erase({e.ns, id});
  } else if (e.topic == "/containers/delete") {
    ContainerDelete m;
    if (events_podman::unpack(a, m)) id = m.id(), status = "remove";
  } else if (e.topic == "/tasks/create") {
    TaskCreate m;
    if (events_podman::unpack(a, m)) id = m.container_id(), status = "init";
  } else if (e.topic == "/tasks/start") {
    TaskStart m;
    if (events_podman::unpack(a, m)) id = m.container_id(), status = "start";
  } else if (e.topic == "/tasks/exit") {
    TaskExit m;
    // An exit whose process ID is the container's own is the first process ending; another ID is
    // an exec's.
    if (events_podman::unpack(a, m)) id = m.container_id(), status = m.id() == m.container_id() ? "died" : "exec_died";
  } else if (e.topic == "/tasks/delete") {
    TaskDelete m;
    // Deleting an exec's process gives an empty status, so the check below drops the event.
    if (events_podman::unpack(a, m)) id = m.container_id(), status = m.id().empty() || m.id() == m.container_id() ? "cleanup" : "";
  } else if (e.topic == "/tasks/exec-started") {
    TaskExecStarted m;
    if (events_podman::unpack(a, m)) id = m.container_id(), status = "exec";
  } else if (e.topic == "/tasks/paused") {
    TaskPaused m;
    if (events_podman::unpack(a, m)) id = m.container_id(), status = "pause";
  } else if (e.topic == "/tasks/resumed") {
    TaskResumed m;
    if (events_podman::unpack(a, m)) id = m.container_id(), status = "unpause";
  } else if (e.topic == "/tasks/oom") {
    TaskOOM m;
    if (events_podman::unpack(a, m)) id = m.container_id(), status = "oom";
  } else if (e.topic == "/tasks/checkpointed") {
    TaskCheckpointed m;
    if (events_podman::unpack(a, m)) id = m.container_id(), status = "checkpoint";
  }
  if (id.empty() || status.empty()) return std::nullopt;
  const Known& k = known(ctx, e.ns, id);
  ContainerEvent out{.time = e.timestamp, .status = status, .id = id, .name = k.name, .image = k.image,
                     .attributes = k.labels};
  // Must follow the copy into `out`, since `k` refers to this entry. A later container with the
  // same ID is read afresh.
  if (status == "remove") containers_.erase({e.ns, id});
  return out;
}

}  // namespace hullbay::hullbayctl
