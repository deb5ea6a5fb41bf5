#pragma once
// Plain operator new, sized to what is asked, for a handler that lives long.

#include <cstddef>
#include <memory>

namespace telvaro {

/// Carried by the idle wait's handler, so that the wait, which lasts as long as the
/// connection is idle, gets a block of its own size: without it Asio hands the wait a
/// block its thread recycled from an earlier, larger operation, typically an accept.
template <typename T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() noexcept = default;
  template <typename U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <typename U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace telvaro
