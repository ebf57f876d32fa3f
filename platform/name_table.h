// The names of one folder as the name index keeps them: for each upper-cased
// key, the one host name that stands for it. Every byte it holds is taken from
// a ByteBudget first, so a bound on the budget bounds the tables together.
// Internal to the platform layer; not thread-safe (the index locks each
// folder's table).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

// Bytes shared out up to a limit. Any thread.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  // Takes `bytes` and returns true, or returns false when they would pass the limit.
  bool Take(size_t bytes) noexcept;
  // Gives back `bytes` taken before.
  void Give(size_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  size_t limit() const noexcept { return limit_.load(std::memory_order_relaxed); }
  void set_limit(size_t limit) noexcept { limit_.store(limit, std::memory_order_relaxed); }

 private:
  std::atomic<size_t> used_{0};
  std::atomic<size_t> limit_;
};

// An open-addressed table of 8-byte slots (the high 32 bits of the key's hash,
// which also choose the first slot, and the place of the name) over the names themselves, packed with a length byte in
// 64 KiB blocks: 11 to 22 bytes of slots a name beside the name and its
// length byte.
// Growing to twice the slots holds the old and the new slots for a moment and
// takes both from the budget first; names dropped leave their bytes in the
// blocks until they are as many as the live ones, when the live ones are
// copied into fresh blocks.
class NameTable {
 public:
  NameTable() = default;
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;
  ~NameTable();  // the bytes must have been given back with Clear

  // Returns the name kept for `key` (whose hash is `hash`). `same_key(name,
  // key)` tells whether a kept name has the key, to tell keys of one hash apart.
  template <typename SameKey>
  std::optional<std::string_view> Find(uint64_t hash, std::string_view key, SameKey same_key) const;

  // Keeps `name` for `key` unless a name that comes first in byte order is
  // kept for it already. Sets `*variant` when another name had the key.
  // Returns false, having changed nothing, when the budget refuses the bytes.
  template <typename SameKey>
  bool Insert(uint64_t hash, std::string_view key, std::string_view name, ByteBudget& budget,
              bool* variant, SameKey same_key);

  // Drops the name kept for `key` when it is `name`; returns whether it did.
  template <typename SameKey>
  bool Erase(uint64_t hash, std::string_view key, std::string_view name, SameKey same_key);

  // Drops every name and gives back every byte to `budget`.
  void Clear(ByteBudget& budget) noexcept;

  size_t size() const noexcept { return size_; }
  size_t bytes() const noexcept { return slots_.size() * sizeof(uint64_t) + blocks_.size() * kBlockBytes; }

 private:
  static constexpr size_t kBlockBytes = 64 << 10;
  static constexpr uint64_t kEmpty = 0;
  static constexpr uint64_t kDropped = 1;
  static constexpr uint32_t kFirstRef = 2;

  std::string_view NameAt(uint32_t ref) const noexcept;
  // Copies `name` into the blocks; nothing when the budget refuses a new block.
  std::optional<uint32_t> Append(std::string_view name, ByteBudget& budget);
  // Moves the live names into `capacity` slots, and with `compact` into
  // fresh blocks too, leaving out the bytes of names dropped.
  bool Rehash(size_t capacity, ByteBudget& budget, bool compact);
  // The slot of `key`, or of the first free one where it would go (`found` tells).
  template <typename SameKey>
  size_t Probe(uint64_t hash, std::string_view key, SameKey same_key, bool& found) const;

  std::vector<uint64_t> slots_;  // hash >> 32 << 32 | ref; kEmpty, kDropped
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_used_ = kBlockBytes;  // bytes used in the last block
  size_t size_ = 0;
  size_t dropped_slots_ = 0;
  size_t dead_bytes_ = 0;  // of names no longer kept
  size_t live_bytes_ = 0;
};

template <typename SameKey>
size_t NameTable::Probe(uint64_t hash, std::string_view key, SameKey same_key, bool& found) const {
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = hash >> 32;
  size_t free_slot = SIZE_MAX;
  for (size_t i = tag & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == kEmpty) {
      found = false;
      return free_slot != SIZE_MAX ? free_slot : i;
    }
    if (slot == kDropped) {
      if (free_slot == SIZE_MAX) free_slot = i;
    } else if (slot >> 32 == tag && same_key(NameAt(static_cast<uint32_t>(slot)), key)) {
      found = true;
      return i;
    }
  }
}

template <typename SameKey>
std::optional<std::string_view> NameTable::Find(uint64_t hash, std::string_view key, SameKey same_key) const {
  if (size_ == 0) return std::nullopt;
  bool found = false;
  const size_t i = Probe(hash, key, same_key, found);
  if (!found) return std::nullopt;
  return NameAt(static_cast<uint32_t>(slots_[i]));
}

template <typename SameKey>
bool NameTable::Insert(uint64_t hash, std::string_view key, std::string_view name, ByteBudget& budget,
                       bool* variant, SameKey same_key) {
  if (name.size() > 255) return true;  // longer than any host name: never on disk
  // At most three slots in four taken, live or dropped: past that, twice the
  // slots when the live names take more than half, else as many, cleared of
  // the dropped ones.
  if ((size_ + dropped_slots_ + 1) * 4 > slots_.size() * 3) {
    size_t capacity = slots_.empty() ? 16 : slots_.size();
    if ((size_ + 1) * 2 > capacity) capacity *= 2;
    if (!Rehash(capacity, budget, /*compact=*/false)) return false;
  }
  if (dead_bytes_ > kBlockBytes && dead_bytes_ > live_bytes_) {
    if (!Rehash(slots_.size(), budget, /*compact=*/true)) return false;
  }
  bool found = false;
  const size_t i = Probe(hash, key, same_key, found);
  if (found) {
    const std::string_view kept = NameAt(static_cast<uint32_t>(slots_[i]));
    if (kept == name) return true;
    if (variant != nullptr) *variant = true;
    if (kept < name) return true;
  }
  const std::optional<uint32_t> ref = Append(name, budget);
  if (!ref) return false;
  if (found) {
    const size_t old = NameAt(static_cast<uint32_t>(slots_[i])).size() + 1;
    dead_bytes_ += old;
    live_bytes_ -= old;
  } else {
    if (slots_[i] == kDropped) --dropped_slots_;
    ++size_;
  }
  slots_[i] = (hash >> 32 << 32) | *ref;
  return true;
}

template <typename SameKey>
bool NameTable::Erase(uint64_t hash, std::string_view key, std::string_view name, SameKey same_key) {
  if (size_ == 0) return false;
  bool found = false;
  const size_t i = Probe(hash, key, same_key, found);
  if (!found || NameAt(static_cast<uint32_t>(slots_[i])) != name) return false;
  slots_[i] = kDropped;
  --size_;
  ++dropped_slots_;
  dead_bytes_ += name.size() + 1;
  live_bytes_ -= name.size() + 1;
  return true;
}

}  // namespace platform
