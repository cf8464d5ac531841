// start_batch_export and cancel_batch_export through the command path, with
// real ffmpeg batches on generated clips.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "app/exporting.h"
#include "command_driver.h"
#include "media/tools.h"
#include "support/test_support.h"

namespace zarvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until `done` batch-done events have come and, unless told otherwise,
// EXPORTING is down.
bool wait_for_batches(CommandDriver& driver, std::size_t done, bool until_exporting_ends = true) {
  auto until = std::chrono::steady_clock::now() + 5min;
  while (std::chrono::steady_clock::now() < until) {
    if (driver.events_named("batch-done").size() >= done &&
        !(until_exporting_ends && exporting())) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Holds every caller of pass() until open(); tells when the first came.
class Gate {
 public:
  void pass() {
    std::call_once(came_once_, [&] { came_.set_value(); });
    opened_.wait();
  }
  bool reached() { return came_future_.wait_for(2min) == std::future_status::ready; }
  void open() {
    std::call_once(open_once_, [&] { open_.set_value(); });
  }

 private:
  std::promise<void> came_, open_;
  std::future<void> came_future_ = came_.get_future();
  std::shared_future<void> opened_ = open_.get_future().share();
  std::once_flag came_once_, open_once_;
};

class BatchCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
      make_clip(clips_ / name, {.width = 640, .height = 360, .seconds = 3});
    }
    make_clip(one_ / "z.mp4");
  }
  CommandDriver driver_;
  TempDir clips_, one_, dest_;
};

