// The names of one folder as the name index keeps them, without the names
// themselves: for each host name, the 64-bit hash of its upper-cased key and
// its case pattern (which of its letters are lower case), from which the
// name is made again out of the key that a lookup brings. The names of one
// folder share a handful of patterns (every batch of a store has one), so a
// name costs its slot alone. Every byte it holds is taken from a ByteBudget
// first, so a bound on the budget bounds the tables together. Internal to the
// platform layer; not thread-safe (the index locks each folder's table).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Puts in `pattern` the case pattern of the host name `name`, whose key is
// `key`: the positions of its lower-case letters when it is ASCII, else the
// name itself.
void CasePattern(std::string_view key, std::string_view name, std::string& pattern);

// Returns the name that `pattern` makes of `key`, or nothing when it makes
// none. `same_key(name, key)` tells whether a name kept whole has the key.
template <typename SameKey>
std::optional<std::string> NameFromPattern(std::string_view pattern, std::string_view key, SameKey same_key) {
  if (pattern[0] == 'l') {
    const std::string_view name = pattern.substr(1);
    if (!same_key(name, key)) return std::nullopt;
    return std::string(name);
  }
  if (static_cast<unsigned char>(pattern[1]) != key.size()) return std::nullopt;
  std::string name(key);
  for (size_t i = 0; i < name.size(); ++i) {
    if ((static_cast<unsigned char>(pattern[2 + i / 8]) >> (i % 8) & 1) == 0) continue;
    if (name[i] < 'A' || name[i] > 'Z') return std::nullopt;  // another key of the hash
    name[i] = static_cast<char>(name[i] - 'A' + 'a');
  }
  return name;
}

// An open-addressed table of 12-byte slots (the key's hash and the number of
// the name's pattern), at most three in four taken: 16 to 32 bytes a name.
// A pattern is the set of positions whose letter the name has in lower case
// when the name is ASCII, and the name itself otherwise; each distinct one
// costs its bytes and kPatternBytes once, and goes when its last name goes.
// Growing to twice the slots holds the old and the new slots for a moment and
// takes both from the budget first; when the budget refuses them, the slots
// fill up to seven in eight (longer probes) before a name is refused.
// Costs: a lookup or a change, one probe run and no allocation but the name
// returned; a key of two names that differ only in case holds both.
class NameTable {
 public:
  // What each distinct pattern costs beside its bytes: its place in the map
  // and in the lists.
  static constexpr size_t kPatternBytes = 96;

  NameTable() = default;
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;
  ~NameTable();  // the bytes must have been given back with Clear

  // Returns the first name in byte order of those kept for `key` (whose hash
  // is `hash`). `same_key(name, key)` tells whether a name kept whole has the
  // key, to tell keys of one hash apart.
  template <typename SameKey>
  std::optional<std::string> Find(uint64_t hash, std::string_view key, SameKey same_key) const;

  // Keeps `name`, whose key is `key`. Sets `*variant` when another name with
  // the key is kept. Returns false, having changed nothing that a lookup
  // sees, when the budget refuses the bytes.
  template <typename SameKey>
  bool Insert(uint64_t hash, std::string_view key, std::string_view name, ByteBudget& budget,
              bool* variant, SameKey same_key);

  // Drops `name`, whose key is `key`; returns whether it was kept.
  bool Erase(uint64_t hash, std::string_view key, std::string_view name, ByteBudget& budget);

  // Drops every name and gives back every byte to `budget`.
  void Clear(ByteBudget& budget) noexcept;

  size_t size() const noexcept { return size_; }
  size_t bytes() const noexcept { return hashes_.size() * kSlotBytes + pattern_bytes_; }
  size_t patterns() const noexcept { return pattern_ids_.size(); }

 private:
  static constexpr size_t kSlotBytes = sizeof(uint64_t) + sizeof(uint32_t);
  static constexpr uint64_t kEmpty = 0;
  static constexpr uint64_t kDropped = 1;

