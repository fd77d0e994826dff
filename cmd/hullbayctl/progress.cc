/*
 * Turns a transfer's progress events into one status line per blob and a closing summary. Events
 * reach Update through Func; it finds or adds the blob's entry by digest and moves it through
 * waiting, transferring, unpacking and done, while Stream feeds an archive's byte counts into the
 * same list. On a terminal these calls only mark the display dirty, and ProgressTicker's thread
 * redraws through Tick; on a pipe, setDone prints the line itself. The private helpers that touch
 * blobs expect mu_ to be held by their caller. Once Finish or Abort has set finished_, later calls
 * print nothing.
 */
#include "cmd/hullbayctl/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>

#include "cmd/hullbayctl/output.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::hullbayctl {
// File-local helpers (the directory may be compiled as one unit).
namespace progress_detail {

using Clock = std::chrono::steady_clock;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 20;
// Used both to cut digests and as the width that shorter names are padded to, which keeps the
// columns aligned.
constexpr size_t kShortDigest = 12;

bool isLayer(std::string_view mt) {
  return mt.find(".layer.") != std::string_view::npos || mt.find(".rootfs.") != std::string_view::npos;
}

// The events of one blob, as the transfer's progress tracker sends them.
enum class Kind { kNone, kWaiting, kExists, kTransfer, kComplete, kExtracting, kExtracted };

Kind kindOf(std::string_view ev) {
  if (ev == "waiting") return Kind::kWaiting;
  if (ev == "already exists") return Kind::kExists;
  if (ev == "downloading" || ev == "uploading") return Kind::kTransfer;
  if (ev == "complete") return Kind::kComplete;
  if (ev == "extracting") return Kind::kExtracting;
  if (ev == "extracted") return Kind::kExtracted;
  return Kind::kNone;
}

// Gives display text only: blobs are keyed by the full digest, so two that share these 12
// characters still get separate lines.
std::string shortID(const transfer::Progress& p) {
  if (p.Desc) {
    std::string enc(p.Desc->Digest.Encoded());
    if (!enc.empty()) return enc.substr(0, kShortDigest);
  }
  // A reference key without a descriptor: "layer-sha256:abc...".
  auto colon = p.Name.rfind(':');
  if (colon != std::string::npos) return p.Name.substr(colon + 1, kShortDigest);
  return p.Name;
}

std::string bar(int64_t done, int64_t total) {
  std::string b = "[";
  // Integer division rounds down: 501000 of 2000000 bytes gives 5 filled cells, then the arrow.
  // Capping done at total keeps the fill within 20, and an unknown total leaves the arrow in the
  // first cell.
  int fill = total > 0 ? static_cast<int>(std::min<int64_t>(done, total) * kBarWidth / total) : 0;
  for (int i = 0; i < kBarWidth; ++i) {
    if (i < fill) {
      b += '=';
    } else if (i == fill && fill < kBarWidth) {
      b += '>';
    } else {
      b += ' ';
    }
  }
  b += ']';
  return b;
}

}  // namespace progress_detail

using namespace progress_detail;

// opts_ is declared before start_ and so is initialised first; start_ reads opts_.now because o
// has been moved from by then.
ProgressDisplay::ProgressDisplay(ProgressOptions o) : opts_(std::move(o)), start_(opts_.now ? opts_.now() : Clock::now()) {
  // Lies far enough back that the first Tick passes the interval check.
  last_draw_ = start_ - std::chrono::hours(1);
}

Clock::time_point ProgressDisplay::now() const { return opts_.now ? opts_.now() : Clock::now(); }

transfer::ProgressFunc ProgressDisplay::Func() {
  return [this](const transfer::Progress& p) { Update(p); };
}

// Returns a reference into blobs_, which the next insertion may invalidate, so callers finish with
// it before asking for another blob. index_ holds positions instead of pointers for the same
// reason.
ProgressDisplay::Blob& ProgressDisplay::blob(const std::string& key, const std::string& id) {
  auto it = index_.find(key);
  if (it != index_.end()) return blobs_[it->second];
  index_.emplace(key, blobs_.size());
  Blob b;
  b.id = id;
  b.last = now();
  blobs_.push_back(std::move(b));
  return blobs_.back();
}

