/*
 * Each admission or release wakes all waiters, which recheck their ticket and the slot count under
 * the mutex.
 */
#include "app/util/img/build_slots.h"

namespace img {

BuildSlots::BuildSlots(unsigned capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

void BuildSlots::acquire() {
  util::MutexLock lock(&mu_);
  const uint64_t ticket = nextTicket_++;
  while (ticket != nowServing_ || inUse_ == capacity_) changed_.Wait();
  ++nowServing_;
  ++inUse_;
  // The next ticket may find a free slot too.
  changed_.SignalAll();
}

void BuildSlots::release() {
  util::MutexLock lock(&mu_);
  --inUse_;
  // Waking just one could pick a caller whose turn has not come, leaving the slot idle.
  changed_.SignalAll();
}

unsigned BuildSlots::InUse() {
  util::MutexLock lock(&mu_);
  return inUse_;
}

unsigned BuildSlots::Waiting() {
  util::MutexLock lock(&mu_);
  // With 5 tickets drawn and 3 admitted, 2 wait.
  return static_cast<unsigned>(nextTicket_ - nowServing_);
}

}  // namespace img
