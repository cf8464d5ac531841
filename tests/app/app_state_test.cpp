// AppState and its locks: a lock whose holder failed while holding it stays
// broken for every later user; a normal release never breaks it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/guarded.h"

namespace zarvel {
namespace {

// A holder that unwinds with an exception while holding the lock marks it broken, and every later
// lock() then answers an empty value.
TEST(Guarded, AHolderThatFailsBreaksTheLockForGood) {
  Guarded<int> guarded(1);
  {
    auto access = guarded.lock();
    ASSERT_TRUE(access.has_value());
    **access = 2;
  }
  EXPECT_FALSE(guarded.broken()) << "a normal release";
  EXPECT_THROW(
      {
        auto access = guarded.lock();
        **access = 3;
        throw std::runtime_error("failure while holding the lock");
      },
      std::runtime_error);
  EXPECT_TRUE(guarded.broken());
  EXPECT_FALSE(guarded.lock().has_value());
  EXPECT_FALSE(guarded.lock().has_value()) << "never repaired";
}

TEST(Guarded, ALockTakenAndReleasedDuringAnUnrelatedUnwindingStaysWhole) {
  Guarded<int> guarded(0);
  struct UsesLockWhileUnwinding {
    Guarded<int>& guarded;
    // This destructor runs during the unwinding of an exception thrown without the lock held. Its
    // own lock and release must count as normal, so the increment lands and the lock stays whole.
    ~UsesLockWhileUnwinding() {
      auto access = guarded.lock();
      if (access) ++**access;
    }
  };
  try {
    UsesLockWhileUnwinding user{guarded};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(guarded.broken());
  auto access = guarded.lock();
  ASSERT_TRUE(access.has_value());
  EXPECT_EQ(**access, 1);
}

TEST(Guarded, WaitersOfALockThatBreaksGetNothing) {
  Guarded<int> guarded(0);
  std::vector<std::thread> waiters;
  std::atomic<int> refused{0};
  {
    auto holder = guarded.lock();
    ASSERT_TRUE(holder.has_value());
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        if (!guarded.lock()) ++refused;
      });
    }
    // The pause gives the four waiters time to block on the held lock before the holder fails. A
    // waiter that arrives after the break is refused too, so the count is 4 either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    try {
      // Moving the access into the try block makes its destructor run during the unwinding, which
      // is what breaks the lock.
      auto inner = std::move(holder);
      throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
  }
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(refused.load(), 4);
}

TEST(Guarded, SerialisesItsUsers) {
  Guarded<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Eight threads of 10000 increments reach 80000 only if no two increments overlap.
      for (int i = 0; i < 10000; ++i) ++**counter.lock();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(**counter.lock(), 80000);
}

TEST(AppState, StartsWithTheServerNoVideosAndNoCancelFlag) {
  auto server = MediaServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  AppState state(*server);
  EXPECT_EQ(state.server.port(), server->port());
  EXPECT_TRUE((*state.videos.lock())->empty());
  EXPECT_EQ(**state.export_cancel.lock(), nullptr);

  // A flag stored by a batch start stays after the batch: setting it later is harmless.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  **state.export_cancel.lock() = flag;
  // Dropping the local handle leaves the slot's copy alive, so the flag read back is still
  // non-null.
  flag.reset();
  CancelFlag kept = **state.export_cancel.lock();
  ASSERT_NE(kept, nullptr);
  kept->store(true);
  EXPECT_TRUE((**state.export_cancel.lock())->load());
}

}  // namespace
}  // namespace zarvel