void ProgressDisplay::transferred(Blob& b, const std::string& label, int64_t done, int64_t total) {
  if (b.state == State::kDone) return;
  auto t = now();
  if (b.rate_base < 0) {
    // The rate counts from the first byte count seen: the blob may have
    // waited for a download slot before it.
    b.rate_base = done;
    b.rate_since = t;
  }
  b.state = State::kTransferring;
  b.label = label;
  b.done = done;
  // An event with total 0 keeps the size already learned from the descriptor.
  if (total > 0) b.total = total;
  b.last = t;
}

void ProgressDisplay::setDone(Blob& b) {
  b.state = State::kDone;
  // A stream of unknown length is as long as what went through it.
  if (b.total > 0) {
    b.done = b.total;
  } else {
    b.total = b.done;
  }
  // "extracted" can arrive more than once and lands here each time; printed keeps a pipe from
  // getting the line twice.
  if (!opts_.terminal && !b.printed) {
    b.printed = true;
    std::string l = b.id + "  done";
    if (b.total > 0) l += "  " + HumanSize(b.total);
    l += "\n";
    emit(l);
  }
}

// Ends the download, not always the blob: in an unpacking pull a layer stays open until
// "extracted", while a manifest is done here. Update must have stored media_type before this call.
void ProgressDisplay::completed(Blob& b) {
  if (b.state == State::kDone) return;
  if (opts_.unpack && isLayer(b.media_type)) {
    b.state = State::kUnpacking;
    if (b.total > 0) b.done = b.total;
    return;
  }
  setDone(b);
}

void ProgressDisplay::Update(const transfer::Progress& p) {
  std::lock_guard l(mu_);
  if (finished_) return;
  Kind k = kindOf(p.Event);
  if (k == Kind::kNone) {
    // The transfer's own events; the root is the descriptor of the first
    // that carries one ("fetching image content", "pushing content").
    if (root_digest_.empty() && p.Desc) root_digest_ = p.Desc->Digest.String();
    // "saved" replaces a root noted from an earlier event, while the line above keeps the first.
    if (p.Event == "saved" && p.Desc) root_digest_ = p.Desc->Digest.String();
    return;
  }
  std::string key = p.Desc ? p.Desc->Digest.String() : p.Name;
  if (key.empty()) return;
  Blob& b = blob(key, shortID(p));
  if (p.Desc) {
    if (b.media_type.empty()) b.media_type = p.Desc->MediaType;
    if (p.Desc->Size > 0) b.total = p.Desc->Size;
  }
  switch (k) {
    case Kind::kWaiting:
      if (p.Total > 0) b.total = p.Total;
      break;
    case Kind::kTransfer:
      transferred(b, p.Event, p.Progress, p.Total);
      break;
    case Kind::kExists:
      // Keeps a blob that "extracting" already moved to unpacking from being closed by completed
      // when the unpack option is off.
      if (b.state == State::kUnpacking) break;
      completed(b);
      break;
    case Kind::kComplete:
      completed(b);
      break;
    case Kind::kExtracting:
      if (b.state != State::kDone) {
        b.state = State::kUnpacking;
        if (b.total > 0) b.done = b.total;
      }
      break;
    case Kind::kExtracted:
      setDone(b);
      break;
    case Kind::kNone:
      break;
  }
  dirty_ = true;
}

void ProgressDisplay::Stream(const std::string& name, const std::string& state, int64_t done, int64_t total) {
  std::lock_guard l(mu_);
  if (finished_) return;
  // The prefix keeps a stream's key apart from the digest keys. The entry stays in the
  // transferring state until Finish closes it.
  Blob& b = blob("stream:" + name, name);
  transferred(b, state, done, total);
  dirty_ = true;
}

