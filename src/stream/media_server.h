// MediaServer: the loopback HTTP/1.1 file server that streams registered
// videos (whole or one byte range) to the page's video element, at
// "http://127.0.0.1:{port}/video/{id}?token={token}". One request per
// connection. Only the application's page (and origins added on purpose) may
// read across origins, and only with this run's token (access_policy.h).
//
// start() binds 127.0.0.1 on a port the system picks and starts one detached
// accept thread that lives as long as the program; every connection gets a
// detached thread of its own for its whole life (connection_threads.h), which
// answers it (http_connection.h). There is no stop: the server runs until the
// program ends. A handle is cheap to copy: all copies share one registry.
//
// Thread-safety: every method may be called from any thread. The registry
// lock is held only for the map operation, never during file or network I/O,
// and never while an outside program runs (create_preview_proxy).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "stream/access_policy.h"
#include "stream/media_registry.h"
#include "stream/preview_copy_runs.h"
#include "stream/preview_proxy.h"

namespace zarvel {

// Where a preview copy is made and with which ffmpeg; the defaults are the
// system's temporary folder (the copies go to this user's private folder
// inside it, see PreviewFolders) and find_binary("ffmpeg").
struct PreviewProxyOptions {
  std::string ffmpeg;              // empty: find_binary("ffmpeg")
  std::filesystem::path temp_dir;  // empty: the system's temporary folder
};

class MediaServer {
 public:
  // Errors: "Falha ao iniciar servidor de prévia local: " or "Falha ao obter
  // porta local: " followed by the system's text.
  static Result<MediaServer> start();

  // Serves `path` under `id` from now on (replacing an earlier path of that
  // id); returns stream_url(id). Never fails.
  std::string register_media(const std::string& id, std::filesystem::path path);

  // Forgets every id: earlier addresses answer 404 until registered again.
  void clear();

  // The file registered under `id`, as the scan gave it (its bytes, which
  // need not be valid UTF-8).
  std::optional<std::filesystem::path> registered_path(std::string_view id) const;

  std::uint16_t port() const { return port_; }

  // "http://127.0.0.1:{port}/video/{id}?token={token}", the id unchanged.
  std::string stream_url(std::string_view id) const;

  // This run's secret that every request must show (stream addresses carry it).
  const std::string& access_token() const { return access_->token(); }

  // Lets pages of `origin` (scheme, host and port, as browsers send it in
  // "Origin") read the videos too; the application's own page always may.
  void add_allowed_origin(std::string origin);

  // A light H.264 copy of the registered video `media_id` (first 45 s, at
  // most 720 lines, 30 fps) in the temporary folder, made once per source
  // state and reused across runs; registers it as media_id + "_proxy" and
  // returns its address. Blocks the caller while ffmpeg runs. Errors:
  // "Vídeo não encontrado.", "Erro ao gerar prévia leve: " + system text,
  // "Não foi possível gerar a prévia compatível deste vídeo.".
  Result<std::string> create_preview_proxy(const std::string& media_id,
                                           const PreviewProxyOptions& options = {});

  // For the application's ways out, which wait for no copy: ends the ffmpeg
  // of every copy being made, removes their partial files, and makes every
  // later create_preview_proxy that would run ffmpeg fail.
  void end_preview_copies();

 private:
  MediaServer(std::uint16_t port, std::shared_ptr<MediaRegistry> registry,
              std::shared_ptr<AccessPolicy> access)
      : port_(port),
        registry_(std::move(registry)),
        access_(std::move(access)),
        preview_folders_(std::make_shared<PreviewFolders>()),
        copy_runs_(std::make_shared<PreviewCopyRuns>()) {}

  std::uint16_t port_ = 0;
  std::shared_ptr<MediaRegistry> registry_;
  std::shared_ptr<AccessPolicy> access_;
  std::shared_ptr<PreviewFolders> preview_folders_;
  std::shared_ptr<PreviewCopyRuns> copy_runs_;
};

}  // namespace zarvel
