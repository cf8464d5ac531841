/*
 * Fetches over HTTPS with libcurl for the updater. run sets up one easy handle per request, and
 * on_body receives the body in pieces and hands them to the chunk sink. The Transfer they share
 * records why a transfer was cut short, so run reports that cause instead of libcurl's generic
 * write error. https_get collects the pieces into a string, and https_download passes them on.
 */
#include "update/https_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "common/text.h"

namespace zarvel::update {
namespace {

// libcurl's global setup, done once for the process however many threads call run.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct Transfer {
  CURL* handle = nullptr;
  const HttpsOptions* options = nullptr;
  const ChunkSink* sink = nullptr;
  std::uint64_t received = 0;
  std::optional<std::string> stopped;  // why the cap ended it
  std::optional<std::string> refused;  // why the sink ended it
};

bool declared_length(CURL* handle, std::uint64_t& length) {
  // libcurl reports -1 when the server declared no length, and that counts as none.
  curl_off_t value = -1;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &value) != CURLE_OK ||
      value < 0) {
    return false;
  }
  length = static_cast<std::uint64_t>(value);
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  // Bodies of non-2xx answers are swallowed, neither counted nor passed on. The transfer goes on
  // so that run can report the status itself.
  if (status < 200 || status >= 300) return length;  // an error page: not ours to keep
  std::uint64_t total = 0;
  bool has_total = declared_length(transfer.handle, total);
  // A declared length above the cap stops the transfer at its first piece; otherwise the running
  // count does. With the 1 MiB default (1048576 bytes), 1000000 bytes received plus a 65536-byte
  // piece stops it.
  if ((has_total && total > transfer.options->max_bytes) ||
      transfer.received + length > transfer.options->max_bytes) {
    transfer.stopped =
        "the answer is larger than " + std::to_string(transfer.options->max_bytes) + " bytes";
    return 0;  // anything but `length` ends the transfer
  }
  transfer.received += length;
  Result<void> taken = (*transfer.sink)(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), length),
      has_total ? std::optional<std::uint64_t>(total) : std::nullopt);
  if (!taken) {
    transfer.refused = taken.error();
    return 0;  // anything but `length` ends the transfer
  }
  return length;
}

Result<void> run(const std::string& url, const HttpsOptions& options, const ChunkSink& sink) {
  if (ascii_lower(std::string_view(url).substr(0, 8)) != "https://") {
    return fail("refusing an address that is not HTTPS: " + url);
  }
  init_curl();
  CurlHandle handle(curl_easy_init());
  if (!handle) return fail("could not fetch " + url + ": the HTTP client cannot start");
  CURL* curl = handle.get();
  Transfer transfer{curl, &options, &sink};
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Only HTTPS is allowed, for the first address and for every redirect, up to five redirects.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  // No signals are used for time-outs, as libcurl needs when it runs from several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.total_timeout_ms);
  // A transfer slower than 1 byte per second for stall_timeout_s seconds ends as timed out.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Zarvel-updater/" ZARVEL_VERSION);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);

  CURLcode code = curl_easy_perform(curl);
  // The receiver's own failure (a full disk) is no failure of the server.
  if (transfer.refused) return fail(*transfer.refused);
  // These causes are checked before libcurl's code, since aborting the write leaves libcurl
  // reporting only a write error.
  if (transfer.stopped) return fail("could not fetch " + url + ": " + *transfer.stopped);
  if (code != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT) detail += " (timed out)";
    return fail("could not fetch " + url + ": error sending request: " + detail);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A non-2xx status has delivered nothing to the sink, and it fails here.
  if (status < 200 || status >= 300) {
    return fail("could not fetch " + url + ": the server answered HTTP " + std::to_string(status));
  }
  return {};
}

}  // namespace

Result<std::string> https_get(const std::string& url, const HttpsOptions& options) {
  std::string body;
  Result<void> done =
      run(url, options, [&](std::span<const std::uint8_t> piece, std::optional<std::uint64_t>) {
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return Result<void>();
      });
  if (!done) return Error{done.error()};
  return body;
}

Result<void> https_download(const std::string& url, const HttpsOptions& options,
                            const ChunkSink& on_chunk) {
  return run(url, options, on_chunk);
}

}  // namespace zarvel::update
