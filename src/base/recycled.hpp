#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace quill {

// The thread's one `Kept` for `Tag`, made from `args` on first use; null once the thread is ending and it is
// gone, so that what the thread's last objects give back then goes to the heap instead.
template <class Tag, class Kept, class... Args>
Kept* keptForThread(Args&&... args) {
  // Constant-initialised and trivially destructible, so that reading them costs no guard and they can still be
  // read while the thread's other objects go: once made, the `Kept` is one load away.
  thread_local Kept* made = nullptr;
  thread_local bool gone = false;
  if (made != nullptr) [[likely]] return made;
  if (gone) return nullptr;
  struct Holder {
    Holder(bool& gone, Kept*& made, Args&&... args) : gone(gone), made(made), kept(std::forward<Args>(args)...) {}
    ~Holder() {
      gone = true;
      made = nullptr;
    }
    bool& gone;
    Kept*& made;
    Kept kept;
  };
  thread_local Holder holder(gone, made, std::forward<Args>(args)...);
  made = &holder.kept;
  return made;
}

// Freed blocks kept per thread in `Sizes` lists, one per block size, to be handed out again. Per-stream objects
// come and go by the hundred per read on a busy connection, more than glibc's per-thread cache holds, so that
// each would otherwise cost a trip through malloc's bins. Every list of every instantiation is its own.
template <class Tag, std::size_t Sizes>
class Shelves {
 public:
  using Lists = std::array<std::vector<void*>, Sizes>;

  using Release = void (*)(void* block, std::size_t size);
  using Limit = std::size_t (*)(std::size_t size);

  // The thread's lists, made on first use with room for `limit(size)` blocks each; null once the thread is
  // ending and they are gone. `release` frees a kept block when the thread ends.
  static Lists* lists(Release release, Limit limit) {
    struct Kept {
      Kept(Release release, Limit limit) : release(release) {
        for (std::size_t size = 0; size < Sizes; ++size) lists[size].reserve(limit(size));
      }
      ~Kept() {
        for (std::size_t size = 0; size < Sizes; ++size) {
          for (void* block : lists[size]) release(block, size);
        }
      }
      Release release;
      Lists lists;
    };
    Kept* kept = keptForThread<Shelves, Kept>(release, limit);
    return kept == nullptr ? nullptr : &kept->lists;
  }
};

// An allocator of single objects of one type, from blocks kept per thread (as many as a connection has
// streams open at once: the announced limit is 250).
template <class T>
class Recycled {
 public:
  using value_type = T;

