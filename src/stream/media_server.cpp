/*
 * Starts the loopback server and hands out cheap handles to it. start() opens the listener, makes
 * this run's token, and builds the shared registry and access policy. It then gives the socket and
 * a ConnectionThreads to one detached accept thread. The other methods only touch the shared
 * registry or access policy.
 */
#include "stream/media_server.h"

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "stream/accept_loop.h"

namespace zarvel {

Result<MediaServer> MediaServer::start() {
  auto listener = listen_on_loopback();
  if (!listener) return fail(listener.error());
  auto token = new_access_token();
  // The token failure is reported with errno's text, read right after new_access_token fails.
  if (!token) return fail("Falha ao iniciar servidor de prévia local: " + system_error_text(errno));
  auto registry = std::make_shared<MediaRegistry>();
  // The policy is tied to the listener's actual port, so it can check requests against that port.
  auto access = std::make_shared<AccessPolicy>(listener->port, std::move(*token));
  try {
    // The listener lives as long as the accept thread: the whole program.
    std::thread([socket = std::move(listener->socket),
                 threads = ConnectionThreads::create(registry, access)]() {
      // The accept thread owns the socket and the ConnectionThreads; both share the same registry
      // and policy objects as the returned handle.
      accept_connections(socket.get(), *threads);
    }).detach();
  } catch (const std::system_error& error) {
    return fail("Falha ao iniciar servidor de prévia local: " + std::string(error.what()));
  }
  // A handle is returned only once the accept thread has started.
  return MediaServer(listener->port, std::move(registry), std::move(access));
}

std::string MediaServer::register_media(const std::string& id, std::filesystem::path path) {
  registry_->insert(id, std::move(path));
  return stream_url(id);
}

void MediaServer::clear() {
  registry_->clear();
}

std::optional<std::filesystem::path> MediaServer::registered_path(std::string_view id) const {
  return registry_->find(std::string(id));
}

std::string MediaServer::stream_url(std::string_view id) const {
  // The id is appended as given, with no escaping.
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/video/";
  url += id;
  url += "?token=";
  url += access_->token();
  return url;
}

void MediaServer::add_allowed_origin(std::string origin) {
  access_->allow_origin(std::move(origin));
}

}  // namespace zarvel
