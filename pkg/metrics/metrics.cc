/*
 * Keeps metric values in atomics and renders them as Prometheus text. A Vec maps label values to
 * series under its own mutex, while updates to a series need no lock. Registry holds the families
 * by name; Gather copies that list under the registry lock, then asks each family to write itself
 * through Header and WriteSeries or, for computed families, through a callback. The process
 * families read /proc and system limits at each gather.
 */
#include "pkg/metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

namespace hullbay::metrics {

namespace {

// Adds to a double stored as its bit pattern. When another thread changes the value first, the
// exchange fails and reloads old, so the sum is computed again from the fresh value and no
// addition is lost. Relaxed order is enough for the value itself but orders no other memory.
void AtomicAdd(std::atomic<uint64_t>& bits, double v) {
  uint64_t old = bits.load(std::memory_order_relaxed);
  while (!bits.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                     std::memory_order_relaxed)) {
  }
}

// Help text escapes backslash and newline only; a double quote stays as it is, unlike in
// EscapeLabelValue.
std::string EscapeHelp(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

const char* TypeText(Type t) {
  switch (t) {
    case Type::kCounter: return "counter";
    case Type::kGauge: return "gauge";
    case Type::kHistogram: return "histogram";
    default: return "untyped";
  }
}

void Header(std::string* out, const std::string& name, const std::string& help, Type t) {
  *out += "# HELP " + name + " " + EscapeHelp(help) + "\n";
  *out += "# TYPE " + name + " " + TypeText(t) + "\n";
}

// Gives an empty string for no labels, so a plain series prints as its name and value without
// braces.
std::string Labels(const std::vector<std::pair<std::string, std::string>>& l) {
  if (l.empty()) return "";
  std::string out = "{";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out += ",";
    out += l[i].first + "=\"" + EscapeLabelValue(l[i].second) + "\"";
  }
  return out + "}";
}

// Needs at least as many values as names. Vec::WithLabelValues ensures this by resizing its key to
// the label count.
std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<std::string>& names,
                                                       const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < names.size(); ++i) out.emplace_back(names[i], values[i]);
  return out;
}

void WriteSeries(std::string* out, const std::string& name, const std::vector<std::string>& names,
                 const std::vector<std::string>& values, const Counter& c) {
  *out += name + Labels(Pairs(names, values)) + " " + FormatValue(c.Value()) + "\n";
}
void WriteSeries(std::string* out, const std::string& name, const std::vector<std::string>& names,
                 const std::vector<std::string>& values, const Gauge& g) {
  *out += name + Labels(Pairs(names, values)) + " " + FormatValue(g.Value()) + "\n";
}
void WriteSeries(std::string* out, const std::string& name, const std::vector<std::string>& names,
                 const std::vector<std::string>& values, const Histogram& h) {
  // All lines of one histogram come from a single snapshot, so the +Inf bucket and _count agree.
  auto s = h.Snap();
  auto base = Pairs(names, values);
  for (size_t i = 0; i <= h.Buckets().size(); ++i) {
    auto l = base;
    // "le" is added to a copy of the labels, since _sum and _count must not carry it. The index
    // one past the last bound is the +Inf bucket.
    l.emplace_back("le", i < h.Buckets().size() ? FormatValue(h.Buckets()[i]) : "+Inf");
    *out += name + "_bucket" + Labels(l) + " " + std::to_string(s.cumulative[i]) + "\n";
  }
  *out += name + "_sum" + Labels(base) + " " + FormatValue(s.sum) + "\n";
  *out += name + "_count" + Labels(base) + " " + std::to_string(s.count) + "\n";
}

}  // namespace

const std::vector<double>& DefBuckets() {
  static const std::vector<double> b = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
  return b;
}

// Names the non-finite values as the text format spells them; other values get fmt's shortest form
// that reads back to the same double, so 3.0 prints as "3".
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

std::string EscapeLabelValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Counter::Add(double v) {
  if (v < 0) return;  // counters only go up
  AtomicAdd(bits_, v);
}
double Counter::Value() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

void Gauge::Set(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }
void Gauge::Add(double v) { AtomicAdd(bits_, v); }
double Gauge::Value() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

// Bounds are expected in ascending order, because Observe stops at the first one that fits. The
// extra slot counts values above the last bound.
Histogram::Histogram(std::vector<double> buckets)
    : buckets_(std::move(buckets)), counts_(new std::atomic<uint64_t>[buckets_.size() + 1]) {
  for (size_t i = 0; i <= buckets_.size(); ++i) counts_[i].store(0);
}

