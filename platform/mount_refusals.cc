// A fixed table of slots, filled in order and never emptied while requests
// run: a slot's device is published once with a compare-and-swap, its
// refusals are bits set into it. A reader that sees a device before its bits
// asks the file system once more, which is harmless. Two writers of one
// device meet at the same first free slot, so a device takes one slot.
#include "platform/mount_refusals.h"

#include <atomic>
#include <cstdint>

namespace platform {
namespace {

struct Slot {
  std::atomic<uint64_t> key{0};  // the device + 1; 0: free
  std::atomic<unsigned> refused{0};
};

Slot slots[kMountsRemembered];
std::atomic<bool> any_refusal{false};

uint64_t KeyOf(dev_t device) noexcept { return static_cast<uint64_t>(device) + 1; }

}  // namespace

bool AnyMountRefusal() noexcept { return any_refusal.load(std::memory_order_acquire); }

bool MountRefuses(dev_t device, Refusal what) noexcept {
  const uint64_t key = KeyOf(device);
  for (const Slot& slot : slots) {
    const uint64_t held = slot.key.load(std::memory_order_acquire);
    if (held == 0) return false;  // the slots after it are free too
    if (held == key) {
      return (slot.refused.load(std::memory_order_acquire) & static_cast<unsigned>(what)) != 0;
    }
  }
  return false;
}

void RememberMountRefusal(dev_t device, Refusal what) noexcept {
  const uint64_t key = KeyOf(device);
  if (key == 0) return;  // no device number maps to the free mark but this one
  for (Slot& slot : slots) {
    uint64_t held = slot.key.load(std::memory_order_acquire);
    // A failed exchange leaves in `held` the device of the writer that won.
    if (held == 0) slot.key.compare_exchange_strong(held, key, std::memory_order_acq_rel);
    if (held == 0 || held == key) {
      slot.refused.fetch_or(static_cast<unsigned>(what), std::memory_order_release);
      any_refusal.store(true, std::memory_order_release);
      return;
    }
  }
  // Every slot holds another mount: this one is asked every time.
}

void ForgetMountRefusals() noexcept {
  for (Slot& slot : slots) {
    slot.refused.store(0, std::memory_order_relaxed);
    slot.key.store(0, std::memory_order_relaxed);
  }
  any_refusal.store(false, std::memory_order_release);
}

}  // namespace platform
