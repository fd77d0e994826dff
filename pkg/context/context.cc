#include "pkg/context/context.h"
#include "pkg/context/timers.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace hullbay::context {
namespace detail {

// Cancellation state shared by a cancellable context and all contexts derived
// from it without a cancellation of their own.
class CancelState {
 public:
  ~CancelState();

  // Lock-free: the error is set once, before done_, and never changes.
  Error Err() const {
    if (!done_.load(std::memory_order_acquire)) return Error();
    return err_;
  }
  void Cancel(const Error& e);
  // Returns 0 when `fn` ran at once because the state is already cancelled.
  uint64_t Register(std::function<void()> fn);
  // Once this returns the callback is not running and never will, so it may
  // use what its registrant owns; only a callback dropping its own
  // registration (on the cancelling thread) is not waited for.
  void Unregister(uint64_t id, bool wait = true) {
    std::unique_lock l(mu_);
    if (callbacks_.erase(id)) return;
    if (wait && running_id_ == id && running_thread_ != std::this_thread::get_id()) {
      ran_cv_.wait(l, [&] { return running_id_ != id; });
    }
  }
  int Fd();
  // Live again (see RenewWithCancel); false when it cannot be.
  bool Renew();
  // `self` refers to this state.
  void LinkParent(const std::shared_ptr<CancelState>& parent, std::weak_ptr<CancelState> self);