TEST_F(BatchCommands, StartRunsTheBatchAndRefusalsLeaveItAlone) {
  EXPECT_EQ(driver_.call("cancel_batch_export"), ok(nullptr));  // before any batch
  Json request = request_for(driver_, clips_.path(), dest_.path());
  EXPECT_EQ(driver_.call("start_batch_export", json_text(request)), ok(nullptr));

  Json empty = request;
  empty["req"]["videos"] = Json::array();
  EXPECT_EQ(driver_.call("start_batch_export", json_text(empty)),
            err("Nenhum vídeo na fila para exportar."));
  // A start whose thread cannot be made says so and starts nothing.
  driver_.tools.batch.start_thread = [](std::function<void()>) -> Result<void> {
    return fail("o sistema não permitiu criar a tarefa de exportação (sem recursos)");
  };
  EXPECT_EQ(driver_.call("start_batch_export", json_text(request)),
            err("o sistema não permitiu criar a tarefa de exportação (sem recursos)"));

  ASSERT_TRUE(wait_for_batches(driver_, 1));
  auto done = driver_.events_named("batch-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["cancelled"], false);
  EXPECT_EQ(done[0]["exportedCount"], 3);
  EXPECT_FALSE(driver_.events_named("batch-progress").empty());
  EXPECT_EQ(driver_.exporting_at_done(), std::vector<bool>{true});
  EXPECT_TRUE(fs::exists(dest_ / "zarvel000003.mp4"));
  EXPECT_FALSE(exporting());
}

// Older cameras write Latin-1 names: the item's path text names no file, yet
// the commands analyse and export the clip the scan registered under its id.
TEST_F(BatchCommands, ClipWithANameThatIsNotUtf8IsAnalysedAndExported) {
  TempDir latin;
  make_clip(latin / "neve\xe9.mp4", {.width = 320, .height = 240, .source = "color=c=white"});
  Json request = request_for(driver_, latin.path(), dest_.path());
  ASSERT_EQ(request["req"]["videos"].size(), 1u);
  EXPECT_NE(request["req"]["videos"][0]["path"].get<std::string>().find("\uFFFD"),
            std::string::npos);

  Json analysis = driver_.call("analyze_video", R"({"id": "v0001"})");
  ASSERT_TRUE(analysis.contains("ok")) << analysis.dump();
  EXPECT_NE(analysis["ok"]["summary"].get<std::string>().find("exposição equilibrada"),
            std::string::npos)
      << "measured from the real file, not the defaults: " << analysis.dump();

  request["req"]["presetId"] = "auto";
  EXPECT_EQ(driver_.call("start_batch_export", json_text(request)), ok(nullptr));
  ASSERT_TRUE(wait_for_batches(driver_, 1));
  auto done = driver_.events_named("batch-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["exportedCount"], 1) << done[0].dump();
  EXPECT_EQ(done[0]["failedCount"], 0) << done[0].dump();
  EXPECT_TRUE(fs::exists(dest_ / "zarvel000001.mp4"));
}

TEST_F(BatchCommands, ASecondStartCancelsTheFirstAndBothEndWithTheirOwnDone) {
  Json first = request_for(driver_, clips_.path(), dest_.path());
  TempDir second_dest;
  Json second = request_for(driver_, one_.path(), second_dest.path());
  EXPECT_EQ(driver_.call("start_batch_export", json_text(first)), ok(nullptr));
  EXPECT_EQ(driver_.call("start_batch_export", json_text(second)), ok(nullptr));

  ASSERT_TRUE(wait_for_batches(driver_, 2));
  auto done = driver_.events_named("batch-done");
  ASSERT_EQ(done.size(), 2u);
  int cancelled = 0;
  for (const Json& d : done) {
    if (d["cancelled"] == true) {
      ++cancelled;
    } else {
      EXPECT_EQ(d["exportedCount"], 1);  // the second batch ran to its end
    }
  }
  EXPECT_EQ(cancelled, 1);
  // The first batch-done came while the other batch still ran.
  EXPECT_EQ(driver_.exporting_at_done().front(), true);
  EXPECT_TRUE(fs::exists(second_dest / "zarvel000001.mp4"));
  EXPECT_FALSE(exporting());
}

// A batch-done is sent before its thread lets go of EXPORTING, so only a
// batch thread that has wholly ended shows whether the flag outlives it.
TEST_F(BatchCommands, ExportingStaysSetUntilTheLastOfTwoOverlappingBatchesEnds) {
  Json first = request_for(driver_, clips_.path(), dest_.path());
  TempDir second_dest;
  Json second = request_for(driver_, one_.path(), second_dest.path());

  auto first_ended = std::make_shared<std::promise<void>>();
  driver_.tools.batch.start_thread = [first_ended](std::function<void()> work) {
    return start_detached_thread([work = std::move(work), first_ended] {
      work();
      first_ended->set_value();
    });
  };
  EXPECT_EQ(driver_.call("start_batch_export", json_text(first)), ok(nullptr));

  // The second batch holds at its first look for ffmpeg until the gate opens.
  auto gate = std::make_shared<Gate>();
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->open(); }
  } open_at_end{gate};
  driver_.tools.batch.start_thread = {};
  driver_.tools.batch.tools.locate_ffmpeg = [gate] {
    gate->pass();
    return find_binary("ffmpeg");
  };
  EXPECT_EQ(driver_.call("start_batch_export", json_text(second)), ok(nullptr));

  ASSERT_TRUE(gate->reached());
  ASSERT_EQ(first_ended->get_future().wait_for(2min), std::future_status::ready);
  EXPECT_TRUE(exporting()) << "the first batch's end cleared it while the second runs";
  gate->open();
  ASSERT_TRUE(wait_for_batches(driver_, 2));
  EXPECT_FALSE(exporting());
  EXPECT_TRUE(fs::exists(second_dest / "zarvel000001.mp4"));
}

