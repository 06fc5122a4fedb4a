#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace quill::http2 {

// An allocator that keeps a few freed blocks of one type per thread and hands them out again. Per-stream
// objects come and go by the hundred per read on a busy connection, more than glibc's per-thread cache holds,
// so that each would otherwise cost a trip through malloc's bins.
template <class T>
class Recycled {
 public:
  using value_type = T;

  Recycled() noexcept = default;
  template <class U>
  Recycled(const Recycled<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n == 1) {
      auto& blocks = kept();
      if (!blocks.empty()) {
        void* block = blocks.back();
        blocks.pop_back();
        return static_cast<T*>(block);
      }
    }
    return std::allocator<T>().allocate(n);
  }

  void deallocate(T* pointer, std::size_t n) noexcept {
    if (n == 1) {
      auto& blocks = kept();
      if (blocks.size() < kKept) {
        blocks.push_back(pointer);
        return;
      }
    }
    std::allocator<T>().deallocate(pointer, n);
  }

  template <class U>
  bool operator==(const Recycled<U>&) const noexcept {
    return true;
  }

 private:
  // As many as a connection has streams open at once (the announced limit is 250).
  static constexpr std::size_t kKept = 256;

  struct Kept {
    Kept() { blocks.reserve(kKept); }
    ~Kept() {
      for (void* block : blocks) std::allocator<T>().deallocate(static_cast<T*>(block), 1);
    }
    std::vector<void*> blocks;
  };

  static std::vector<void*>& kept() {
    thread_local Kept kept;
    return kept.blocks;
  }
};

}  // namespace quill::http2

namespace quill::http2 {

// The allocator of a stream's short-lived buffers: its answer bytes, its header blocks. Blocks up to 16 KiB come
// in five sizes (1, 2, 4, 8, 16 KiB), and a few freed ones of each are kept per thread for the next streams: a
// small answer's buffers then cost no trip through malloc. Elements are left uninitialised when a vector grows,
// since every byte is written before it is read.
template <class T = std::uint8_t>
class KeptBlocks {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks come from operator new");

 public:
  using value_type = T;

  KeptBlocks() noexcept = default;
  template <class U>
  KeptBlocks(const KeptBlocks<U>&) noexcept {}

  T* allocate(std::size_t n) {
    return reinterpret_cast<T*>(allocateBytes(n * sizeof(T)));
  }
  void deallocate(T* pointer, std::size_t n) noexcept {
    deallocateBytes(reinterpret_cast<std::uint8_t*>(pointer), n * sizeof(T));
  }

  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const KeptBlocks<U>&) const noexcept {
    return true;
  }

 private:
  static std::uint8_t* allocateBytes(std::size_t n) {
    const int size = sizeClass(n);
    if (size < 0) return std::allocator<std::uint8_t>().allocate(n);
    auto& blocks = kept()[static_cast<std::size_t>(size)];
    if (!blocks.empty()) {
      std::uint8_t* block = blocks.back();
      blocks.pop_back();
      return block;
    }
    return std::allocator<std::uint8_t>().allocate(kSmallest << size);
  }

  static void deallocateBytes(std::uint8_t* pointer, std::size_t n) noexcept {
    const int size = sizeClass(n);
    if (size < 0) {
      std::allocator<std::uint8_t>().deallocate(pointer, n);
      return;
    }
    auto& blocks = kept()[static_cast<std::size_t>(size)];
    if (blocks.size() < (kKeptBytesPerSize >> size) / kSmallest) {
      blocks.push_back(pointer);
      return;
    }
    std::allocator<std::uint8_t>().deallocate(pointer, kSmallest << size);
  }

  static constexpr std::size_t kSmallest = 1024;
  static constexpr int kSizes = 5;
  // At most 128 KiB of each size, 640 KiB in all per thread: room for a burst of small answers (128 of
  // 1 KiB) while a burst of large ones keeps little.
  static constexpr std::size_t kKeptBytesPerSize = 128 * 1024;

  static int sizeClass(std::size_t n) noexcept {
    for (int size = 0; size < kSizes; ++size) {
      if (n <= (kSmallest << size)) return size;
    }
    return -1;
  }

  struct Kept {
    Kept() {
      for (int size = 0; size < kSizes; ++size) {
        lists[static_cast<std::size_t>(size)].reserve((kKeptBytesPerSize >> size) / kSmallest);
      }
    }
    ~Kept() {
      for (int size = 0; size < kSizes; ++size) {
        for (auto* block : lists[static_cast<std::size_t>(size)]) {
          std::allocator<std::uint8_t>().deallocate(block, kSmallest << size);
        }
      }
    }
    std::array<std::vector<std::uint8_t*>, kSizes> lists;
  };

  static std::array<std::vector<std::uint8_t*>, kSizes>& kept() {
    thread_local Kept kept;
    return kept.lists;
  }
};

}  // namespace quill::http2