  std::optional<Clock::time_point> deadline;
  // Set after the timer is armed, which may already have fired.
  std::atomic<uint64_t> timer_id{0};

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
  Error err_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  // The callback Cancel runs now (0: none), and on which thread.
  uint64_t running_id_ = 0;
  std::thread::id running_thread_;
  std::condition_variable ran_cv_;
  uint64_t next_id_ = 1;
  int efd_ = -1;
  std::shared_ptr<CancelState> parent_;
  uint64_t parent_reg_ = 0;
};

// A context's node. `cancel` is the cancellation of the nearest cancellable
// ancestor (or of the node itself), which lives in that ancestor's
// allocation: the chain of parents keeps it alive.
struct Node {
  std::shared_ptr<const Node> parent;
  CancelState* cancel = nullptr;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

// A cancellable context's node and its state, made in one allocation. Those
// who hold the state alone (a CancelFunc, a registration, the parent's
// link) hold the whole block.
struct CancelNode {
  Node node;
  CancelState state;
};

// One thread for every deadline in the process.
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = new Timers();  // never destroyed: lives as long as the process
    return *t;
  }
  uint64_t Add(Clock::time_point when, std::weak_ptr<CancelState> s) {
    std::lock_guard l(mu_);
    uint64_t id = next_++;
    auto it = queue_.emplace(when, Entry{id, std::move(s)});
    index_.emplace(id, it);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // The thread looks at the queue again when its wait ends: it needs a
    // wake-up only for a deadline before that (not, say, for each call's
    // deadline a fixed time out).
    if (when < wake_at_) cv_.notify_one();
    return id;
  }
  // The thread ends if it has no deadline to wait for; the next Add starts
  // it again.
  void ReleaseIdle() {
    std::lock_guard l(mu_);
    if (!started_ || !queue_.empty()) return;
    release_ = true;
    cv_.notify_one();
  }
  void Remove(uint64_t id) {
    std::lock_guard l(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    queue_.erase(it->second);
    index_.erase(it);
  }

 private:
  struct Entry {
    uint64_t id;
    std::weak_ptr<CancelState> state;
  };
  void Run() {
    std::unique_lock l(mu_);
    while (true) {
      if (queue_.empty()) {
        if (release_) {
          release_ = false;
          started_ = false;
          wake_at_ = Clock::time_point::max();
          return;
        }
        wake_at_ = Clock::time_point::max();
        cv_.wait(l);
        wake_at_ = Clock::time_point::min();
        continue;
      }
      release_ = false;  // a deadline came first: the thread is needed
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        // A copy: the entry may be removed (and freed) while we wait, and
        // the wait reads the time again when it wakes.
        const Clock::time_point when = it->first;
        wake_at_ = when;
        cv_.wait_until(l, when);
        wake_at_ = Clock::time_point::min();
        continue;
      }
      auto state = it->second.state.lock();
      index_.erase(it->second.id);
      queue_.erase(it);
      if (state) {
        l.unlock();
        state->Cancel(faultset::ErrDeadlineExceeded());
        state.reset();
        l.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Entry> queue_;
  std::map<uint64_t, std::multimap<Clock::time_point, Entry>::iterator> index_;
  uint64_t next_ = 1;
  bool started_ = false;
  bool release_ = false;  // ReleaseIdle asked the thread to end
  // When the thread's wait ends (max: waits for a notification; min: not
  // waiting, it reads the queue before it waits again).
  Clock::time_point wake_at_ = Clock::time_point::max();
};

// Eventfds of states that went without being done, for the next states
// that need one: a call under a time-out asks its context for a descriptor
// to poll, and making and closing one costs two system calls (several
// microseconds in a virtual machine) where the call itself takes tens. A
// descriptor comes back only while nobody ever wrote to it (its count is
// 0); the states that were done close theirs.
class FdPool {
 public:
  static FdPool& Get() {
    static FdPool* p = new FdPool();  // never destroyed: states may go during exit
    return *p;
  }
  int Take() {
    {
      std::lock_guard l(mu_);
      if (n_ > 0) return fds_[--n_];
    }
    return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  void Give(int fd) {
    {
      std::lock_guard l(mu_);
      if (n_ < kMax) {
        fds_[n_++] = fd;
        return;
      }
    }
    ::close(fd);
  }

 private:
  static constexpr int kMax = 64;
  std::mutex mu_;
  int fds_[kMax];
  int n_ = 0;  // guarded by mu_
};

CancelState::~CancelState() {
  if (parent_ && parent_reg_) parent_->Unregister(parent_reg_);
  if (uint64_t id = timer_id.load()) Timers::Get().Remove(id);
  if (efd_ >= 0) {
    // Written to only by Cancel and Fd, both after err_ was set.
    if (err_) {
      ::close(efd_);
    } else {
      FdPool::Get().Give(efd_);
    }
  }
}

void CancelState::Cancel(const Error& e) {
  std::unique_lock l(mu_);
  if (err_) return;
  err_ = e;
  done_.store(true, std::memory_order_release);
  if (efd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
  }
  // Registrations made from now on run at once in Register; the ones made
  // before run here one at a time, each visible to Unregister while it runs.
  running_thread_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    auto node = callbacks_.extract(callbacks_.begin());
    running_id_ = node.key();
    l.unlock();
    node.mapped()();
    node.mapped() = nullptr;  // what it captured goes before Unregister returns
    l.lock();
    running_id_ = 0;
    ran_cv_.notify_all();
  }
  l.unlock();
  if (uint64_t id = timer_id.load()) Timers::Get().Remove(id);
}

uint64_t CancelState::Register(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (!err_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

int CancelState::Fd() {
  std::lock_guard l(mu_);
  if (efd_ < 0) {
    efd_ = FdPool::Get().Take();
    if (efd_ >= 0 && err_) {
      uint64_t one = 1;
      (void)!::write(efd_, &one, sizeof one);
    }
  }
  return efd_;
}

bool CancelState::Renew() {
  std::lock_guard l(mu_);
  // Linked to a parent or armed with a timer, others hold it weakly.
  if (parent_ || deadline || timer_id.load() || !callbacks_.empty() || running_id_) return false;
  if (efd_ >= 0) {
    ::close(efd_);
    efd_ = -1;
  }
  err_ = Error();
  done_.store(false, std::memory_order_release);
  return true;
}

void CancelState::LinkParent(const std::shared_ptr<CancelState>& parent, std::weak_ptr<CancelState> self) {
  if (!parent) return;
  parent_ = parent;
  parent_reg_ = parent->Register([weak = std::move(self), parent] {
    if (auto s = weak.lock()) s->Cancel(parent->Err());
  });
}

}  // namespace detail

using detail::CancelState;
using detail::Node;

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}
DoneRegistration::~DoneRegistration() { Reset(); }
void DoneRegistration::Reset() {
  if (state_ && id_) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}
void DoneRegistration::ResetNoWait() {
  if (state_ && id_) state_->Unregister(id_, false);
  state_.reset();
  id_ = 0;
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(faultset::ErrCanceled());
}

Context::Context() {
  // Never destroyed: detached threads may still derive contexts during exit.
  static const std::shared_ptr<const Node>& root = *new std::shared_ptr<const Node>(std::make_shared<Node>());
  node_ = root;
}

Error Context::Err() const { return node_->cancel ? node_->cancel->Err() : Error(); }

std::optional<Clock::time_point> Context::Deadline() const {
  return node_->cancel ? node_->cancel->deadline : std::nullopt;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*d - Clock::now());
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!node_->cancel) return {};
  uint64_t id = node_->cancel->Register(std::move(fn));
  if (!id) return {};
  // Holds the state through this context's node, whose chain keeps it.
  return DoneRegistration(std::shared_ptr<CancelState>(node_, node_->cancel), id);
}

int Context::DoneFd() const { return node_->cancel ? node_->cancel->Fd() : -1; }

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (!node_->cancel) {
    std::this_thread::sleep_for(d);
    return false;
  }
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto w = std::make_shared<Waiter>();
  auto reg = OnDone([w] {
    std::lock_guard l(w->mu);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock l(w->mu);
  return w->cv.wait_for(l, d, [&] { return w->done; });
}

Error Context::Sleep(std::chrono::nanoseconds d) const {
  WaitFor(d);
  return Err();
}

const void* Context::FindValue(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Context Context::WithRawValue(const void* key, std::shared_ptr<const void> v) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancel = node_->cancel;
  n->key = key;
  n->value = std::move(v);
  return Context(std::move(n));
}

namespace {

// A child of `parent` with a cancellation of its own; *state is set to it.
std::shared_ptr<const Node> NewCancelNode(const std::shared_ptr<const Node>& parent,
                                          std::optional<Clock::time_point> deadline,
                                          std::shared_ptr<CancelState>* state) {
  auto b = std::make_shared<detail::CancelNode>();
  std::shared_ptr<CancelState> s(b, &b->state);
  s->deadline = deadline;
  if (parent->cancel) s->LinkParent(std::shared_ptr<CancelState>(parent, parent->cancel), s);
  b->node.parent = parent;
  b->node.cancel = &b->state;
  *state = std::move(s);
  const Node* n = &b->node;
  return std::shared_ptr<const Node>(std::move(b), n);
}

}  // namespace

std::pair<Context, CancelFunc> Context::WithCancel() const {
  std::shared_ptr<CancelState> s;
  auto n = NewCancelNode(node_, node_->cancel ? node_->cancel->deadline : std::nullopt, &s);
  return {Context(std::move(n)), CancelFunc(std::move(s))};
}

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  auto parent_deadline = Deadline();
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel();
  std::shared_ptr<CancelState> s;
  auto n = NewCancelNode(node_, deadline, &s);
  if (deadline <= Clock::now()) {
    s->Cancel(faultset::ErrDeadlineExceeded());
  } else if (!s->Err()) {
    s->timer_id = detail::Timers::Get().Add(deadline, s);
  }
  return {Context(std::move(n)), CancelFunc(std::move(s))};
}

std::pair<Context, CancelFunc> Context::WithTimeout(std::chrono::nanoseconds d) const {
  return WithDeadline(Clock::now() + d);
}

bool RenewWithCancel(const Context& parent, Context* ctx, CancelFunc* cancel) {
  if (parent.node_->cancel || !ctx->node_ || !cancel->state_) return false;
  // The context must be the cancellable node itself, sharing its block with
  // the function (not a value derived from it, which has a block of its own).
  if (ctx->node_->cancel != cancel->state_.get() || ctx->node_.owner_before(cancel->state_) ||
      cancel->state_.owner_before(ctx->node_)) {
    return false;
  }
  // Both count in the block: 2 means nobody else holds any part of it. The
  // fence orders the reuse after whatever the last other holder did.
  if (cancel->state_.use_count() != 2) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  if (!cancel->state_->Renew()) return false;
  const_cast<Node*>(ctx->node_.get())->parent = parent.node_;
  return true;
}

Context Context::WithoutCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  return Context(std::move(n));
}

