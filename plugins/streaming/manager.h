// The stream manager (plug-in "io.hullbay.streaming.v1.manager"): keeps the
// streams that clients opened through the streaming service, by namespace
// and identifier, and takes part in garbage collection as resource type 9.
//
// A stream registered under a lease is held by that lease and collected
// with it; one registered without a lease is a root until it is closed or
// its call ends. What Get hands out is the managed stream: closing it
// deregisters it first, then closes the stream behind it.
//
// A collection holds the manager's write lock from StartCollection until
// Cancel or Finish (Register, Get and Close wait meanwhile); Finish runs on
// another thread than StartCollection, hence a lock that may be released on
// another thread.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>

#include "core/metadata/gc.h"
#include "core/streaming/streaming.h"
#include "plugin/plugin.h"

namespace hullbay::streamingplugin {

inline constexpr char kPluginID[] = "manager";
// The word after "hullbay.io/gc.ref." in labels that refer to streams.
inline constexpr char kReferenceLabel[] = "stream";

class Manager : public streaming::StreamManager, public metadata::Collector, public plugin::Instance {};

std::shared_ptr<Manager> NewManager();

}  // namespace hullbay::streamingplugin
