// The allocator of the connections' read buffers. A keep-alive connection
// gives its buffer back while it waits for the next request, so each
// request would allocate a fresh one; each thread instead keeps up to
// kKeptReadBlocks freed blocks of the first read's size for its next
// connections. Blocks of other sizes come from the heap as usual. Any
// thread may allocate and free; each keeps its own blocks, without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <new>

namespace host {

// The size of a read buffer's first block, and how many freed ones a thread keeps.
inline constexpr size_t kReadBlock = 4096;
inline constexpr size_t kKeptReadBlocks = 16;

template <class T>
class ReadBufferAllocator {
 public:
  using value_type = T;
  ReadBufferAllocator() = default;
  template <class U>
  ReadBufferAllocator(const ReadBufferAllocator<U>&) {}

  T* allocate(size_t n) {
    Kept& kept = ThreadKept();
    if (n * sizeof(T) == kReadBlock && kept.count > 0) return static_cast<T*>(kept.blocks[--kept.count]);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    Kept& kept = ThreadKept();
    if (n * sizeof(T) == kReadBlock && kept.count < kKeptReadBlocks) {
      kept.blocks[kept.count++] = p;
      return;
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const ReadBufferAllocator<U>&) const { return true; }

 private:
  struct Kept {
    std::array<void*, kKeptReadBlocks> blocks{};
    size_t count = 0;
    ~Kept() {
      for (size_t i = 0; i < count; ++i) ::operator delete(blocks[i]);
    }
  };
  static Kept& ThreadKept() {
    thread_local Kept kept;
    return kept;
  }
};

}  // namespace host
