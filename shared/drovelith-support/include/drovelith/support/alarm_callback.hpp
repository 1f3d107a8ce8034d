#pragma once
// AlarmCallback: what an alarm runs when it goes off. A move-only void() callable that keeps
// callables of up to kInlineBytes inside itself. Nearly every wait with a time limit starts an
// alarm whose callback holds a weak pointer and a number or two (24 to 40 bytes), and
// std::function keeps only trivially copyable callables of up to 16 bytes inline: each of those
// waits paid a heap allocation and its free for a callback that almost never runs.
//
// Thread-safety: none of its own; one owner at a time, as for any value.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace drovelith {

class AlarmCallback {
 public:
  static constexpr std::size_t kInlineBytes = 48;

  AlarmCallback() noexcept = default;

  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, AlarmCallback> && std::is_invocable_v<D&>>>
  AlarmCallback(F&& f) {  // implicit: a lambda converts, as it does to std::function
    if constexpr (fits_inline<D>()) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      *reinterpret_cast<D**>(storage_) = new D(std::forward<F>(f));
      ops_ = &kHeapOps<D>;
    }
  }

  AlarmCallback(AlarmCallback&& other) noexcept { take(other); }
  AlarmCallback& operator=(AlarmCallback&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  AlarmCallback(const AlarmCallback&) = delete;
  AlarmCallback& operator=(const AlarmCallback&) = delete;
  ~AlarmCallback() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // REQUIRES: holds a callable.
  void operator()() { ops_->call(storage_); }

 private:
  struct Ops {
    void (*call)(void* self);
    void (*move_to)(void* from, void* to) noexcept;  // leaves `from` destroyed
    void (*destroy)(void* self) noexcept;
  };

  template <class D>
  static constexpr bool fits_inline() {
    return sizeof(D) <= kInlineBytes && alignof(D) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible_v<D>;
  }

  template <class D>
  static constexpr Ops kInlineOps{
      [](void* self) { (*std::launder(static_cast<D*>(self)))(); },
      [](void* from, void* to) noexcept {
        D* f = std::launder(static_cast<D*>(from));
        ::new (to) D(std::move(*f));
        f->~D();
      },
      [](void* self) noexcept { std::launder(static_cast<D*>(self))->~D(); },
  };

  template <class D>
  static constexpr Ops kHeapOps{
      [](void* self) { (**static_cast<D**>(self))(); },
      [](void* from, void* to) noexcept { *static_cast<D**>(to) = *static_cast<D**>(from); },
      [](void* self) noexcept { delete *static_cast<D**>(self); },
  };

  void take(AlarmCallback& other) noexcept {
    if (other.ops_ == nullptr) return;
    other.ops_->move_to(other.storage_, storage_);
    ops_ = std::exchange(other.ops_, nullptr);
  }

  void reset() noexcept {
    if (ops_ == nullptr) return;
    std::exchange(ops_, nullptr)->destroy(storage_);
  }

  alignas(std::max_align_t) unsigned char storage_[kInlineBytes];
  const Ops* ops_ = nullptr;
};

}  // namespace drovelith
