/*
 * Stops the systemd unit named after a cgroup and waits until the stop job has ended.
 * DeleteSystemd connects to the bus, subscribes to JobRemoved, calls StopUnit and then processes
 * bus messages until OnJobRemoved has recorded a result for the job path in the reply. Only the
 * result "done" counts as success.
 */
#include "cgroups/cgroup2/systemd/systemd.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <map>
#include <memory>

#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::cgroups::cgroup2 {

namespace {

constexpr const char* kService = "org.freedesktop.systemd1";
constexpr const char* kObject = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";

struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct SlotDeleter {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

// sd-bus returns a negative errno, so the sign is turned before it becomes an Error.
Error BusError(int r, const std::string& what) { return faultset::Wrap(Error::Errno(-r), what); }

// An empty address means the system bus. Otherwise the address has to be set before the start, and
// the unique_ptr releases the bus on each early return.
Result<std::unique_ptr<sd_bus, BusDeleter>> Connect(const std::string& address) {
  sd_bus* raw = nullptr;
  if (address.empty()) {
    int r = sd_bus_open_system(&raw);
    if (r < 0) return Fail(BusError(r, "connect to the system bus"));
    return std::unique_ptr<sd_bus, BusDeleter>(raw);
  }
  int r = sd_bus_new(&raw);
  if (r < 0) return Fail(BusError(r, "new bus"));
  std::unique_ptr<sd_bus, BusDeleter> bus(raw);
  if ((r = sd_bus_set_address(bus.get(), address.c_str())) < 0) return Fail(BusError(r, "bus address"));
  // Makes the connection register with a message bus; without it the other end would be treated as
  // a direct peer.
  if ((r = sd_bus_set_bus_client(bus.get(), 1)) < 0) return Fail(BusError(r, "bus client"));
  if ((r = sd_bus_start(bus.get())) < 0) return Fail(BusError(r, "connect to " + address));
  return bus;
}

// Results of the jobs that ended, by job object path.
using Finished = std::map<std::string, std::string>;

// Records every job that ends, since the wanted path may not be known yet. The strings belong to
// the message, so the map keeps copies.
int OnJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
  uint32_t id = 0;
  const char* job = nullptr;
  const char* unit = nullptr;
  const char* result = nullptr;
  if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) >= 0 && job && result) {
    (*static_cast<Finished*>(userdata))[job] = result;
  }
  return 0;
}

}  // namespace

Result<void> DeleteSystemd(const Context& ctx, const Manager& manager, const SystemdOptions& options) {
  auto bus = HB_TRY(Connect(options.bus_address));
  // The unit is the last element of the cgroup path, so /a/b.slice gives b.slice.
  std::string unit = pathutil::Base(manager.Path());
  // Subscribed before the call, so that a job that ends at once is not missed.
  Finished finished;
  sd_bus_slot* raw_slot = nullptr;
  int r = sd_bus_match_signal(bus.get(), &raw_slot, kService, kObject, kManager, "JobRemoved", OnJobRemoved,
                              &finished);
  if (r < 0) return Fail(BusError(r, "subscribe to JobRemoved"));
  // Declared after finished and therefore destroyed before it, so the callback cannot outlive the
  // map it writes to.
  std::unique_ptr<sd_bus_slot, SlotDeleter> slot(raw_slot);

  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* raw_reply = nullptr;
  r = sd_bus_call_method(bus.get(), kService, kObject, kManager, "StopUnit", &err, &raw_reply, "ss", unit.c_str(),
                         "replace");
  if (r < 0) {
    // The text is copied before the bus error is freed, and the errno text stands in when there is
    // no message.
    Error e = Error::New(err.message ? err.message : Error::Errno(-r).Text());
    sd_bus_error_free(&err);
    return Fail(e);
  }
  std::unique_ptr<sd_bus_message, MessageDeleter> reply(raw_reply);
  const char* job_path = nullptr;
  if ((r = sd_bus_message_read(reply.get(), "o", &job_path)) < 0) return Fail(BusError(r, "read StopUnit reply"));
  // The path points into the reply, so it is copied.
  std::string job = job_path;

  while (!finished.contains(job)) {
    r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) return Fail(BusError(r, "process bus"));
    // More messages may be queued, so the loop sleeps only once nothing was processed.
    if (r > 0) continue;
    // Cancelling ends the wait, but the stop job already requested is not withdrawn.
    if (Error e = ctx.Err()) return Fail(e);
    pollfd p[2] = {{sd_bus_get_fd(bus.get()), static_cast<short>(sd_bus_get_events(bus.get())), 0},
                   {ctx.DoneFd(), POLLIN, 0}};
    // The second descriptor is polled only if the context has one. An interrupted poll just goes
    // round again.
    int n = ::poll(p, ctx.DoneFd() >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) return Fail(Error::Errno(errno));
  }
  // A stop that failed, timed out or was cancelled did not stop the unit.
  if (finished[job] != "done") {
    return Fail(faultset::Errorf("failed to stop unit {}: job result {}", unit, gofmt::Quote(finished[job])));
  }
  return Ok();
}

}  // namespace hullbay::cgroups::cgroup2
