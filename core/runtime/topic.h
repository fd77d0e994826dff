// The topic under which the shim publishes each task event.
#pragma once

#include <string>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace hullbay::runtime {

// "/tasks/create" for TaskCreate and so on; any other message gives
// "/tasks/?" after a warning.
std::string GetTopic(const google::protobuf::Message& event);

}  // namespace hullbay::runtime
