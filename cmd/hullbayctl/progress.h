// ProgressDisplay: what a person sees while a pull, push, import or export
// runs, fed by the transfer service's progress events.
//
//   ProgressDisplay d({.terminal = env.StderrIsTerminal(), .unpack = true});
//   ProgressTicker ticker(d);                       // redraws on a terminal
//   c->Transfer(ctx, &src, &dst, {transfer::WithProgress(d.Func())});
//   d.Finish("pulled", ref, digest);
//
// One line per blob, in the order the blobs were first announced: the
// short digest, the state ("waiting", "downloading", "unpacking", "done";
// "uploading" in a push), a bar, bytes of total and the rate. On a
// terminal the lines are redrawn in place, at most ten times a second (on
// Tick, which the ticker calls every 100 ms); on a pipe nothing is redrawn
// and no escape code is written: one plain line is printed per blob when it
// is done. Finish marks every blob done and prints the closing line: the
// reference, the digest, the size and the time the transfer took.
//
// Thread-safety: Update, Tick, Finish and Abort may be called from any
// thread; the display serialises them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/transfer/transfer.h"

namespace hullbay::hullbayctl {

struct ProgressOptions {
  // Redraw in place with escape codes (a terminal), or print plain lines.
  bool terminal = false;
  // The pull unpacks: a layer is "unpacking" from its download's end until
  // it is extracted.
  bool unpack = false;
  // Columns of the terminal; lines are cut to fit so that redrawing stays
  // in place. 0: 80.
  int width = 0;
  // Where the text goes; empty: standard error.
  std::function<void(std::string_view)> write;
  // The clock; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class ProgressDisplay {
 public:
  explicit ProgressDisplay(ProgressOptions o);
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Takes one event of the transfer. Events that name no blob (the
  // transfer's own, such as "Pulling from ...") only note the root digest.
  void Update(const transfer::Progress& p);
  // Update as a transfer's progress function; the display must outlive it.
  transfer::ProgressFunc Func();
  // Notes byte progress of a stream that is no blob of the image (an
  // archive read by an import, written by an export): shown as one more
  // line named `name` in the state `state`; total 0 when unknown.
  void Stream(const std::string& name, const std::string& state, int64_t done, int64_t total);

  // Terminal: redraws when something changed and 100 ms have passed since
  // the last drawing. Pipe: nothing.
  void Tick();
  // The transfer succeeded: every blob is done (a pipe gets the lines not
  // yet printed), the last drawing, then "<verb> <ref> <digest> <size> in
  // <time>"; an empty digest is left out, and so is a size of 0.
  void Finish(const std::string& verb, const std::string& ref, const std::string& digest = "");
  // The transfer failed or was cancelled: the last drawing on a terminal,
  // nothing more.
  void Abort();

  // The digest of the transfer's root as the events gave it, or empty.
  std::string RootDigest() const;
  // The sum of the sizes of every blob seen.
  int64_t TotalSize() const;

 private:
  enum class State { kWaiting, kTransferring, kUnpacking, kDone };
  struct Blob {
    std::string id;     // short digest or name
    std::string media_type;
    State state = State::kWaiting;
    std::string label;  // the transferring state's word
    int64_t done = 0;
    int64_t total = 0;
    // Where the rate is measured from: the first byte count seen and when.
    int64_t rate_base = -1;
    std::chrono::steady_clock::time_point rate_since{};
    std::chrono::steady_clock::time_point last{};
    bool printed = false;  // pipe: its line is out
  };

  std::chrono::steady_clock::time_point now() const;
  Blob& blob(const std::string& key, const std::string& id);
  void transferred(Blob& b, const std::string& label, int64_t done, int64_t total);
  void completed(Blob& b);
  void setDone(Blob& b);
  std::string line(const Blob& b) const;
  void draw();
  void emit(std::string_view s);

  const ProgressOptions opts_;  // constant after construction
  const std::chrono::steady_clock::time_point start_;

  mutable std::mutex mu_;
  std::map<std::string, size_t> index_;  // guarded by mu_: key to blobs_ position
  std::vector<Blob> blobs_;              // guarded by mu_
  std::string root_digest_;              // guarded by mu_
  bool dirty_ = false;                   // guarded by mu_
  bool finished_ = false;                // guarded by mu_
  size_t drawn_lines_ = 0;               // guarded by mu_
  std::chrono::steady_clock::time_point last_draw_{};  // guarded by mu_
};

// Calls Tick every 100 ms on a thread of its own while it lives.
class ProgressTicker {
 public:
  explicit ProgressTicker(ProgressDisplay& d);
  ~ProgressTicker();

 private:
  std::jthread thread_;
};

// The columns of the terminal on `fd`, or 0.
int TerminalWidth(int fd);

}  // namespace hullbay::hullbayctl