void Histogram::Observe(double v) {
  // Bounds are inclusive. With buckets {0.1, 1}, 0.1 goes to slot 0, 0.5 to slot 1 and 5 to slot
  // 2. Just one slot is raised here; Snap makes the counts cumulative.
  size_t i = 0;
  while (i < buckets_.size() && v > buckets_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  AtomicAdd(sum_bits_, v);
  count_.fetch_add(1, std::memory_order_relaxed);
}

// Turns per-slot counts into running totals: slots 1, 1, 1 become 1, 2, 3. The count is taken from
// that total and so matches the last bucket even while other threads observe. The sum is loaded
// separately and may include an observation the buckets do not, or miss one they do.
Histogram::Snapshot Histogram::Snap() const {
  Snapshot s;
  uint64_t acc = 0;
  for (size_t i = 0; i <= buckets_.size(); ++i) {
    acc += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(acc);
  }
  s.count = acc;
  s.sum = std::bit_cast<double>(sum_bits_.load(std::memory_order_relaxed));
  return s;
}

template <typename M>
Vec<M>::Vec(std::string name, std::string help, std::vector<std::string> labels, Type type,
            std::function<std::unique_ptr<M>()> make)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)), type_(type), make_(std::move(make)) {}

template <typename M>
M& Vec<M>::WithLabelValues(const std::vector<std::string>& values) {
  // The key is forced to the label count: missing values become empty strings and surplus ones are
  // dropped, so such calls can share a series with a full-length one.
  std::vector<std::string> key = values;
  key.resize(labels_.size());
  // The lock is taken on each call, also for a series that exists; a caller on a hot path can keep
  // the returned reference. It stays valid because the map owns each series through a pointer and
  // no series is erased before the Vec goes.
  std::lock_guard l(mu_);
  auto& slot = series_[key];
  if (!slot) slot = make_();
  return *slot;
}

template <typename M>
void Vec<M>::Write(std::string* out) const {
  // The header is written even when no series exists yet. The lock then holds off new series
  // during the walk, but not updates to existing ones.
  Header(out, name_, help_, type_);
  std::lock_guard l(mu_);
  for (const auto& [values, m] : series_) WriteSeries(out, name_, labels_, values, *m);
}

// The member templates are defined in this source file, so each metric type used elsewhere needs
// an instantiation here, and a WriteSeries overload for Write.
template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Histogram>;

std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help, std::vector<std::string> labels) {
  return std::make_shared<CounterVec>(std::move(name), std::move(help), std::move(labels), Type::kCounter,
                                      [] { return std::make_unique<Counter>(); });
}
std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help, std::vector<std::string> labels) {
  return std::make_shared<GaugeVec>(std::move(name), std::move(help), std::move(labels), Type::kGauge,
                                    [] { return std::make_unique<Gauge>(); });
}
std::shared_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help, std::vector<std::string> labels,
                                              std::vector<double> buckets) {
  // The factory keeps its own copy of the bounds and gives each series another, so series share no
  // state.
  return std::make_shared<HistogramVec>(std::move(name), std::move(help), std::move(labels), Type::kHistogram,
                                        [buckets] { return std::make_unique<Histogram>(buckets); });
}

namespace {
// Holds no values: fn_ runs at each Write and must be callable from whichever thread gathers. When
// it returns no samples the family is left out, header included, which is how the process series
// below disappear if /proc cannot be read.
class FuncCollector : public Collector {
 public:
  FuncCollector(std::string name, std::string help, Type type, std::function<std::vector<Sample>()> fn)
      : name_(std::move(name)), help_(std::move(help)), type_(type), fn_(std::move(fn)) {}
  const std::string& Name() const override { return name_; }
  void Write(std::string* out) const override {
    auto samples = fn_();
    if (samples.empty()) return;
    Header(out, name_, help_, type_);
    for (const auto& s : samples) *out += name_ + Labels(s.labels) + " " + FormatValue(s.value) + "\n";
  }

 private:
  std::string name_, help_;
  Type type_;
  std::function<std::vector<Sample>()> fn_;
};

// Fields of /proc/self/stat after the command name.
std::vector<std::string> SelfStat() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  // The command name stands in parentheses and may itself hold spaces or ")", so the split starts
  // after the last one. Skipping two characters passes ") " and makes the state field index 0.
  auto pos = line.rfind(')');
  std::vector<std::string> out;
  if (pos == std::string::npos) return out;
  std::istringstream rest(line.substr(pos + 2));
  std::string f;
  while (rest >> f) out.push_back(f);
  return out;
}

