// Helpers beside the bootstrap messages that the daemon writes to a shim's
// standard input (BootstrapParams) and the shim answers with
// (BootstrapResult).
//
//   params.set_log_level(LogLevelFromString("debug"));
//   HB_CHECK(AddExtension(&params, runc_options));
//   bool found = HB_TRY(FindExtension(result, &mount_caps));
//
// Thread-safety: AddExtension needs the receiver to itself; FindExtension
// only reads it (and writes into the message passed in).
#pragma once

#include <string>
#include <string_view>

#include "faultset/error.h"
#include "runtime/bootstrap/v1/bootstrap.pb.h"

namespace hullbay::runtime::bootstrap::v1 {

// A level name ("info", "warn"/"warning", "debug", "error", "fatal",
// "panic", "trace"), else a decimal 32-bit number taken as is, else INFO.
LogLevel LogLevelFromString(std::string_view level);

// Appends m to the extensions. An Any is stored itself; any other message is
// packed under the default type URL prefix and its full name.
Result<void> AddExtension(BootstrapParams* p, const google::protobuf::Message& m);
Result<void> AddExtension(BootstrapResult* r, const google::protobuf::Message& m);

// Fills m from the first extension of m's type. A missing extension is no
// error (false); a matching one that does not decode fails with
// "failed to unmarshal extension %q: %w".
Result<bool> FindExtension(const BootstrapParams& p, google::protobuf::Message* m);
Result<bool> FindExtension(const BootstrapResult& r, google::protobuf::Message* m);

// The native JSON form (schema field names, zero values left out) in which
// the task runtime keeps a shim's result and parameters.
Result<std::string> MarshalJSON(const BootstrapResult& r);
Result<BootstrapResult> UnmarshalResultJSON(std::string_view data);
Result<std::string> MarshalJSON(const BootstrapParams& p);
Result<BootstrapParams> UnmarshalParamsJSON(std::string_view data);

}  // namespace hullbay::runtime::bootstrap::v1
