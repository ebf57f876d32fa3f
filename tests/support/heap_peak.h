// Counts the heap a program has in use, so that a test or a benchmark can see
// the most that was in use at once while it ran. Replaces the global
// operator new and delete: include it in exactly one file of a program.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace heap_peak {

inline std::atomic<long long> in_use{0};
inline std::atomic<long long> peak{0};

inline void* Allocate(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const long long now = in_use += static_cast<long long>(malloc_usable_size(p));
  long long seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

inline void Release(void* p) noexcept {
  if (!p) return;
  in_use -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

// Starts a measurement: the peak is what is in use now.
inline long long Start() {
  const long long now = in_use.load();
  peak = now;
  return now;
}

}  // namespace heap_peak

void* operator new(size_t size) { return heap_peak::Allocate(size); }
void* operator new[](size_t size) { return heap_peak::Allocate(size); }
void operator delete(void* p) noexcept { heap_peak::Release(p); }
void operator delete[](void* p) noexcept { heap_peak::Release(p); }
void operator delete(void* p, size_t) noexcept { heap_peak::Release(p); }
void operator delete[](void* p, size_t) noexcept { heap_peak::Release(p); }
