/*
 * Scans one folder: lists its videos, registers each file with the media server under an id from
 * v0001 upward, probes the files on worker threads and stores the probed items in AppState. The
 * workers share a locked job queue and a locked result list. Each job carries its listing
 * position, so results that arrive in any order are sorted back. A file that cannot be probed is
 * only left out; the scan fails only when no file is probed.
 */
#include "app/commands/scan_folder.h"

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "app/guarded.h"
#include "common/text.h"
#include "export/batch_plan.h"
#include "media/listing.h"
#include "media/probe.h"

namespace zarvel {
namespace {

// index is the file's position in the listing; sorting the results by it restores the listing
// order.
struct ScanJob {
  std::size_t index = 0;
  std::string id;
  std::filesystem::path path;
  std::string url;
};

struct ScanShared {
  Guarded<std::deque<ScanJob>> queue;
  Guarded<std::vector<std::pair<std::size_t, VideoItem>>> results;
};

// Runs until the queue is empty or its lock is broken; a broken lock ends the worker and leaves
// the remaining jobs unprobed.
void probe_jobs(ScanShared& shared, const ProbeFunction& probe) {
  for (;;) {
    ScanJob job;
    {
      auto queue = shared.queue.lock();
      if (!queue || (*queue)->empty()) return;
      job = std::move((*queue)->front());
      (*queue)->pop_front();
    }
    try {
      Result<VideoItem> item = probe(job.path, job.id, job.url);
      if (!item) continue;  // a file that cannot be probed only leaves a gap
      auto results = shared.results.lock();
      // A broken result lock drops this item just as a failed probe would.
      if (results) (*results)->emplace_back(job.index, std::move(*item));
    } catch (...) {
      // A probe that failed abnormally counts as a failed probe.
    }
  }
}

bool is_folder(const std::string& path) {
  std::error_code error;
  // The error_code overload returns false for a path that cannot be read instead of throwing.
  return !path.empty() && std::filesystem::is_directory(path, error);
}

}  // namespace

std::string media_id(std::size_t index) {
  // For example index 41 becomes 42 and then "v0042".
  return "v" + zero_pad(static_cast<std::uint64_t>(index) + 1, 4);
}

std::size_t scan_worker_count(std::uint64_t processors, std::size_t jobs) {
  // For example 16 processors and 3 files: the clamp gives 8 and the job count lowers it to 3; 1
  // processor and 0 jobs give 2, then 0, then 1.
  std::uint64_t workers = std::clamp<std::uint64_t>(processors, 2, 8);
  workers = std::min<std::uint64_t>(workers, jobs);
  return static_cast<std::size_t>(std::max<std::uint64_t>(workers, 1));
}

Result<std::vector<VideoItem>> scan_folder(AppState& state, const std::string& path,
                                           const ProbeFunction& probe) {
  if (!is_folder(path)) return fail("Pasta de origem inválida.");
  auto listed = list_videos_in_dir(path);
  if (!listed) return fail(listed.error());
  if (listed->empty()) {
    return fail("Nenhum vídeo encontrado nesta pasta (.mp4, .mov, .m4v, .mkv).");
  }

  // Every file is registered before the first probe starts.
  state.server.clear();
  // The media server was cleared above, before any probe, so the earlier scan's registrations are
  // gone even when this scan then fails.
  ScanShared shared;
  {
    auto queue = shared.queue.lock();
    for (std::size_t index = 0; index < listed->size(); ++index) {
      ScanJob job{index, media_id(index), (*listed)[index], {}};
      job.url = state.server.register_media(job.id, job.path);
      // With a broken queue the files are still registered, but nothing is queued and the scan
      // ends with "Não foi possível ler os vídeos desta pasta.".
      if (queue) (*queue)->push_back(std::move(job));
    }
  }

  // The conditional yields a temporary whose life is extended to the end of the function, which
  // lasts past the workers' join.
  const ProbeFunction& run_probe = probe ? probe : ProbeFunction(probe_video);
  std::size_t wanted = scan_worker_count(available_processors(), listed->size());
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      // The workers take shared and run_probe by reference; the join below keeps both alive for as
      // long as the workers use them.
      workers.emplace_back([&] { probe_jobs(shared, run_probe); });
    } catch (const std::system_error&) {
      break;  // the started workers take the whole queue
    }
  }
  // When no thread could be made, this thread probes the whole queue.
  if (workers.empty()) probe_jobs(shared, run_probe);
  for (auto& worker : workers) worker.join();

  std::vector<std::pair<std::size_t, VideoItem>> probed;
  if (auto results = shared.results.lock()) probed = std::move(**results);
  std::stable_sort(probed.begin(), probed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (probed.empty()) return fail("Não foi possível ler os vídeos desta pasta.");

  std::vector<VideoItem> items;
  std::unordered_map<std::string, VideoItem> by_id;
  items.reserve(probed.size());
  for (auto& [index, item] : probed) {
    by_id.emplace(item.id, item);
    items.push_back(std::move(item));
  }
  // With a broken lock the items are still answered, but AppState keeps the earlier scan's map.
  if (auto videos = state.videos.lock()) **videos = std::move(by_id);
  return items;
}

}  // namespace zarvel
