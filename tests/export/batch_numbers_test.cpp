#include "export/batch_numbers.h"

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "media/listing.h"
#include "support/test_support.h"

namespace zarvel {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

class BatchNumbersTest : public ::testing::Test {
 protected:
  BatchNumbersTest() {
    auto opened = open_folder(temp_.path());
    EXPECT_TRUE(opened.ok());
    if (opened.ok()) folder_ = *opened;
  }
  BatchNumbers reserve(std::uint64_t clips) {
    return reserve_batch_numbers(temp_.path(), folder_, files_, clips);
  }
  // The name of the file held for the last number; empty when none.
  static std::string held(const BatchNumbers& numbers) {
    return numbers.last_file ? numbers.last_file->name : std::string();
  }

  TempDir temp_;
  OpenFolder folder_;
  TemporaryFiles files_;
};

TEST_F(BatchNumbersTest, EachBatchHoldsItsLastNumberSoTheNextNumbersPastItsWholeRange) {
  BatchNumbers first = reserve(3);
  EXPECT_EQ(first.base, 1u);
  EXPECT_EQ(held(first), ".zarvel000003.mp4.tmp.mp4");
  EXPECT_TRUE(fs::is_regular_file(temp_.path() / ".zarvel000003.mp4.tmp.mp4"));

  // A second batch starting before the first has written anything.
  BatchNumbers second = reserve(2);
  EXPECT_EQ(second.base, 4u);
  EXPECT_EQ(held(second), ".zarvel000005.mp4.tmp.mp4");

  // The first batch's numbers show again once its held file is gone, as
  // after its end; exports count as before.
  ASSERT_TRUE(first.last_file && second.last_file);
  files_.discard(*first.last_file);
  files_.discard(*second.last_file);
  testing::write_file(temp_.path() / "zarvel000002.mp4", "an export");
  BatchNumbers third = reserve(1);
  EXPECT_EQ(third.base, 3u);
  EXPECT_EQ(held(third), ".zarvel000003.mp4.tmp.mp4");
}

TEST_F(BatchNumbersTest, HiddenNamesThatStayAreNumberedPast) {
  // What the start-up clean-up leaves: a leftover someone else holds open
  // and locked, and names that are no file of ours.
  testing::write_file(temp_.path() / ".zarvel000007.mp4.tmp.mp4", "held");
  UniqueFd holder(::open((temp_.path() / ".zarvel000007.mp4.tmp.mp4").c_str(), O_RDONLY));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  fs::create_directory(temp_.path() / ".zarvel000009.mp4.tmp.mp4");
  testing::write_file(temp_.path() / "zarvel000004.mp4", "an export");
  // Not a batch's hidden name: no number.
  testing::write_file(temp_.path() / ".zarvel+12.mp4.tmp.mp4", "x");
  testing::write_file(temp_.path() / ".zarvel000030.mp4.tmp", "x");

  BatchNumbers numbers = reserve(2);
  EXPECT_EQ(numbers.base, 10u);
  EXPECT_EQ(held(numbers), ".zarvel000011.mp4.tmp.mp4");
}

// Two batches (two processes: each its own registry) choosing their numbers
// in one folder at the same moment never share one, whichever is first.
TEST(BatchNumbers, BatchesChoosingAtTheSameMomentGetRangesOfTheirOwn) {
  for (int round = 0; round < 200; ++round) {
    TempDir dir;
    auto folder = open_folder(dir.path());
    ASSERT_TRUE(folder.ok());
    TemporaryFiles files[2];
    const std::uint64_t clips[2] = {2, 3};
    BatchNumbers numbers[2];
    std::latch start(2);
    {
      std::jthread first([&] {
        start.arrive_and_wait();
        numbers[0] = reserve_batch_numbers(dir.path(), *folder, files[0], clips[0]);
      });
      start.arrive_and_wait();
      numbers[1] = reserve_batch_numbers(dir.path(), *folder, files[1], clips[1]);
    }
    const bool apart = numbers[0].base + clips[0] <= numbers[1].base ||
                       numbers[1].base + clips[1] <= numbers[0].base;
    ASSERT_TRUE(apart) << "round " << round << ": " << numbers[0].base << " and "
                       << numbers[1].base;
    ASSERT_TRUE(numbers[0].last_file && numbers[1].last_file) << "round " << round;
  }
}

TEST_F(BatchNumbersTest, NoClipsOrNoNumbersLeftMakeNoFile) {
  BatchNumbers none = reserve(0);
  EXPECT_EQ(none.base, 1u);
  EXPECT_EQ(held(none), "");
  EXPECT_TRUE(fs::is_empty(temp_.path()));

  testing::write_file(temp_.path() / ".zarvel18446744073709551615.mp4.tmp.mp4", "x");
  BatchNumbers exhausted = reserve(2);
  EXPECT_EQ(exhausted.base, kExportNumbersExhausted);
  EXPECT_EQ(held(exhausted), "");

  fs::remove(temp_.path() / ".zarvel18446744073709551615.mp4.tmp.mp4");
  testing::write_file(temp_.path() / "zarvel18446744073709551614.mp4", "x");
  // One number is left: the second clip has no name, so nothing is held.
  BatchNumbers last = reserve(2);
  EXPECT_EQ(last.base, 18446744073709551615u);
  EXPECT_EQ(held(last), "");
}

}  // namespace
}  // namespace zarvel
