// Slots hold the key's whole hash, so that a probe makes a name only for the
// key it was asked for; patterns live in a map of their own, so that a folder
// of a million batches costs its slots and one pattern rather than a million
// names.
#include "platform/name_table.h"

namespace platform {

bool ByteBudget::Take(size_t bytes) noexcept {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used + bytes > limit()) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

NameTable::~NameTable() = default;

size_t NameTable::Home(uint64_t stored) const noexcept {
  // The key's hash mixed once more, so that its low bits choose the slot.
  uint64_t x = stored;
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  return static_cast<size_t>(x) & (hashes_.size() - 1);
}

void CasePattern(std::string_view key, std::string_view name, std::string& pattern) {
  bool ascii = name.size() == key.size();
  for (size_t i = 0; ascii && i < name.size(); ++i) {
    ascii = static_cast<unsigned char>(name[i]) < 0x80;
  }
  if (!ascii) {
    pattern.assign(1, 'l').append(name);
    return;
  }
  // 'm', the length, then one bit a letter, set where the name has it in lower case.
  pattern.assign(2 + (name.size() + 7) / 8, '\0');
  pattern[0] = 'm';
  pattern[1] = static_cast<char>(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != key[i]) pattern[2 + i / 8] = static_cast<char>(pattern[2 + i / 8] | (1 << (i % 8)));
  }
}

std::optional<uint32_t> NameTable::FindPattern(const std::string& pattern) const {
  if (last_id_ != UINT32_MAX && *patterns_[last_id_] == pattern) return last_id_;
  const auto it = pattern_ids_.find(pattern);
  if (it == pattern_ids_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> NameTable::Intern(const std::string& pattern, ByteBudget& budget) {
  if (const std::optional<uint32_t> known = FindPattern(pattern)) {
    ++pattern_names_[*known];
    last_id_ = *known;
    return known;
  }
  const size_t cost = pattern.size() + kPatternBytes;
  if (!budget.Take(cost)) return std::nullopt;
  uint32_t id;
  if (!free_ids_.empty()) {
    id = free_ids_.back();
    free_ids_.pop_back();
  } else {
    id = static_cast<uint32_t>(patterns_.size());
    patterns_.push_back(nullptr);
    pattern_names_.push_back(0);
  }
  const auto it = pattern_ids_.emplace(pattern, id).first;
  patterns_[id] = &it->first;
  pattern_names_[id] = 1;
  pattern_bytes_ += cost;
  last_id_ = id;
  return id;
}

void NameTable::Release(uint32_t id, ByteBudget& budget) noexcept {
  if (--pattern_names_[id] != 0) return;
  const size_t cost = patterns_[id]->size() + kPatternBytes;
  pattern_ids_.erase(*patterns_[id]);
  patterns_[id] = nullptr;
  free_ids_.push_back(id);
  if (last_id_ == id) last_id_ = UINT32_MAX;
  pattern_bytes_ -= cost;
  budget.Give(cost);
}

bool NameTable::RoomForOne(ByteBudget& budget) {
  const size_t capacity = hashes_.size();
  if (capacity == 0) return Rehash(16, budget);
  if ((size_ + dropped_slots_ + 1) * 4 <= capacity * 3) return true;
  // Twice the slots when the live names take more than half, else as many,
  // cleared of the dropped ones.
  if (Rehash((size_ + 1) * 2 > capacity ? capacity * 2 : capacity, budget)) return true;
  // Past what the budget allows, the slots fill further.
  return (size_ + dropped_slots_ + 1) * 8 <= capacity * 7;
}

bool NameTable::Rehash(size_t capacity, ByteBudget& budget) {
  if (!budget.Take(capacity * kSlotBytes)) return false;
  std::vector<uint64_t> hashes(capacity, kEmpty);
  std::vector<uint32_t> ids(capacity, 0);
  hashes_.swap(hashes);
  ids_.swap(ids);
  for (size_t j = 0; j < hashes.size(); ++j) {
    if (hashes[j] == kEmpty || hashes[j] == kDropped) continue;
    size_t i = Home(hashes[j]);
    while (hashes_[i] != kEmpty) i = (i + 1) & (capacity - 1);
    hashes_[i] = hashes[j];
    ids_[i] = ids[j];
  }
  budget.Give(hashes.size() * kSlotBytes);
  dropped_slots_ = 0;
  return true;
}

bool NameTable::Erase(uint64_t hash, std::string_view key, std::string_view name, ByteBudget& budget) {
  if (size_ == 0) return false;
  thread_local std::string pattern;
  CasePattern(key, name, pattern);
  const std::optional<uint32_t> id = FindPattern(pattern);
  if (!id) return false;
  const uint64_t stored = Stored(hash);
  const size_t mask = hashes_.size() - 1;
  for (size_t i = Home(stored); hashes_[i] != kEmpty; i = (i + 1) & mask) {
    if (hashes_[i] != stored || ids_[i] != *id) continue;
    hashes_[i] = kDropped;
    --size_;
    ++dropped_slots_;
    Release(*id, budget);
    return true;
  }
  return false;
}

void NameTable::Clear(ByteBudget& budget) noexcept {
  budget.Give(bytes());
  hashes_ = std::vector<uint64_t>();
  ids_ = std::vector<uint32_t>();
  pattern_ids_ = std::unordered_map<std::string, uint32_t>();
  patterns_ = std::vector<const std::string*>();
  pattern_names_ = std::vector<uint32_t>();
  free_ids_ = std::vector<uint32_t>();
  last_id_ = UINT32_MAX;
  size_ = dropped_slots_ = pattern_bytes_ = 0;
}

}  // namespace platform
