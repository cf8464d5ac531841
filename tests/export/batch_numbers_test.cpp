#include "export/batch_numbers.h"

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

#include "media/listing.h"
#include "support/test_support.h"

namespace zarvel {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The export names chosen, in request order ("" where none was left).
std::vector<std::string> names_of(const std::vector<HeldNumber>& numbers) {
  std::vector<std::string> names;
  for (const auto& number : numbers) names.push_back(number.output_name);
  return names;
}

// True when every number has its hidden file, made and named.
bool all_held(const std::vector<HeldNumber>& numbers, const fs::path& dir) {
  for (const auto& number : numbers) {
    if (!number.file || number.file->name != temporary_name(number.output_name) ||
        !fs::is_regular_file(dir / number.file->name)) {
      return false;
    }
  }
  return true;
}

class BatchNumbersTest : public ::testing::Test {
 protected:
  BatchNumbersTest() {
    auto opened = open_folder(temp_.path());
    EXPECT_TRUE(opened.ok());
    if (opened.ok()) folder_ = *opened;
  }
  std::vector<HeldNumber> reserve(std::uint64_t clips, TemporaryFiles& files) {
    return reserve_batch_numbers(temp_.path(), folder_, files, clips);
  }
  std::vector<HeldNumber> reserve(std::uint64_t clips) { return reserve(clips, files_); }
  void end_batch(const std::vector<HeldNumber>& numbers) {
    for (const auto& number : numbers) {
      if (number.file) files_.discard(*number.file);
    }
  }
  void plant(const std::string& name) { testing::write_file(temp_.path() / name, "x"); }

  TempDir temp_;
  OpenFolder folder_;
  TemporaryFiles files_;
};

TEST_F(BatchNumbersTest, EveryNumberOfABatchIsHeldSoTheNextBatchNumbersPastItsWholeRange) {
  auto first = reserve(3);
  EXPECT_EQ(names_of(first),
            (std::vector<std::string>{"zarvel000001.mp4", "zarvel000002.mp4", "zarvel000003.mp4"}));
  EXPECT_TRUE(all_held(first, temp_.path()));

  // A second batch starting before the first has written anything.
  auto second = reserve(2);
  EXPECT_EQ(names_of(second), (std::vector<std::string>{"zarvel000004.mp4", "zarvel000005.mp4"}));
  EXPECT_TRUE(all_held(second, temp_.path()));

  // Once both have ended, numbering continues from the exports alone.
  end_batch(first);
  end_batch(second);
  plant("ZARVEL000002.MP4");
  EXPECT_EQ(names_of(reserve(1)), std::vector<std::string>{"zarvel000003.mp4"});
}

// A one-clip batch next to a running batch whose only hidden file is the
// next number: stepped past, not shared.
TEST_F(BatchNumbersTest, ARunningBatchsNumberEqualToTheNextIsSteppedPast) {
  TemporaryFiles running;
  auto held = reserve(1, running);
  ASSERT_EQ(names_of(held), std::vector<std::string>{"zarvel000001.mp4"});
  auto next = reserve(1);
  EXPECT_EQ(names_of(next), std::vector<std::string>{"zarvel000002.mp4"});
  EXPECT_TRUE(all_held(next, temp_.path()));
}

// Hidden names nobody here made (another user's, which this one can neither
// see in a listing nor remove) never make a batch fail or jump: it numbers
// from the exports it can see and steps past only the names it meets.
TEST_F(BatchNumbersTest, PlantedHiddenNamesOfAnyNumberAreSteppedPastNeverFollowed) {
  plant("zarvel000004.mp4");
  plant(".zarvel000006.mp4.tmp.mp4");
  fs::create_directory(temp_.path() / ".ZARVEL000007.MP4.TMP.MP4");
  for (const std::string number :
       {"2147483647", "2147483648", "9223372036854775807", "9223372036854775808",
        "18446744073709551615", "100000000000000000000"}) {
    plant(".zarvel" + number + ".mp4.tmp.mp4");
  }
  auto numbers = reserve(3);
  EXPECT_EQ(names_of(numbers),
            (std::vector<std::string>{"zarvel000005.mp4", "zarvel000008.mp4", "zarvel000009.mp4"}));
  EXPECT_TRUE(all_held(numbers, temp_.path()));
}

TEST_F(BatchNumbersTest, NoClipsOrNoNumbersLeft) {
  EXPECT_TRUE(reserve(0).empty());
  EXPECT_TRUE(fs::is_empty(temp_.path()));

  plant("zarvel18446744073709551614.mp4");
  // One number is left: the first clip has it, the second has none.
  auto last = reserve(2);
  EXPECT_EQ(names_of(last), (std::vector<std::string>{"zarvel18446744073709551615.mp4", ""}));
  EXPECT_TRUE(last[0].file.has_value());
  EXPECT_FALSE(last[1].file.has_value());
  end_batch(last);

  plant("zarvel18446744073709551615.mp4");
  auto exhausted = reserve(2);
  EXPECT_EQ(names_of(exhausted), (std::vector<std::string>{"", ""}));
  EXPECT_FALSE(exhausted[0].file || exhausted[1].file);
}

// Two batches (two processes: each its own registry) choosing their numbers
// in one folder at the same moment never share one, whichever is first, and
// hold every number they got. Also while someone else keeps the folder's
// lock, so that neither has it: then only the held names keep them apart.
class ConcurrentChoiceTest : public ::testing::TestWithParam<bool> {};

TEST_P(ConcurrentChoiceTest, BatchesChoosingAtTheSameMomentNeverShareANumber) {
  const bool lock_held_elsewhere = GetParam();
  for (int round = 0; round < 300; ++round) {
    TempDir dir;
    auto folder = open_folder(dir.path());
    ASSERT_TRUE(folder.ok());
    UniqueFd holder;
    if (lock_held_elsewhere) {
      holder.reset(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    }
    const NumberChoice choice{.lock_attempts = lock_held_elsewhere ? 1 : 300};
    TemporaryFiles files[2];
    const std::uint64_t clips[2] = {1 + static_cast<std::uint64_t>(round % 3), 3};
    std::vector<HeldNumber> numbers[2];
    std::latch start(2);
    {
      std::jthread first([&] {
        start.arrive_and_wait();
        numbers[0] = reserve_batch_numbers(dir.path(), *folder, files[0], clips[0], choice);
      });
      start.arrive_and_wait();
      numbers[1] = reserve_batch_numbers(dir.path(), *folder, files[1], clips[1], choice);
    }
    std::set<std::string> seen;
    for (const auto& batch : numbers) {
      ASSERT_TRUE(all_held(batch, dir.path())) << "round " << round;
      for (const auto& name : names_of(batch)) {
        ASSERT_TRUE(seen.insert(name).second) << "round " << round << ": " << name << " twice";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BatchNumbers, ConcurrentChoiceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "WhileTheFolderLockIsHeldElsewhere"
                                              : "UnderTheFolderLock";
                         });

}  // namespace
}  // namespace zarvel
