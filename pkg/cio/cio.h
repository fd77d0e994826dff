// cio: where a task's standard streams go, in the form a task is created
// with: a terminal flag and three texts for stdin, stdout and stderr, each a
// FIFO path or a URI the shim interprets ("file:///var/log/c.log",
// "binary:///usr/bin/logger?tag=web").
//
// A client keeps an IO object for each task or process it started or
// attached to; Creator makes one for a new process, Attach for the FIFOs of
// a running one. NullIO carries no streams; LogURI and TerminalLogURI send
// both output streams to one log URI.
//
//   auto io = HB_TRY(cio::LogURI(*cio::ParseURI("file:///var/log/web.log"))("web"));
//   req.set_stdout(io->Config().Stdout);
//
// Thread-safety: Config values are plain; IO objects may be used from any
// thread (Close once).
#pragma once

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faultset/error.h"
#include "pkg/sync/wait_group.h"

namespace hullbay::cio {

struct Config {
  // The process runs with a terminal (console).
  bool Terminal = false;
  // Path or URI of each stream; empty for none.
  std::string Stdin;
  std::string Stdout;
  std::string Stderr;
  bool operator==(const Config&) const = default;
};

// The IO of a task or process, as its client holds it.
class IO {
 public:
  virtual ~IO() = default;
  // Stops IO still being set up.
  virtual void Cancel() = 0;
  // Releases what the IO holds (opened FIFOs and the like).
  virtual Result<void> Close() = 0;
  virtual cio::Config Config() const = 0;
  // Waits until copying has ended.
  virtual void Wait() = 0;
};

// Makes the IO of a new task or process, given its ID.
using Creator = std::function<Result<std::shared_ptr<IO>>(const std::string& id)>;

// A set of FIFO paths and how to remove them.
struct FIFOSet : Config {
  FIFOSet() = default;
  FIFOSet(cio::Config c, std::function<Result<void>()> close) : Config(std::move(c)), close(std::move(close)) {}
  // Optional clean-up; Close runs it.
  std::function<Result<void>()> close;
  // The clean-up's result; no clean-up gives success.
  Result<void> Close() const;
};

// Attaches to the FIFOs of a running process.
using Attach = std::function<Result<std::shared_ptr<IO>>(std::shared_ptr<FIFOSet>)>;

// The general IO object: a configuration, the background copiers (counted
// in a wait group), what to close and how to cancel.
class BasicIO final : public IO {
 public:
  using Closer = std::function<Result<void>()>;
  // Without a wait group Wait returns at once; a null cancel does nothing.
  BasicIO(cio::Config config, std::optional<sync::WaitGroup> wg, std::vector<Closer> closers,
          std::function<void()> cancel);
  void Cancel() override;
  // Closes every closer in order, each even when an earlier one failed;
  // the failures joined in order (one failure is returned alone).
  Result<void> Close() override;
  cio::Config Config() const override { return config_; }
  void Wait() override;

 private:
  const cio::Config config_;  // constant after construction
  std::optional<sync::WaitGroup> wg_;
  const std::vector<Closer> closers_;
  const std::function<void()> cancel_;
};

// An IO with no streams; the ID is not used. Never fails.
Result<std::shared_ptr<IO>> NullIO(const std::string& id);

// A parsed URI: scheme (lower case), authority, unescaped path and the
// query, both as written and as keys with their values in written order.
struct URI {
  std::string scheme;
  std::string host;
  std::string path;
  std::vector<std::pair<std::string, std::vector<std::string>>> query;
  // The query as written, without "?".
  std::string raw_query;
  // "scheme:path" without "//": the authority is left out when composed.
  bool omit_host = false;

  // The URI composed again from its parts: "scheme:", "//host" (unless
  // omitted), the path with the characters a path may not hold escaped,
  // and "?query" as written.
  std::string String() const;
};

// Parses like a URL parser of the usual kind: "scheme:" only when the text
// starts with one; "//authority" after it; "?query". A plain path has no
// scheme. An authority whose bracketed IPv6 host is not closed, or whose
// port is not decimal digits, is refused with the invalid-argument kind.
Result<URI> ParseURI(std::string_view text);

// An IO creator whose IO sends stdout and stderr to the URI and has no
// stdin; its Cancel, Wait and Close do nothing. Never fails.
Creator LogURI(const URI& uri);
// The same with a terminal.
Creator TerminalLogURI(const URI& uri);

}  // namespace hullbay::cio
