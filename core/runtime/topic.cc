/*
 * Maps a task event to its topic by the full protobuf name of its message type, found at run time
 * through the descriptor.
 */
#include "core/runtime/topic.h"

#include <google/protobuf/message.h>

#include <string_view>
#include <unordered_map>

#include "log/log.h"

namespace hullbay::runtime {

std::string GetTopic(const google::protobuf::Message& event) {
  // Allocated once and never freed, so events can still be looked up while static objects are
  // being destroyed. The keys and values view string literals.
  static const auto* topics = new std::unordered_map<std::string_view, std::string_view>{
      {"hullbay.events.TaskCreate", "/tasks/create"},
      {"hullbay.events.TaskStart", "/tasks/start"},
      {"hullbay.events.TaskOOM", "/tasks/oom"},
      {"hullbay.events.TaskExit", "/tasks/exit"},
      {"hullbay.events.TaskDelete", "/tasks/delete"},
      {"hullbay.events.TaskExecAdded", "/tasks/exec-added"},
      {"hullbay.events.TaskExecStarted", "/tasks/exec-started"},
      {"hullbay.events.TaskPaused", "/tasks/paused"},
      {"hullbay.events.TaskResumed", "/tasks/resumed"},
      {"hullbay.events.TaskCheckpointed", "/tasks/checkpointed"},
  };
  const std::string& name = event.GetDescriptor()->full_name();
  if (auto it = topics->find(name); it != topics->end()) return std::string(it->second);
  // The doubled braces print literally, putting the event's fields in braces after its type name.
  log::L().Warnf("no topic for type &{}{{{}}}", name, event.ShortDebugString());
  return "/tasks/?";
}

}  // namespace hullbay::runtime
