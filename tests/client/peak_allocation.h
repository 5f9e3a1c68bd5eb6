// Counts every operator new of the test program that includes this header, so a test can tell
// how much a call allocated at its peak. Include it from exactly one file of a test program:
// it replaces the program's global operator new and delete.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace testing_support {
namespace peak_detail {

// A header in front of each block remembers its size.
inline constexpr std::size_t kHeader = alignof(std::max_align_t);
inline std::atomic<std::size_t> live{0};
inline std::atomic<std::size_t> peak{0};

inline void* counted_new(std::size_t n) {
  void* block = std::malloc(n + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = n;
  const std::size_t now = live.fetch_add(n) + n;
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return static_cast<char*>(block) + kHeader;
}

inline void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  live.fetch_sub(*static_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace peak_detail

/// The most that `f` allocated at once beyond what was live before it (counted over every
/// thread, so nothing else should run meanwhile).
template <class F>
std::size_t peak_allocation(F f) {
  const std::size_t before = peak_detail::live.load();
  peak_detail::peak.store(before);
  f();
  return peak_detail::peak.load() - before;
}

}  // namespace testing_support

void* operator new(std::size_t n) { return testing_support::peak_detail::counted_new(n); }
void* operator new[](std::size_t n) { return testing_support::peak_detail::counted_new(n); }
void operator delete(void* p) noexcept { testing_support::peak_detail::counted_delete(p); }
void operator delete[](void* p) noexcept { testing_support::peak_detail::counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept {
  testing_support::peak_detail::counted_delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  testing_support::peak_detail::counted_delete(p);
}
