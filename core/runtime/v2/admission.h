// Admission of the task operations that start processes: shim start and
// task create, start and delete. Each runs runc (a Go program whose every
// invocation costs tens of milliseconds of CPU) and starts or ends
// processes. With more of them at once than the host has cores to spare,
// the machine spends its time switching between them and flushing their
// page tables, and fewer finish per second: bare runc create, start and
// delete loops on 8 cores did 10.8-12.2 cycles/s 4 at a time and 8.7-8.8
// 32 at a time. With 4 slots on that host, 32 clients looping container
// lifecycles did 13-15% more of them at 29-31% less CPU each; 2, 5, 6 and 8
// slots did less.
//
// An Admission lets `slots` such operations run at once; the others wait
// their turn, first come, first served, until their context ends. A slot is
// held until the ticket is dropped or for `lease` at most: an operation that
// takes long (a slow hook, a stuck runc) keeps its own work going but stops
// holding back the others once its lease has run out.
//
//   static Admission admission(Admission::DefaultSlots(), std::chrono::seconds(1));
//   auto ticket = HB_TRY(admission.Enter(ctx));
//   ... start the shim, create the task ...
//   // the slot is given back when `ticket` goes
//
// Thread-safety: every method may be called from any thread; a Ticket
// belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/sync/wait.h"

namespace hullbay::runtime::v2 {

class Admission {
 public:
  using Clock = std::chrono::steady_clock;

  // slots <= 0: no limit (Enter never waits).
  Admission(int slots, std::chrono::nanoseconds lease);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Half the online cores, at least 2.
  static int DefaultSlots();
  // The daemon's: DefaultSlots() slots, leases of one second; counts turns,
  // their waits and the turns that ran out in the default metrics registry
  // (hullbay_task_admission*).
  static Admission& Tasks();

  class Ticket;

 private:
  struct State;

 public:
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept;
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket();
    // Gives the slot back now (once; nothing when the lease ran out).
    void Release();

   private:
    friend class Admission;
    struct Lease;
    Ticket(std::shared_ptr<State> state, std::shared_ptr<Lease> lease);
    std::shared_ptr<State> state_;
    std::shared_ptr<Lease> lease_;
  };

  // Waits for a slot in turn; the context's error when it ends first.
  Result<Ticket> Enter(const Context& ctx);

  // Slots held now by leases that have not run out, and operations waiting.
  int Held() const;
  size_t Waiting() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace hullbay::runtime::v2