  Recycled() noexcept = default;
  template <class U>
  Recycled(const Recycled<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n == 1) {
      if (auto* lists = shelves(); lists != nullptr && !(*lists)[0].empty()) {
        void* block = (*lists)[0].back();
        (*lists)[0].pop_back();
        return static_cast<T*>(block);
      }
    }
    return std::allocator<T>().allocate(n);
  }

  void deallocate(T* pointer, std::size_t n) noexcept {
    if (n == 1) {
      if (auto* lists = shelves(); lists != nullptr && (*lists)[0].size() < kKept) {
        (*lists)[0].push_back(pointer);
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
  static constexpr std::size_t kKept = 256;

  static typename Shelves<Recycled, 1>::Lists* shelves() {
    return Shelves<Recycled, 1>::lists(
        [](void* block, std::size_t) { std::allocator<T>().deallocate(static_cast<T*>(block), 1); },
        [](std::size_t) { return kKept; });
  }
};

// The allocator of short-lived buffers: a stream's answer bytes and header blocks, an HTTP/1.1 connection's
// read buffer. Blocks up to 16 KiB come in five sizes (1, 2, 4, 8, 16 KiB), and a few freed ones of each are
// kept per thread for the next users: a small answer's buffers then cost no trip through malloc. Elements are
// left uninitialised when a vector grows, since every byte is written before it is read.
template <class T = std::uint8_t>
class KeptBlocks {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks come from operator new");

 public:
  using value_type = T;

  KeptBlocks() noexcept = default;
  template <class U>
  KeptBlocks(const KeptBlocks<U>&) noexcept {}

  T* allocate(std::size_t n) { return reinterpret_cast<T*>(allocateBytes(n * sizeof(T))); }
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
  static constexpr std::size_t kSmallest = 1024;
  static constexpr std::size_t kSizes = 5;
  // At most 128 KiB of each larger size, and 512 blocks of the smallest, 1 MiB in all per thread: a small
  // answer holds one of the smallest (its body; its header block too, should that outgrow its own room) from
  // its handler's start until the writer has sent it, so a burst of 128 small answers keeps its blocks, while
  // a burst of large ones keeps little.
  static constexpr std::size_t kKeptBytesPerSize = 128 * 1024;
  static constexpr std::size_t kKeptSmallest = 512;

  static std::size_t limit(std::size_t size) noexcept {
    return size == 0 ? kKeptSmallest : (kKeptBytesPerSize >> size) / kSmallest;
  }

  // One set of lists for every element type: the blocks are bytes.
  static Shelves<KeptBlocks<std::uint8_t>, kSizes>::Lists* shelves() {
    return Shelves<KeptBlocks<std::uint8_t>, kSizes>::lists(
        [](void* block, std::size_t size) {
          std::allocator<std::uint8_t>().deallocate(static_cast<std::uint8_t*>(block), kSmallest << size);
        },
        &limit);
  }

  static int sizeClass(std::size_t bytes) noexcept {
    for (std::size_t size = 0; size < kSizes; ++size) {
      if (bytes <= (kSmallest << size)) return static_cast<int>(size);
    }
    return -1;
  }

  static std::uint8_t* allocateBytes(std::size_t bytes) {
    const int size = sizeClass(bytes);
    if (size < 0) return std::allocator<std::uint8_t>().allocate(bytes);
    if (auto* lists = shelves(); lists != nullptr) {
      auto& blocks = (*lists)[static_cast<std::size_t>(size)];
      if (!blocks.empty()) {
        void* block = blocks.back();
        blocks.pop_back();
        return static_cast<std::uint8_t*>(block);
      }
    }
    return std::allocator<std::uint8_t>().allocate(kSmallest << size);
  }

  static void deallocateBytes(std::uint8_t* pointer, std::size_t bytes) noexcept {
    const int size = sizeClass(bytes);
    if (size < 0) {
      std::allocator<std::uint8_t>().deallocate(pointer, bytes);
      return;
    }
    if (auto* lists = shelves(); lists != nullptr) {
      auto& blocks = (*lists)[static_cast<std::size_t>(size)];
      if (blocks.size() < limit(static_cast<std::size_t>(size))) {
        blocks.push_back(pointer);
        return;
      }
    }
    std::allocator<std::uint8_t>().deallocate(pointer, kSmallest << size);
  }
};

// A growable array of trivially copyable elements in kept blocks, written through the pointer `extend` gives:
// for what is built a few elements at a time, where a vector's growth checks cost more than the copies. The
// first `Inline` elements fit in the array itself, so a typical one costs no block at all; its elements then
// move with it, which is why it is neither copied nor moved.
template <class T, std::size_t Inline = 0>
class KeptArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  KeptArray() noexcept : elements_(inlineElements()), capacity_(Inline) {}
  ~KeptArray() { release(); }
  KeptArray(const KeptArray&) = delete;
  KeptArray& operator=(const KeptArray&) = delete;

  // Room for `count` more elements at the end, uninitialised; earlier pointers into the array may move.
  T* extend(std::size_t count) {
    if (size_ + count > capacity_) [[unlikely]] grow(size_ + count);
    T* at = elements_ + size_;
    size_ += count;
    return at;
  }
  void reserve(std::size_t capacity) {
    if (capacity > capacity_) grow(capacity);
  }
  void shrink(std::size_t size) noexcept { size_ = std::min(size_, size); }
  // Empty, with its block given back.
  void release() noexcept {
    giveBack();
    elements_ = inlineElements();
    size_ = 0;
    capacity_ = Inline;
  }

  T* data() noexcept { return elements_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<T> all() noexcept { return {elements_, size_}; }
  std::span<const T> all() const noexcept { return {elements_, size_}; }

 private:
  T* inlineElements() noexcept {
    if constexpr (Inline > 0) {
      return reinterpret_cast<T*>(inline_.data());
    } else {
      return nullptr;
    }
  }
  // Out of line, so that `extend`, called for nearly every element added, stays small enough to be inlined.
  [[gnu::noinline]] void grow(std::size_t capacity) {
    // A kept block holds 1 KiB at the least: use all of it.
    capacity = std::max({capacity, 2 * capacity_, std::size_t{1024} / sizeof(T)});
    T* moved = KeptBlocks<T>().allocate(capacity);
    if (size_ > 0) std::memcpy(static_cast<void*>(moved), elements_, size_ * sizeof(T));
    giveBack();
    elements_ = moved;
    capacity_ = capacity;
  }
  void giveBack() noexcept {
    if (elements_ != inlineElements()) KeptBlocks<T>().deallocate(elements_, capacity_);
  }

  T* elements_;
  std::size_t size_ = 0;
  std::size_t capacity_;
  // Raw bytes rather than elements: nothing needs initialising before it is written.
  alignas(T) std::array<std::byte, Inline * sizeof(T)> inline_;
};

}  // namespace quill
