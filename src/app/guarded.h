// Guarded<T>: a value behind a mutex that breaks for good when one of its
// holders leaves by an exception (a failure unwinding through the holder
// while it holds the lock). A broken lock is never repaired: every later
// lock() yields nothing and each user applies its own fallback.
//
// Thread-safety: lock() and broken() may be called from any thread.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace zarvel {

template <class T>
class Guarded {
 public:
  // Access to the value while the lock is held. Releasing it during an
  // unwinding that began after it was taken breaks the lock.
  class Access {
   public:
    Access(Access&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Access& operator=(Access&&) = delete;
    ~Access() {
      if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->broken_.store(true, std::memory_order_release);
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Access(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Waits for the lock; nothing when it is (or, once taken, turns out) broken.
  std::optional<Access> lock() {
    if (broken()) return std::nullopt;
    Access access(*this);
    if (broken()) return std::nullopt;  // broken while this caller waited
    return std::optional<Access>(std::move(access));
  }

  bool broken() const { return broken_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  T value_{};
  std::atomic<bool> broken_{false};
};

}  // namespace zarvel
