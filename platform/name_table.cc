// Slots hold 32 bits of the hash beside the name's place, so that a probe
// compares names only when those bits agree; names live in blocks, never in
// an allocation of their own, so that a folder of a million names costs a
// few dozen allocations rather than a million.
#include "platform/name_table.h"

#include <cstring>

namespace platform {

bool ByteBudget::Take(size_t bytes) noexcept {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used + bytes > limit()) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

NameTable::~NameTable() = default;

std::string_view NameTable::NameAt(uint32_t ref) const noexcept {
  const uint32_t place = ref - kFirstRef;
  const char* at = blocks_[place >> 16].get() + (place & 0xFFFF);
  return std::string_view(at + 1, static_cast<unsigned char>(at[0]));
}

std::optional<uint32_t> NameTable::Append(std::string_view name, ByteBudget& budget) {
  const size_t need = name.size() + 1;  // names are at most 255 bytes (Insert)
  if (block_used_ + need > kBlockBytes) {
    // 65,535 blocks at most, so that a place fits in 32 bits with the markers.
    if (blocks_.size() >= 0xFFFF || !budget.Take(kBlockBytes)) return std::nullopt;
    blocks_.push_back(std::make_unique<char[]>(kBlockBytes));
    block_used_ = 0;
  }
  char* at = blocks_.back().get() + block_used_;
  at[0] = static_cast<char>(name.size());
  std::memcpy(at + 1, name.data(), name.size());
  const uint32_t ref = static_cast<uint32_t>(((blocks_.size() - 1) << 16) | block_used_) + kFirstRef;
  block_used_ += need;
  live_bytes_ += need;
  return ref;
}

bool NameTable::Rehash(size_t capacity, ByteBudget& budget, bool compact) {
  if (!budget.Take(capacity * sizeof(uint64_t))) return false;
  std::vector<uint64_t> slots(capacity, kEmpty);
  slots.shrink_to_fit();
  // Compacting copies the live names into fresh blocks first.
  NameTable fresh;
  const size_t mask = capacity - 1;
  for (uint64_t& slot : slots_) {
    if (slot == kEmpty || slot == kDropped) continue;
    uint32_t ref = static_cast<uint32_t>(slot);
    if (compact) {
      const std::optional<uint32_t> moved = fresh.Append(NameAt(ref), budget);
      if (!moved) {
        budget.Give(capacity * sizeof(uint64_t) + fresh.blocks_.size() * kBlockBytes);
        fresh.blocks_.clear();
        return false;
      }
      ref = *moved;
    }
    size_t i = (slot >> 32) & mask;
    while (slots[i] != kEmpty) i = (i + 1) & mask;
    slots[i] = (slot >> 32 << 32) | ref;
  }
  budget.Give(slots_.size() * sizeof(uint64_t));
  slots_.swap(slots);
  dropped_slots_ = 0;
  if (compact) {
    budget.Give(blocks_.size() * kBlockBytes);
    blocks_.swap(fresh.blocks_);
    block_used_ = fresh.block_used_;
    live_bytes_ = fresh.live_bytes_;
    dead_bytes_ = 0;
  }
  // `fresh` now holds the old blocks, whose bytes were given back.
  return true;
}

void NameTable::Clear(ByteBudget& budget) noexcept {
  budget.Give(bytes());
  slots_ = std::vector<uint64_t>();
  blocks_.clear();
  block_used_ = kBlockBytes;
  size_ = dropped_slots_ = dead_bytes_ = live_bytes_ = 0;
}

}  // namespace platform
