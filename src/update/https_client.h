// HTTPS requests for the updater, on libcurl: HTTPS only (redirects too),
// certificate and host-name checks always on, connect and total time-outs.
//
// Failures are English texts beginning "could not fetch <address>: " followed
// by what went wrong (the transport's own words, or the HTTP status); a
// download's chunk sink that refuses a piece gives its own text unchanged.
//
// Thread-safety: every call is independent; callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"

namespace zarvel::update {

struct HttpsOptions {
  std::string ca_file;  // trusted roots; empty: the system's store
  long connect_timeout_ms = 10'000;
  long total_timeout_ms = 30'000;  // 0: none
  // A transfer slower than 1 byte/s for this long ends as timed out.
  long stall_timeout_s = 60;
  std::uint64_t max_bytes = 1 << 20;  // longer answers are refused
};

// The whole body of a successful (2xx) GET.
Result<std::string> https_get(const std::string& url, const HttpsOptions& options);

// A GET delivered piece by piece: `on_chunk` gets each piece as it arrives
// with the declared length of the whole body (none when the server gives
// none) and returns a failure to stop the transfer (its text is then the
// failure's, as it stands). Completes only when the whole body arrived.
using ChunkSink =
    std::function<Result<void>(std::span<const std::uint8_t>, std::optional<std::uint64_t>)>;
Result<void> https_download(const std::string& url, const HttpsOptions& options,
                            const ChunkSink& on_chunk);

}  // namespace zarvel::update
