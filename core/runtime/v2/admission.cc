/*
 * Limits how many task operations run at once, serving callers in order of arrival. Enter puts a
 * numbered entry in the line, waits until it is at the front and a slot is free, then returns a
 * Ticket holding a lease. The slot is freed when the ticket is released or when the lease runs
 * out, whichever comes first, so a slow operation cannot block the line for good. The line and the
 * leases live in one State guarded by its mutex, and its condition variable is notified when a
 * change may let a waiter in.
 */
#include "core/runtime/v2/admission.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "pkg/metrics/metrics.h"

namespace hullbay::runtime::v2 {

// Shared by the ticket and the live list, so a ticket can tell that its slot has already been
// taken back.
struct Admission::Ticket::Lease {
  Clock::time_point expires;
  bool held = true;  // guarded by State::mu
};

// Tickets share ownership of this, so releasing one works even after its Admission is gone.
struct Admission::State : sync::detail::WaitState {
  // The daemon's instance counts into its metrics; null elsewhere.
  metrics::Counter* m_entered = nullptr;
  metrics::Counter* m_wait_s = nullptr;
  metrics::Counter* m_expired = nullptr;
  int slots = 0;
  std::chrono::nanoseconds lease{0};
  std::vector<std::shared_ptr<Ticket::Lease>> live;  // held leases
  std::deque<uint64_t> line;                          // waiting tickets, in order
  uint64_t next = 0;

  // Leases whose time is up stop holding their slot. Called with mu held.
  void Expire(Clock::time_point now) {
    // The predicate also marks and counts the lapsed leases; remove_if applies it exactly once to
    // each element, so none is counted twice.
    auto gone = std::remove_if(live.begin(), live.end(), [&](const std::shared_ptr<Ticket::Lease>& l) {
      if (l->expires > now) return false;
      l->held = false;
      if (m_expired) m_expired->Inc();
      return true;
    });
    if (gone != live.end()) {
      live.erase(gone, live.end());
      cv.notify_all();
    }
  }
  std::optional<Clock::time_point> NextExpiry() const {
    if (live.empty()) return std::nullopt;
    auto it = std::min_element(live.begin(), live.end(),
                               [](const auto& a, const auto& b) { return a->expires < b->expires; });
    return (*it)->expires;
  }
  void Drop(const std::shared_ptr<Ticket::Lease>& lease) {
    std::lock_guard l(mu);
    // An expired lease has already left the live list; going on would pass end() to erase.
    if (!lease->held) return;
    lease->held = false;
    live.erase(std::find(live.begin(), live.end(), lease));
    cv.notify_all();
  }
};

Admission::Admission(int slots, std::chrono::nanoseconds lease) : s_(std::make_shared<State>()) {
  s_->slots = slots;
  s_->lease = lease;
}

int Admission::DefaultSlots() {
  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  // At least 2: 8 cores give 4 slots, 1 to 5 give 2, and so does a sysconf failure of -1.
  return static_cast<int>(std::max(2L, cores / 2));
}

Admission& Admission::Tasks() {
  static Admission* a = [] {
    auto* t = new Admission(DefaultSlots(), std::chrono::seconds(1));
    auto& reg = metrics::Default();
    auto counter = [&](const char* name, const char* help) -> metrics::Counter* {
      auto v = metrics::NewCounterVec(name, help);
      metrics::CounterVec* raw = v.get();
      if (!reg.Register(std::move(v))) return nullptr;  // made elsewhere first: not counted here
      return &raw->WithLabelValues({});
    };
    t->s_->m_entered = counter("hullbay_task_admissions_total",
                               "Task operations (shim start with task create, task start, task delete) given a turn.");
    t->s_->m_wait_s = counter("hullbay_task_admission_wait_seconds_total", "Time task operations waited for their turn.");
    t->s_->m_expired =
        counter("hullbay_task_admission_expired_total", "Turns that ran out before their operation ended.");
    return t;
  }();
  return *a;
}

Result<Admission::Ticket> Admission::Enter(const Context& ctx) {
  if (Error e = ctx.Err()) return Fail(std::move(e));
  // Zero or fewer slots turns the limit off: the ticket has no lease, and releasing it does
  // nothing.
  if (s_->slots <= 0) return Ticket();
  auto start = Clock::now();
  std::unique_lock l(s_->mu);
  uint64_t me = s_->next++;
  s_->line.push_back(me);
  std::shared_ptr<sync::detail::WaitState> ws = s_;
  // Both parts are needed: a later arrival may not overtake the front entry even when a slot is
  // free.
  auto my_turn = [&] {
    return s_->line.front() == me && static_cast<int>(s_->live.size()) < s_->slots;
  };
  Error err;
  while (true) {
    s_->Expire(Clock::now());
    // Until a slot is free, or the first lease runs out.
    err = sync::detail::WaitLocked(l, ws, s_->cv, &ctx, s_->NextExpiry(), my_turn);
    // An error while the context is still live means the wait reached the first lease's expiry, so
    // the loop goes round for Expire to free that slot.
    if (!err || ctx.Err()) break;
  }
  if (err) {
    bool was_front = s_->line.front() == me;
    // The entry must leave the line on failure, or it would reach the front and block all those
    // behind it.
    s_->line.erase(std::find(s_->line.begin(), s_->line.end(), me));
    if (was_front) s_->cv.notify_all();  // the next in line may go
    return Fail(std::move(err));
  }
  s_->line.pop_front();
  auto now = Clock::now();
  if (s_->m_entered) s_->m_entered->Inc();
  if (s_->m_wait_s) s_->m_wait_s->Add(std::chrono::duration<double>(now - start).count());
  auto lease = std::make_shared<Ticket::Lease>();
  // Counted from admission, so time spent in line does not shorten the lease.
  lease->expires = now + s_->lease;
  s_->live.push_back(lease);
  s_->cv.notify_all();  // the next in line may fit too
  return Ticket(s_, std::move(lease));
}

int Admission::Held() const {
  std::lock_guard l(s_->mu);
  // Lapsed leases are dropped first so they are not counted; this may also wake waiters.
  s_->Expire(Clock::now());
  return static_cast<int>(s_->live.size());
}

size_t Admission::Waiting() const {
  std::lock_guard l(s_->mu);
  return s_->line.size();
}

Admission::Ticket::Ticket(std::shared_ptr<State> state, std::shared_ptr<Lease> lease)
    : state_(std::move(state)), lease_(std::move(lease)) {}

Admission::Ticket::Ticket(Ticket&& o) noexcept : state_(std::move(o.state_)), lease_(std::move(o.lease_)) {}

Admission::Ticket& Admission::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    // Gives up the slot this ticket already holds before taking over the other's.
    Release();
    state_ = std::move(o.state_);
    lease_ = std::move(o.lease_);
  }
  return *this;
}

Admission::Ticket::~Ticket() { Release(); }

void Admission::Ticket::Release() {
  // True for an empty, moved-from or already released ticket, which makes a second release
  // harmless.
  if (!lease_) return;
  state_->Drop(lease_);
  lease_.reset();
  state_.reset();
}

}  // namespace hullbay::runtime::v2