std::pair<Context, CancelFunc> Context::WithDetachedCancel() const {
  // Over a node without cancellation, so nothing links it to ours; the
  // deadline is recorded without a timer.
  std::shared_ptr<CancelState> s;
  auto n = NewCancelNode(WithoutCancel().node_, Deadline(), &s);
  return {Context(std::move(n)), CancelFunc(std::move(s))};
}

namespace {
constexpr Key<MD> kFerrowMD{"ferrow-metadata"};
constexpr Key<MD> kOutgoingMD{"grpc-outgoing-metadata"};
constexpr Key<MD> kIncomingMD{"grpc-incoming-metadata"};
}  // namespace

Context WithFerrowMetadata(const Context& ctx, MD md) { return ctx.WithValue(kFerrowMD, std::move(md)); }
const MD* FerrowMetadata(const Context& ctx) { return ctx.Value(kFerrowMD); }
Context WithOutgoingGrpcMetadata(const Context& ctx, MD md) { return ctx.WithValue(kOutgoingMD, std::move(md)); }
const MD* OutgoingGrpcMetadata(const Context& ctx) { return ctx.Value(kOutgoingMD); }
Context WithIncomingGrpcMetadata(const Context& ctx, MD md) { return ctx.WithValue(kIncomingMD, std::move(md)); }
const MD* IncomingGrpcMetadata(const Context& ctx) { return ctx.Value(kIncomingMD); }

void ReleaseIdleTimerThread() { detail::Timers::Get().ReleaseIdle(); }

}  // namespace hullbay::context