std::string ProgressDisplay::line(const Blob& b) const {
  std::string l = b.id;
  if (l.size() < kShortDigest) l.resize(kShortDigest, ' ');
  l += "  ";
  std::string state;
  switch (b.state) {
    case State::kWaiting:
      state = "waiting";
      break;
    case State::kTransferring:
      state = b.label;
      break;
    case State::kUnpacking:
      state = "unpacking";
      break;
    case State::kDone:
      state = "done";
      break;
  }
  // 11 is the length of "downloading", the longest of the usual state words.
  state.resize(std::max<size_t>(state.size(), 11), ' ');
  l += state;
  l += "  ";
  // A done blob is drawn as 1 of 1, so that even one of zero bytes shows a full bar.
  l += bar(b.state == State::kDone ? 1 : b.done, b.state == State::kDone ? 1 : b.total);
  l += "  ";
  l += HumanSize(b.done);
  if (b.total > 0) l += " / " + HumanSize(b.total);
  if (b.state == State::kTransferring) {
    // Measured up to the last event, not to now, so a redraw without new bytes leaves the rate
    // unchanged. The first event gives 0 seconds and thus no rate.
    auto secs = std::chrono::duration<double>(b.last - b.rate_since).count();
    if (secs > 0 && b.done > b.rate_base) {
      l += "  " + HumanSize(static_cast<int64_t>(static_cast<double>(b.done - b.rate_base) / secs)) + "/s";
    }
  }
  size_t width = opts_.width > 0 ? static_cast<size_t>(opts_.width) : 80;
  // One column is kept free: a line that fills the last one wraps on some
  // terminals, and the cursor arithmetic of the redraw would be off.
  if (width > 1 && l.size() > width - 1) l.resize(width - 1);
  return l;
}

void ProgressDisplay::draw() {
  std::string out;
  // Skipped on the first drawing, since terminals take a cursor move of 0 lines as 1. Blobs are
  // never removed, so the new block covers the old one.
  if (drawn_lines_ > 0) out += "\x1b[" + std::to_string(drawn_lines_) + "A";
  for (const auto& b : blobs_) {
    out += "\r";
    out += line(b);
    out += "\x1b[K\n";
  }
  drawn_lines_ = blobs_.size();
  dirty_ = false;
  last_draw_ = now();
  emit(out);
}

void ProgressDisplay::Tick() {
  std::lock_guard l(mu_);
  if (!opts_.terminal || finished_ || !dirty_) return;
  if (now() - last_draw_ < kRedrawInterval) return;
  draw();
}

void ProgressDisplay::Finish(const std::string& verb, const std::string& ref, const std::string& digest) {
  std::lock_guard l(mu_);
  if (finished_) return;
  // Must come before the drawing and the size sum: setDone gives a stream of unknown length its
  // total, such as 300 bytes written.
  for (auto& b : blobs_) {
    if (b.state != State::kDone) setDone(b);
  }
  if (opts_.terminal && !blobs_.empty()) draw();
  finished_ = true;
  std::string d = digest.empty() ? root_digest_ : digest;
  int64_t size = 0;
  for (const auto& b : blobs_) size += b.total;
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - start_);
  // Drops digits nobody reads: 1.2345678s becomes 1.234s, while times below a second keep
  // microseconds.
  took = took >= std::chrono::seconds(1) ? std::chrono::duration_cast<std::chrono::milliseconds>(took)
                                         : std::chrono::duration_cast<std::chrono::microseconds>(took);
  std::string out = verb + " " + ref;
  if (!d.empty()) out += " " + d;
  if (size > 0) out += " " + HumanSize(size);
  out += " in " + gofmt::FormatDuration(took) + "\n";
  emit(out);
}

void ProgressDisplay::Abort() {
  std::lock_guard l(mu_);
  if (finished_) return;
  if (opts_.terminal && dirty_) draw();
  finished_ = true;
}

std::string ProgressDisplay::RootDigest() const {
  std::lock_guard l(mu_);
  return root_digest_;
}

int64_t ProgressDisplay::TotalSize() const {
  std::lock_guard l(mu_);
  int64_t size = 0;
  for (const auto& b : blobs_) size += b.total;
  return size;
}

// Runs with mu_ held, so a write callback that calls back into the display would deadlock.
void ProgressDisplay::emit(std::string_view s) {
  if (opts_.write) {
    opts_.write(s);
    return;
  }
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

ProgressTicker::ProgressTicker(ProgressDisplay& d)
    : thread_([&d](std::stop_token st) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock l(mu);
        while (!st.stop_requested()) {
          // The predicate is never true, so the wait ends after the interval or at once on a stop
          // request; the destructor need not sit out the interval.
          cv.wait_for(l, st, kRedrawInterval, [] { return false; });
          if (st.stop_requested()) return;
          d.Tick();
        }
      }) {}

ProgressTicker::~ProgressTicker() {
  thread_.request_stop();
  thread_.join();
}

int TerminalWidth(int fd) {
  struct winsize ws {};
  // Fails when fd is no terminal, such as a pipe; the 0 then makes ProgressOptions fall back to 80
  // columns.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace hullbay::hullbayctl
