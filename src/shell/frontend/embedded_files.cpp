/*
 * Serves the embedded front-end files: a linear search by exact path where the first match wins, a
 * one-shot brotli decode into memory, and a content type chosen by extension.
 */
#include "shell/frontend/embedded_files.h"

#include <brotli/decode.h>

#include "common/text.h"

namespace zarvel {

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const auto& file : files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

Result<std::string> decompress_embedded(const EmbeddedFile& file) {
  // The buffer has exactly the recorded size, so a stream that decodes to fewer bytes than
  // recorded fails the check below.
  std::string out(file.size, '\0');
  size_t decoded = out.size();
  auto status = BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &decoded,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
    return fail("damaged embedded file " + std::string(file.path));
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  // Only the text after the last dot counts, so "/a/b.min.js" gives "js"; a path with no dot falls
  // through to the octet-stream default.
  std::string extension = dot == std::string_view::npos ? "" : ascii_lower(path.substr(dot + 1));
  if (extension == "html" || extension == "htm") return "text/html; charset=utf-8";
  if (extension == "css") return "text/css; charset=utf-8";
  if (extension == "js" || extension == "mjs") return "text/javascript; charset=utf-8";
  if (extension == "json") return "application/json";
  if (extension == "svg") return "image/svg+xml";
  if (extension == "png") return "image/png";
  return "application/octet-stream";
}

}  // namespace zarvel
