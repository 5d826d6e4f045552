// A fixed number of slots for heavy work, handed out first come, first served.
#pragma once

#include <cstdint>

#include "app/util/mutex.h"

namespace img {

/// A counting semaphore that admits waiters in the order they arrived, so
/// that work asked for first (the top of a folder the client opened) is done
/// first. A slot holder must not wait for anything that another waiter of
/// these slots could hold: the slots are the innermost lock.
class BuildSlots {
 public:
  /// REQUIRES: capacity ≥ 1.
  explicit BuildSlots(unsigned capacity);
  BuildSlots(const BuildSlots&) = delete;
  BuildSlots& operator=(const BuildSlots&) = delete;

  /// Holds one slot for the lifetime of the scope.
  class Hold {
   public:
    explicit Hold(BuildSlots* slots) : slots_(slots) { slots_->acquire(); }
    ~Hold() { slots_->release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    BuildSlots* const slots_;
  };

  unsigned Capacity() const { return capacity_; }
  /// Slots held right now (tests and diagnostics).
  unsigned InUse();
  /// Callers waiting for a slot right now (tests and diagnostics).
  unsigned Waiting();

 private:
  void acquire() LOCKS_EXCLUDED(mu_);
  void release() LOCKS_EXCLUDED(mu_);

  const unsigned capacity_;
  util::Mutex mu_;
  util::CondVar changed_{&mu_};
  unsigned inUse_ GUARDED_BY(mu_) = 0;
  // Tickets: each caller draws nextTicket_; the caller whose ticket equals
  // nowServing_ is the next one in, as soon as a slot is free.
  uint64_t nextTicket_ GUARDED_BY(mu_) = 0;
  uint64_t nowServing_ GUARDED_BY(mu_) = 0;
};

}  // namespace img
