// MediaServer: the loopback HTTP/1.1 file server that streams registered
// videos (whole or one byte range) to the page's video element, at
// "http://127.0.0.1:{port}/video/{id}". One request per connection.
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
#include "stream/media_registry.h"

namespace zarvel {

// Where a preview copy is made and with which ffmpeg; the defaults are the
// system's temporary folder and find_binary("ffmpeg").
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

  // "http://127.0.0.1:{port}/video/{id}", the id unchanged.
  std::string stream_url(std::string_view id) const;

  // A light H.264 copy of the registered video `media_id` (first 45 s, at
  // most 720 lines, 30 fps) in the temporary folder, made once per source
  // state and reused across runs; registers it as media_id + "_proxy" and
  // returns its address. Blocks the caller while ffmpeg runs. Errors:
  // "Vídeo não encontrado.", "Erro ao gerar prévia leve: " + system text,
  // "Não foi possível gerar a prévia compatível deste vídeo.".
  Result<std::string> create_preview_proxy(const std::string& media_id,
                                           const PreviewProxyOptions& options = {});

 private:
  MediaServer(std::uint16_t port, std::shared_ptr<MediaRegistry> registry)
      : port_(port), registry_(std::move(registry)) {}

  std::uint16_t port_ = 0;
  std::shared_ptr<MediaRegistry> registry_;
};

}  // namespace zarvel
