// The `hullbay` command line: the daemon action and the `config`, `publish`
// and `oci-hook` subcommands.
//
// Run parses the arguments and runs the chosen action; it returns the
// process exit status. Errors are printed as "hullbay: <text>" on standard
// error with status 1; the parser's own errors keep the parser's status.
//
// Thread-safety: call once, from main, before any other thread starts.
#pragma once

#include <map>
#include <string>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::command {

// The build's configuration directory; the default file is "config.toml" in
// it and the default imports "conf.d/*.toml".
inline constexpr const char* kConfigDir = "/etc/hullbay";

// Blocks every signal that the daemon takes through its signal loop; call
// first thing in main, before any thread exists.
void BlockSignals();

int Run(int argc, char** argv);

// The pieces, for tests.
Result<void> SdNotify(const Context& ctx, const std::string& state);
// Captures the stacks of every thread; with a file, also writes them to
// "hullbay.<pid>.stacks.log" under TMPDIR (or /tmp).
void DumpStacks(bool write_to_file);
// Renders one oci-hook template.
struct HookState {
  std::string id;
  std::string status;
  int64_t pid = 0;
  std::string bundle;
  std::string rootfs;
  std::map<std::string, std::string> annotations;
};
Result<std::string> RenderHookTemplate(const std::string& text, const HookState& s);

}  // namespace hullbay::command