  // The hash as a slot holds it, never one of the two markers.
  static uint64_t Stored(uint64_t hash) noexcept { return hash < 2 ? hash + 2 : hash; }
  size_t Home(uint64_t stored) const noexcept;
  // The name that pattern `id` makes of `key`, or nothing when it cannot.
  template <typename SameKey>
  std::optional<std::string> NameOf(uint32_t id, std::string_view key, SameKey same_key) const;
  std::optional<uint32_t> FindPattern(const std::string& pattern) const;
  // The number of `pattern`, one more name counted; nothing when the budget refuses.
  std::optional<uint32_t> Intern(const std::string& pattern, ByteBudget& budget);
  void Release(uint32_t id, ByteBudget& budget) noexcept;
  // Makes room for one more slot taken; false when the budget allows none.
  bool RoomForOne(ByteBudget& budget);
  // Moves the names into `capacity` slots, leaving out the dropped ones.
  bool Rehash(size_t capacity, ByteBudget& budget);

  std::vector<uint64_t> hashes_;  // Stored(hash); kEmpty, kDropped
  std::vector<uint32_t> ids_;     // the pattern of each slot taken
  std::unordered_map<std::string, uint32_t> pattern_ids_;
  std::vector<const std::string*> patterns_;  // by number: the map's keys
  std::vector<uint32_t> pattern_names_;        // by number: the names with it
  std::vector<uint32_t> free_ids_;
  uint32_t last_id_ = UINT32_MAX;  // the pattern of the last name kept
  size_t size_ = 0;
  size_t dropped_slots_ = 0;
  size_t pattern_bytes_ = 0;
};

template <typename SameKey>
std::optional<std::string> NameTable::NameOf(uint32_t id, std::string_view key, SameKey same_key) const {
  return NameFromPattern(*patterns_[id], key, same_key);
}

template <typename SameKey>
std::optional<std::string> NameTable::Find(uint64_t hash, std::string_view key, SameKey same_key) const {
  if (size_ == 0) return std::nullopt;
  const uint64_t stored = Stored(hash);
  const size_t mask = hashes_.size() - 1;
  std::optional<std::string> first;
  for (size_t i = Home(stored); hashes_[i] != kEmpty; i = (i + 1) & mask) {
    if (hashes_[i] != stored) continue;
    std::optional<std::string> name = NameOf(ids_[i], key, same_key);
    if (name && (!first || *name < *first)) first = std::move(name);
  }
  return first;
}

template <typename SameKey>
bool NameTable::Insert(uint64_t hash, std::string_view key, std::string_view name, ByteBudget& budget,
                       bool* variant, SameKey same_key) {
  if (name.size() > 255) return true;  // longer than any host name: never on disk
  thread_local std::string pattern;
  CasePattern(key, name, pattern);
  const uint64_t stored = Stored(hash);
  if (size_ != 0) {
    const std::optional<uint32_t> known = FindPattern(pattern);
    const size_t mask = hashes_.size() - 1;
    for (size_t i = Home(stored); hashes_[i] != kEmpty; i = (i + 1) & mask) {
      if (hashes_[i] != stored) continue;
      if (known && ids_[i] == *known) return true;  // kept already
      if (variant != nullptr && NameOf(ids_[i], key, same_key)) *variant = true;
    }
  }
  if (!RoomForOne(budget)) return false;
  const std::optional<uint32_t> id = Intern(pattern, budget);
  if (!id) return false;
  const size_t mask = hashes_.size() - 1;
  size_t i = Home(stored);
  while (hashes_[i] != kEmpty && hashes_[i] != kDropped) i = (i + 1) & mask;
  if (hashes_[i] == kDropped) --dropped_slots_;
  hashes_[i] = stored;
  ids_[i] = *id;
  ++size_;
  return true;
}

}  // namespace platform
