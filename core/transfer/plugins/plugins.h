// The type registry of transfer objects: which object type understands the
// API message of a type URL.
//
//   transferplugins::Register(types::transfer::ImageStore(), [] { return std::make_unique<Store>(); });
//   auto obj = HB_TRY(transferplugins::ResolveType(any));   // a new, empty object
//
// The packages that define object types register them once, from their
// RegisterTypes functions (called by the daemon's transfer service before
// it serves). Registering a URL twice is a programming error and stops the
// program.
//
// Thread-safety: any number of resolutions run at once; registrations take
// the write lock.
#pragma once

#include <functional>
#include <memory>

#include "anykind/anykind.h"
#include "core/transfer/transfer.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace hullbay::transferplugins {

using Factory = std::function<std::unique_ptr<transfer::Object>()>;

// Adds the row for the message's type URL.
void Register(const google::protobuf::Message& api_message, Factory make);

// A new object of the type registered for the Any's URL; "%v not
// registered: %w" with the URL and the not-found kind otherwise.
Result<std::unique_ptr<transfer::Object>> ResolveType(const anykind::Any& a);

}  // namespace hullbay::transferplugins