// Scans /proc/stat word by word for "btime", the boot time in seconds since the epoch, and gives 0
// when it is not found.
double BootTime() {
  std::ifstream in("/proc/stat");
  std::string k;
  double v = 0;
  while (in >> k) {
    if (k == "btime") {
      in >> v;
      return v;
    }
  }
  return 0;
}
}  // namespace

std::shared_ptr<Collector> NewFuncCollector(std::string name, std::string help, Type type,
                                            std::function<std::vector<Sample>()> fn) {
  return std::make_shared<FuncCollector>(std::move(name), std::move(help), type, std::move(fn));
}

std::vector<std::shared_ptr<Collector>> ProcessCollectors() {
  // Both units are read once and captured by the callbacks that convert ticks or pages.
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // Fields counted from the state field (index 0): utime 11, stime 12,
  // starttime 19, vsize 20, rss 21.
  return {
      NewFuncCollector("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                       Type::kCounter,
                       [tick] {
                         auto s = SelfStat();
                         if (s.size() < 13) return std::vector<Sample>{};
                         // Both times are in clock ticks: 250 user and 50 system ticks at 100 per
                         // second give 3 seconds.
                         return std::vector<Sample>{{{}, (std::stod(s[11]) + std::stod(s[12])) / tick}};
                       }),
      NewFuncCollector("process_max_fds", "Maximum number of open file descriptors.", Type::kGauge,
                       [] {
                         rlimit rl{};
                         getrlimit(RLIMIT_NOFILE, &rl);
                         return std::vector<Sample>{{{}, static_cast<double>(rl.rlim_cur)}};
                       }),
      NewFuncCollector("process_open_fds", "Number of open file descriptors.", Type::kGauge,
                       [] {
                         double n = 0;
                         if (DIR* d = opendir("/proc/self/fd")) {
                           while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
                           closedir(d);
                         }
                         // Names starting with "." are not descriptors. The one that opendir holds
                         // is listed too, so it is subtracted: 0, 1, 2 and the directory give 4 -
                         // 1 = 3.
                         return std::vector<Sample>{{{}, n > 0 ? n - 1 : 0}};
                       }),
      NewFuncCollector("process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge,
                       [page] {
                         auto s = SelfStat();
                         if (s.size() < 22) return std::vector<Sample>{};
                         // The field counts pages, unlike the virtual size below, which is already
                         // in bytes.
                         return std::vector<Sample>{{{}, std::stod(s[21]) * page}};
                       }),
      NewFuncCollector("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                       Type::kGauge,
                       [tick] {
                         auto s = SelfStat();
                         if (s.size() < 20) return std::vector<Sample>{};
                         // The start field is in ticks since boot, hence the boot time is added to
                         // reach epoch seconds.
                         return std::vector<Sample>{{{}, BootTime() + std::stod(s[19]) / tick}};
                       }),
      NewFuncCollector("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge,
                       [] {
                         auto s = SelfStat();
                         if (s.size() < 21) return std::vector<Sample>{};
                         return std::vector<Sample>{{{}, std::stod(s[20])}};
                       }),
  };
}

Result<void> Registry::Register(std::shared_ptr<Collector> c) {
  std::lock_guard l(mu_);
  // The check and the insert share one lock, so of two threads registering the same name one gets
  // the error.
  if (families_.count(c->Name())) {
    return Fail(faultset::Wrapf(faultset::ErrAlreadyExists(), "metric {} already registered", c->Name()));
  }
  families_.emplace(c->Name(), std::move(c));
  return Ok();
}

// An unknown name is ignored. This drops the registry's reference only, so a Gather already under
// way may still write the family. A raw pointer from MustRegister dangles afterwards unless
// someone else holds a shared_ptr.
void Registry::Unregister(const std::string& name) {
  std::lock_guard l(mu_);
  families_.erase(name);
}

void Registry::Abort(const Error& e) {
  std::fprintf(stderr, "panic: %s\n", e.Text().c_str());
  std::abort();
}

std::string Registry::Gather() const {
  // The copied pointers keep the families alive while they are written without the registry lock,
  // so a slow callback does not block registration, and a callback may itself use the registry.
  std::vector<std::shared_ptr<Collector>> fams;
  {
    std::lock_guard l(mu_);
    for (const auto& [n, c] : families_) fams.push_back(c);
  }
  std::string out;
  for (const auto& c : fams) c->Write(&out);
  return out;
}

Registry& Default() {
  // Built once on first use, with the process families in place before any caller sees it. It is
  // never deleted, so it stays usable while static objects are destroyed at exit.
  static Registry* r = [] {
    auto* reg = new Registry();
    for (auto& c : ProcessCollectors()) reg->MustRegister(std::move(c));
    return reg;
  }();
  return *r;
}

}  // namespace hullbay::metrics
