/*
 * Checks batch progress reporting: the JSON form of the progress and done events, a sink that
 * swallows delivery failures, and how build_progress_event condenses the shared per-worker and
 * per-clip state into one event. It also checks how emit_if_ready holds back unforced events
 * across the batch. SharedProgress::create takes the clip count, the worker count and optionally a
 * start time, and the tests fill its slots directly.
 */
#include "export/batch_progress.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "recording_sink.h"

namespace zarvel {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;

// The encoder label and stage are passed through unchanged to every event; the default sink is
// unconnected.
ProgressContext context_for(std::uint64_t files, EventSink sink = {}) {
  return ProgressContext{std::move(sink), files, "CPU otimizada (x264) · 3× paralelo", "stage"};
}

TEST(BatchEvents, WriteCompactlyWithMembersInOrder) {
  BatchProgressEvent progress{
      2, 5, "a.mp4", "zarvel000007.mp4", 40.5f, 62.5f, "3.3x", "CPU", 1024, 2048, "Modo", 1};
  EXPECT_EQ(json_text(to_json(progress)),
            R"({"currentIndex":2,"totalFiles":5,"currentFileName":"a.mp4",)"
            R"("outputFileName":"zarvel000007.mp4","filePercent":40.5,"overallPercent":62.5,)"
            R"("speedLabel":"3.3x","encoderLabel":"CPU","inputBytesDone":1024,)"
            R"("outputBytesDone":2048,"stage":"Modo","activeWorkers":1})");

  BatchDoneEvent done;
  done.exported_count = 3;
  done.failed_count = 1;
  done.cancelled = true;
  done.elapsed_sec = 12.25;
  done.total_input_bytes = 10;
  done.total_output_bytes = 20;
  done.dest_dir = "/tmp/saída";
  done.encoder_label = "CPU otimizada (x264)";
  done.errors = {"b.mp4: erro durante a codificação"};
  done.slow_enabled = true;
  done.slow_applied_count = 1;
  done.slow_already_count = 2;
  done.slow_low_fps_count = 0;
  done.renamed = {"c.mp4: salvo como zarvel000009.mp4 (zarvel000008.mp4 já existia)"};
  EXPECT_EQ(json_text(to_json(done)),
            R"({"exportedCount":3,"failedCount":1,"cancelled":true,"elapsedSec":12.25,)"
            R"("totalInputBytes":10,"totalOutputBytes":20,"destDir":"/tmp/saída",)"
            R"j("encoderLabel":"CPU otimizada (x264)",)j"
            R"("errors":["b.mp4: erro durante a codificação"],"slowEnabled":true,)"
            R"("slowAppliedCount":1,"slowAlreadyCount":2,"slowLowFpsCount":0,)"
            R"j("renamed":["c.mp4: salvo como zarvel000009.mp4 (zarvel000008.mp4 já existia)"]})j");
}

TEST(BatchEvents, PercentagesUseTheShortestFloatForm) {
  BatchProgressEvent event;
  // Widening 99.9f to double would print extra digits; the expected text shows that the float's
  // own shortest form is used.
  event.file_percent = 99.5f;
  event.overall_percent = 99.9f;
  auto json = to_json(event);
  EXPECT_EQ(json_text(json["filePercent"]), "99.5");
  EXPECT_EQ(json_text(json["overallPercent"]), "99.9");
}

TEST(EventSink, DeliveryFailuresAreDropped) {
  // A throwing sink and an unconnected one both leave emit silent, so its callers need no
  // handling.
  EventSink thrower([](std::string_view, const Json&) { throw std::runtime_error("gone"); });
  EXPECT_NO_THROW(thrower.emit("batch-progress", Json::object()));
  EventSink unconnected;
  EXPECT_NO_THROW(unconnected.emit("batch-done", Json::object()));
}

TEST(BuildProgressEvent, NoWorkerEncodingShowsTheFinishingState) {
  auto progress = SharedProgress::create(3, 2);
  // With no busy worker the event shows placeholders, a file percent held at 99.5, the warming-up
  // speed text and index 0.
  auto event = build_progress_event(progress, context_for(3));
  EXPECT_EQ(event.current_index, 0u);
  EXPECT_EQ(event.total_files, 3u);
  EXPECT_EQ(event.current_file_name, "Finalizando...");
  EXPECT_EQ(event.output_file_name, "—");
  EXPECT_EQ(event.file_percent, 99.5f);
  EXPECT_EQ(event.overall_percent, 0.0f);
  EXPECT_EQ(event.speed_label, "Acelerando GPU...");
  EXPECT_EQ(event.active_workers, 0u);
  EXPECT_EQ(event.encoder_label, "CPU otimizada (x264) · 3× paralelo");
  EXPECT_EQ(event.stage, "stage");
}

TEST(BuildProgressEvent, ParallelWorkersNameTheFirstBusyWorker) {
  auto progress = SharedProgress::create(3, 3);
  progress.active[0] = ActiveClip{"a.mp4", "zarvel000007.mp4"};
  progress.active[1] = ActiveClip{"b.mp4", "zarvel000008.mp4"};
  progress.active[2] = ActiveClip{"c.mp4", "zarvel000009.mp4"};
  auto event = build_progress_event(progress, context_for(3));
  // Busy slots are scanned in order: the first one names the event and the rest are counted as +N.
  // Once slot 0 clears, slot 1 leads, and a lone busy worker gets no suffix.
  EXPECT_EQ(event.current_file_name, "a.mp4 (+2 em paralelo)");
  EXPECT_EQ(event.output_file_name, "zarvel000007.mp4 (+2)");
  EXPECT_EQ(event.active_workers, 3u);

  progress.active[0].reset();  // worker 0 finished first
  event = build_progress_event(progress, context_for(3));
  EXPECT_EQ(event.current_file_name, "b.mp4 (+1 em paralelo)");
  EXPECT_EQ(event.output_file_name, "zarvel000008.mp4 (+1)");

  progress.active[2].reset();
  event = build_progress_event(progress, context_for(3));
  EXPECT_EQ(event.current_file_name, "b.mp4");
  EXPECT_EQ(event.output_file_name, "zarvel000008.mp4");
  EXPECT_EQ(event.active_workers, 1u);
}

TEST(BuildProgressEvent, PercentagesAndCounts) {
  // Four clips: two ended, one at 50 %, one waiting.
  auto progress = SharedProgress::create(4, 2);
  progress.file_percents = {100.0f, 100.0f, 50.0f, 0.0f};
  progress.exported = 1;
  progress.failed = 1;
  progress.active[1] = ActiveClip{"c.mp4", "zarvel000003.mp4"};
  auto event = build_progress_event(progress, context_for(4));
  // Overall is the mean over all clips, (100+100+50+0)/4 = 62.5; the index is exported plus
  // failed, 2.
  EXPECT_EQ(event.overall_percent, 62.5f);
  EXPECT_EQ(event.file_percent, 50.0f);
  EXPECT_EQ(event.current_index, 2u);

  progress.file_percents = {100.0f, 100.0f, 100.0f, 100.0f};
  progress.exported = 4;
  progress.active[1].reset();
  event = build_progress_event(progress, context_for(4));
  // Even with every clip at 100 %, the overall figure stops at 99.9.
  EXPECT_EQ(event.overall_percent, 99.9f);
  EXPECT_EQ(event.current_index, 4u);

  // Clips under way at 20 % and 60 %, a third just started at 0 %.
  progress = SharedProgress::create(3, 3);
  progress.file_percents = {20.0f, 60.0f, 0.0f};
  for (int w = 0; w < 3; ++w) progress.active[w] = ActiveClip{"x.mp4", "y.mp4"};
  event = build_progress_event(progress, context_for(3));
  // The expected value fits the mean of the clips already above 0 %: (20+60)/2 = 40 rather than
  // 26.7.
  EXPECT_EQ(event.file_percent, 40.0f);

  // Busy workers whose clips have reported nothing yet show 0.
  progress.file_percents = {0.0f, 0.0f, 0.0f};
  EXPECT_EQ(build_progress_event(progress, context_for(3)).file_percent, 0.0f);

  // The finished count never passes the number of clips; no clips at all is 0 %.
  progress = SharedProgress::create(0, 1);
  progress.exported = 3;
  event = build_progress_event(progress, context_for(0));
  // Three exported against zero clips is clamped to index 0.
  EXPECT_EQ(event.current_index, 0u);
  EXPECT_EQ(event.overall_percent, 0.0f);
}

TEST(BuildProgressEvent, SpeedLabelSumsTheWorkers) {
  auto progress = SharedProgress::create(2, 2);
  progress.worker_speeds = {1.23, 2.04};
  // Worker speeds are summed and shown with one decimal: 1.23+2.04 = 3.27 → 3.3x. A total of 0.05
  // still shows the placeholder while 0.06 shows 0.1x.
  EXPECT_EQ(build_progress_event(progress, context_for(2)).speed_label, "3.3x");
  progress.worker_speeds = {0.05, 0.0};
  EXPECT_EQ(build_progress_event(progress, context_for(2)).speed_label, "Acelerando GPU...");
  progress.worker_speeds = {0.06, 0.0};
  EXPECT_EQ(build_progress_event(progress, context_for(2)).speed_label, "0.1x");
}

TEST(EmitIfReady, ThrottlesUnforcedEventsBatchWide) {
  EventRecorder recorder;
  auto context = context_for(2, recorder.sink());
  const auto t0 = ProgressClock::now();
  auto progress = SharedProgress::create(2, 2, t0);

  emit_if_ready(progress, context, false, t0);  // last emit 1 s ago: goes out
  emit_if_ready(progress, context, false, t0 + 50ms);
  emit_if_ready(progress, context, false, t0 + 119ms);
  ASSERT_EQ(recorder.events().size(), 1u);
  // 120 ms since the last emit is enough, 119 ms is not.
  emit_if_ready(progress, context, false, t0 + 120ms);  // exactly 120 ms passes
  ASSERT_EQ(recorder.events().size(), 2u);
  emit_if_ready(progress, context, true, t0 + 130ms);  // forced: always
  ASSERT_EQ(recorder.events().size(), 3u);
  emit_if_ready(progress, context, false, t0 + 240ms);  // window restarts at the forced one
  ASSERT_EQ(recorder.events().size(), 3u);
  // 250 ms is 120 ms after the forced emit at 130 ms.
  emit_if_ready(progress, context, false, t0 + 250ms);
  ASSERT_EQ(recorder.events().size(), 4u);

  for (const auto& event : recorder.events()) {
    EXPECT_EQ(event.name, "batch-progress");
    EXPECT_EQ(event.payload["totalFiles"], 2);
  }
}

}  // namespace
}  // namespace zarvel