// What a page loaded during a batch is told: the latest started batch until
// its batch-done, with its last progress once it has sent one.
TEST_F(BatchCommands, TheRunningBatchIsAnsweredFromItsStartUntilItsDone) {
  EXPECT_EQ(driver_.call("running_batch_export"), ok(nullptr)) << "before any batch";
  Json first = request_for(driver_, clips_.path(), dest_.path());
  first["req"]["slowAll"] = true;
  driver_.tools.batch.start_thread = [](std::function<void()>) -> Result<void> {
    return fail("sem recursos");
  };
  EXPECT_EQ(driver_.call("start_batch_export", json_text(first)), err("sem recursos"));
  EXPECT_EQ(driver_.call("running_batch_export"), ok(nullptr)) << "a start that never ran";
  driver_.tools.batch.start_thread = {};

  // Both batches hold at their encoder test, before their first progress; the
  // second holds again at its clip, after it.
  auto before_progress = std::make_shared<Gate>();
  auto at_clip = std::make_shared<Gate>();
  struct OpenAtEnd {
    std::vector<std::shared_ptr<Gate>> gates;
    ~OpenAtEnd() {
      for (auto& gate : gates) gate->open();
    }
  } open_at_end{{before_progress, at_clip}};
  driver_.tools.batch.tools.locate_ffmpeg = [before_progress] {
    before_progress->pass();
    return find_binary("ffmpeg");
  };
  EXPECT_EQ(driver_.call("start_batch_export", json_text(first)), ok(nullptr));
  EXPECT_EQ(driver_.call("running_batch_export"),
            ok(Json{{"totalFiles", 3}, {"slowAll", true}, {"progress", nullptr}}));

  auto lookups = std::make_shared<std::atomic<int>>(0);
  driver_.tools.batch.tools.locate_ffmpeg = [before_progress, at_clip, lookups] {
    (lookups->fetch_add(1) == 0 ? before_progress : at_clip)->pass();
    return find_binary("ffmpeg");
  };
  TempDir second_dest;
  Json second = request_for(driver_, one_.path(), second_dest.path());
  EXPECT_EQ(driver_.call("start_batch_export", json_text(second)), ok(nullptr));
  EXPECT_EQ(driver_.call("running_batch_export"),
            ok(Json{{"totalFiles", 1}, {"slowAll", false}, {"progress", nullptr}}))
      << "the latest start, although the first has not ended";

  before_progress->open();
  ASSERT_TRUE(at_clip->reached());
  ASSERT_TRUE(wait_for_batches(driver_, 1, false)) << "the first batch, cancelled by the second";
  std::vector<Json> progress;
  for (const Json& p : driver_.events_named("batch-progress")) {
    if (p["totalFiles"] == 1) progress.push_back(p);
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(driver_.call("running_batch_export"),
            ok(Json{{"totalFiles", 1}, {"slowAll", false}, {"progress", progress.back()}}));

  at_clip->open();
  ASSERT_TRUE(wait_for_batches(driver_, 2));
  EXPECT_EQ(driver_.call("running_batch_export"), ok(nullptr)) << "after its batch-done";
}

TEST_F(BatchCommands, CancelStopsTheLatestBatchAndTwiceIsLikeOnce) {
  Json request = request_for(driver_, clips_.path(), dest_.path());
  EXPECT_EQ(driver_.call("start_batch_export", json_text(request)), ok(nullptr));
  EXPECT_EQ(driver_.call("cancel_batch_export"), ok(nullptr));
  EXPECT_EQ(driver_.call("cancel_batch_export", R"({"ignored": 1})"), ok(nullptr));
  ASSERT_TRUE(wait_for_batches(driver_, 1));
  auto done = driver_.events_named("batch-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["cancelled"], true);
  // A cancel after the end sets the old flag again; a new start is not touched.
  EXPECT_EQ(driver_.call("cancel_batch_export"), ok(nullptr));
  TempDir again;
  EXPECT_EQ(driver_.call("start_batch_export",
                         json_text(request_for(driver_, one_.path(), again.path()))),
            ok(nullptr));
  ASSERT_TRUE(wait_for_batches(driver_, 2));
  EXPECT_EQ(driver_.events_named("batch-done")[1]["cancelled"], false);
}

TEST_F(BatchCommands, ABrokenCancelSlotStillStartsAndCancelDoesNothing) {
  try {
    auto held = driver_.state->export_cancel.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  Json request = request_for(driver_, one_.path(), dest_.path());
  EXPECT_EQ(driver_.call("start_batch_export", json_text(request)), ok(nullptr));
  EXPECT_EQ(driver_.call("cancel_batch_export"), ok(nullptr));
  ASSERT_TRUE(wait_for_batches(driver_, 1));
  EXPECT_EQ(driver_.events_named("batch-done")[0]["cancelled"], false);
}

}  // namespace
}  // namespace zarvel::testing
