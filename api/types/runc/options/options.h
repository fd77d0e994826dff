// The runc shim's options in their "options.json" form: the native JSON
// form (schema field names as keys, zero fields left out), written into a
// bundle with mode 0600 and read back from there.
//
//   HB_CHECK(WriteOptionsFile(bundle, opts));      // <bundle>/options.json
//   Options opts = HB_TRY(ReadOptionsFile(bundle));
//
// Thread-safety: pure functions; concurrent writers of one bundle race.
#pragma once

#include <string>
#include <string_view>

#include "faultset/error.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay::runc::v1 {

inline constexpr std::string_view kOptionsFilename = "options.json";

// Needs no descriptor of the schema (see the .cc).
Result<std::string> MarshalOptionsJSON(const Options& opts);
Result<Options> UnmarshalOptionsJSON(std::string_view data);

// Writes <bundle>/options.json atomically (temporary file, sync, rename)
// with mode 0600.
Result<void> WriteOptionsFile(std::string_view bundle, const Options& opts);
// Reads <bundle>/options.json; a missing file fails with ENOENT.
Result<Options> ReadOptionsFile(std::string_view bundle);

}  // namespace hullbay::runc::v1
