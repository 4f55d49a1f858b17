// The container scan: reconciles the stored tenants with the containers LXD
// reports, and the scheduler thread that queues it as the task
// "scan-containers" (requester "") of the task queue, so that a scan never
// runs beside a tenant operation.
//
// What one scan does (`scan_containers`):
// - first, the interrupted tasks still recorded are settled
//   (tenants/recovery.h), unless the settlement gate says no (the previous
//   server's helpers still ran); a tenant or name whose row stays is left out
//   of everything below;
// - a stored tenant whose name LXD does not list, while exactly one container
//   carries its identifier as its creation mark (kCreatedForKey) and no other
//   stored tenant holds that container's name (ignoring case), takes the
//   container's name: a store put back from a copy taken before a rename. Its
//   site and SIP rows follow, "container-renamed" is pushed, and it is then
//   compared as any known tenant; nothing is deleted or adopted;
// - a stored tenant whose container LXD no longer reports is lost: its site
//   and link, its SIP proxy rows and its own API key go, the stored tenant
//   with every row that refers to it is deleted, "container-lost" is pushed
//   to its owner and the System Owners, and the firewall (and the dial plan,
//   when DID routes went with it) is rebuilt. A tenant still "uninitialized"
//   (its creation is queued or running) is never lost;
// - a container the store does not know is adopted: stored without owner or
//   plan, given its site, and "container-found" is pushed to the System
//   Owners. A name that is not a valid tenant name (letters, digits and
//   hyphens, at most 17 bytes) is not adopted; it is written once per process
//   to the debug log. Nor is a container whose name differs only in letter
//   case from a stored tenant's that stays, or from a container adopted
//   before it (the lost go first, so a lost tenant's name is free): it is the
//   WARN record "container-not-adopted" {"name", "twin"}, once per process;
// - stored tenants whose names differ only in letter case (stored before
//   names were compared so) all stay; each such group is the WARN record
//   "tenant-names-differ-only-in-case" {"names"} once per process, and the
//   SIP rows of one of them alone are looked after (below) until the operator
//   renames the others;
// - a known tenant's status is compared; a running one's version, extension
//   count, the usage of its add-ons "supervision", "quastor", "performance",
//   "rooms", "cloudphone", "desktop" and "virtual-agents" (one push for all),
//   system name, serial and address are compared too; each difference is
//   stored by its own store operation and pushed to the owner and the System
//   Owners ("container-status-changed", "container-version-changed", ...).
//   A new address also rewrites the tenant's site (the site and the NAT
//   rules name the address);
// - a running tenant's SIP proxy rows (its domains and its dispatcher
//   destination) are compared with its address at every scan, and made again
//   when they are missing or route elsewhere: under the domain they were made
//   with, or the host's for a tenant without rows (of tenants whose names
//   differ only in case, only for the one the rows are registered under in
//   its own spelling, else the first in byte order); the dial plan is rebuilt
//   when such a tenant has DID routes. A failure is an ERROR record, and the
//   next scan tries again;
// - when a tenant was lost, found or changed its address, Apache is reloaded
//   once at the end, and when one was lost or changed its address the
//   firewall is rebuilt once (as it is when an earlier rebuild failed, see
//   `firewall_stale`).
// - last, each running tenant due a new API key gets it (tenants/tenant_keys.h).
// Any failure ends the scan where it happened: it is written to the debug log
// ("Error while scanning containers: ...") and reported to nobody; what was
// already stored and pushed stands. A listing of LXD that fails therefore
// changes nothing. The scan writes no event rows but those of the settled
// tasks.
//
// Thread-safe: the scan runs on a task body's thread and reads the tenant
// facts of several containers at once on short-lived threads of its own; it
// takes the store lock only inside each store operation and pushes outside
// it. It must not be called while the caller holds the store, queue or hub
// lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "core/duration.h"
#include "tenants/tasks.h"

namespace vo {

// One scan, as described above, as the task `task_id` (which the pushes of a
// start or stop that the settlement runs again carry); never raises.
void scan_containers(int64_t task_id = 0) noexcept;

// Asked by each scan before it settles the recorded tasks: false leaves them
// for the next scan. Without a gate (tests, the default) every scan settles.
// Set before the first scan is queued.
void SetSettlementGate(std::function<bool()> gate);

// The scheduler: one thread that queues a scan whenever none is queued or
// running and none completed within the scan interval, and otherwise sleeps
// one interval. The first scan is queued as soon as the thread starts.
//
// Thread-safe: the pending flag and the time of the last completed scan are
// atomics shared by the scheduler thread and the scan task; `Start` and
// `Stop` are called by the owner's thread only.
class ScanScheduler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Scan = std::function<void(int64_t task_id)>;

  // Scans are tasks of `queue`, which must outlive the scheduler; `scan` is
  // the task body's work (tests give their own).
  ScanScheduler(
      Tasks& queue, Duration interval, Scan scan = scan_containers,
      Clock clock = [] { return std::chrono::system_clock::now(); });
  // Stop().
  ~ScanScheduler();
  ScanScheduler(const ScanScheduler&) = delete;
  ScanScheduler& operator=(const ScanScheduler&) = delete;

  // Starts the scheduler thread (once; later calls do nothing). Raises when
  // the thread cannot be made.
  void Start();
  // Ends the scheduler thread, cancels a scan still waiting in the queue and
  // waits for one that is running, so nothing of the scheduler runs after
  // it returns. Idempotent.
  void Stop();

  // Sets the pending flag, then creates the task "scan-containers" with an
  // empty requester and starts it. The body runs the scan, then
  // `scan_completed`. A task that cannot be made, or is cancelled before it
  // runs, clears the flag again (the scheduler would otherwise never queue
  // another scan).
  void schedule_scan();
  // Clears the pending flag and records the current Unix second as the time
  // of the last scan.
  void scan_completed();
  // True when a scan has completed, and the last one at or after the Unix
  // second (rounded down) of now minus the interval.
  bool scan_performed_recently() const;

  // 1 while a scan is queued or running, else 0.
  int32_t pending() const;
  // The Unix second of the last completed scan; 0 before the first.
  int64_t last_scan() const;

 private:
  struct state;
  // The scheduler thread's body: runs until Stop.
  void scan_scheduler();

  Tasks& queue_;
  // Shared with the scan tasks, which may outlive the scheduler object.
  std::shared_ptr<state> state_;
  std::thread thread_;
};

}  // namespace vo
