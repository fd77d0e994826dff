// The daemon's container and task events as podman prints its container
// events: what happened, to which container, of which image, with which
// labels.
//
//   2026-12-29 23:10:00.123456789 +0000 UTC container start ID (image=IMAGE, name=NAME, KEY=VALUE, ...)
//
// The statuses: create, remove, update (the record), init (the task is
// made), start, died (its first process exited), exec, exec_died, pause,
// unpause, oom, checkpoint, cleanup (the task is removed). The labels are
// the image's configuration's and the container's own (the container's
// win), less those hullbayctl and the daemon keep for themselves.
//
// Thread-safety: one per event stream, used on its thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cmd/hullbayctl/output.h"
#include "pkg/context/context.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::client {
class Client;
}
namespace hullbay::events {
struct Envelope;
}

namespace hullbay::hullbayctl {

struct ContainerEvent {
  Timestamp time;
  std::string status;
  std::string id, name, image;
  std::map<std::string, std::string> attributes;  // the labels

  // The line podman prints.
  std::string Line() const;
  // podman's JSON keys: ID, Image, Name, Status, Time, Type, Attributes.
  JsonObject JSON() const;
};

// "2026-12-29 23:10:00.123456789 +0000 UTC": a time as podman prints it.
std::string PodmanTime(const Timestamp& t);

class ContainerEventNamer {
 public:
  explicit ContainerEventNamer(std::shared_ptr<client::Client> c) : client_(std::move(c)) {}
  // The container event an envelope is, or none for the daemon's other
  // events. A container's name, image and labels are read when it is
  // first seen and kept, so that its remove event still names them.
  std::optional<ContainerEvent> Convert(const Context& ctx, const events::Envelope& e);
  // Reads the containers of namespace `ns` there now, so that the removal
  // of one made before the stream began names it too.
  void Prime(const Context& ctx, const std::string& ns);

 private:
  struct Known {
    std::string name, image;
    std::map<std::string, std::string> labels;
  };
  const Known& known(const Context& ctx, const std::string& ns, const std::string& id);

  std::shared_ptr<client::Client> client_;
  std::map<std::pair<std::string, std::string>, Known> containers_;  // (namespace, id)
  std::map<std::pair<std::string, std::string>, std::map<std::string, std::string>> image_labels_;
};

}  // namespace hullbay::hullbayctl
