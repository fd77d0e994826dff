/*
 * Parses the command line and runs one action: a config subcommand, publish, oci-hook or, with
 * none of these, the daemon. The arguments go through three stages: a scan that cuts off what
 * belongs to a hook program, the parser, and a check of the words the parser did not know. Only
 * then is an action called with the filled options, and its error becomes a message and status 1.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "cmd/hullbay/command/command.h"
#include "cmd/hullbay/command/internal.h"
#include "version/version.h"

namespace hullbay::command {

int Run(int argc, char** argv) {
  Options o;
  o.config_path = std::string(kConfigDir) + "/config.toml";
  CLI::App app(
      "hullbay: a container runtime daemon\n\n"
      "hullbay without the config, publish, oci-hook or help commands starts the daemon in the foreground.\n"
      "When no TOML configuration file is given, or none is found at the default place, the default\n"
      "configuration is used; `hullbay config default` prints it.",
      "hullbay");
  // Lets options of the root be given after a subcommand too, as in `hullbay config dump -c file`.
  app.fallthrough();
  // Unknown words are kept instead of making the parser fail, so the checks after the parse can
  // choose message and status.
  app.allow_extras();
  app.set_help_flag("-h,--help", "Show help");
  auto* cfg_opt = app.add_option("-c,--config", o.config_path, "Path to the configuration file")
                     ->capture_default_str();  // the help names the default file
  app.add_option("-l,--log-level", o.log_level,
                 "Set the logging level [trace, debug, info, warn, error, fatal, panic]");
  app.add_option("-a,--address", o.address, "Address for hullbay's GRPC server");
  app.add_option("--root", o.root, "hullbay root directory");
  app.add_option("--state", o.state, "hullbay state directory");
  app.set_version_flag("-v,--version",
                       fmt::format("hullbay {} {} {}", version::kPackage, version::kVersion, version::kRevision),
                       "Print the version");

  auto* config = app.add_subcommand("config", "Information on the hullbay config");
  config->allow_extras(false);
  auto* config_default = config->add_subcommand("default", "See the output of the default config");
  auto* config_dump =
      config->add_subcommand("dump", "See the output of the final main config with imported in subconfig files");
  auto* config_migrate = config->add_subcommand(
      "migrate", "Migrate the current configuration file to the latest version (does not migrate subconfig files)");

  auto* publish = app.add_subcommand("publish", "Binary to publish events to hullbay");
  publish->add_option("--namespace", o.ns, "Namespace to publish to");
  publish->add_option("--topic", o.topic, "Topic of the event");

  auto* hook = app.add_subcommand("oci-hook", "Provides a base for OCI runtime hooks to allow arguments to be injected.");

  // Everything after `oci-hook` belongs to the hook program, flags included;
  // the parser only sees the root flags in front of it.
  std::vector<std::string> hook_args;
  bool is_hook = false;
  // With `hullbay -c f oci-hook -- prog --x`, the scan skips "-c" and its value, finds the
  // subcommand at index 3, keeps "prog --x" for the hook and lowers argc to 4, so the parser never
  // sees "--x".
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-c" || a == "--config" || a == "-l" || a == "--log-level" || a == "-a" || a == "--address" ||
        a == "--root" || a == "--state") {
      // The value is a word of its own here and must not be taken for the subcommand. The form
      // "--config=f" is one word and falls to the next test.
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    if (a == "oci-hook") {
      is_hook = true;
      hook_args.assign(argv + i + 1, argv + argc);
      if (!hook_args.empty() && hook_args.front() == "--") hook_args.erase(hook_args.begin());
      argc = i + 1;
    }
    // The first plain word decides: a later "oci-hook" is just an argument of another command.
    break;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive as a ParseError; exit prints their text and returns 0
    // for them.
    return app.exit(e);
  }
  // The path has a default, so only the option's count tells whether the user gave one.
  o.config_given = cfg_opt->count() > 0;

  // The parser keeps what it does not know; nothing of it may pass
  // silently. An unknown flag is an error wherever it stands; a word that is
  // not a subcommand of the root or of `config` has no help topic (status 3,
  // as for the root); any other stray word is an error.
  for (const std::string& extra : app.remaining(true)) {
    // A lone "-" counts as a word, not as a flag.
    if (extra.size() > 1 && extra[0] == '-') {
      std::fprintf(stderr, "hullbay: flag provided but not defined: %s\nRun with --help for more information.\n",
                   extra.c_str());
      return 1;
    }
  }
  // Thus `hullbay foo` ends with 3 but `hullbay publish foo` with 1.
  bool leaf = config_default->parsed() || config_dump->parsed() || config_migrate->parsed() || publish->parsed();
  if (auto extra = app.remaining(true); !extra.empty()) {
    if (!leaf) {
      std::fprintf(stderr, "No help topic for '%s'\n", extra[0].c_str());
      return 3;
    }
    std::fprintf(stderr, "hullbay: unexpected argument: %s\nRun with --help for more information.\n",
                 extra[0].c_str());
    return 1;
  }

  Result<void> r;
  // The nested commands are tested before `config`, which also counts as parsed when one of them
  // is given.
  if (config_default->parsed()) {
    r = ConfigDefault(o);
  } else if (config_dump->parsed() || config_migrate->parsed()) {
    r = ConfigDump(o);
  } else if (config->parsed()) {
    std::cout << config->help();
    return 0;
  } else if (publish->parsed()) {
    r = Publish(o);
  } else if (hook->parsed() || is_hook) {
    r = OCIHook(hook_args);
  } else {
    r = DaemonAction(o);
  }
  if (!r) {
    std::fprintf(stderr, "hullbay: %s\n", r.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace hullbay::command
