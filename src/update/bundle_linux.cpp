#include <sys/auxv.h>
#include <unistd.h>

#include "common/text.h"
#include "update/bundle.h"

namespace zarvel::update {
namespace fs = std::filesystem;

std::string running_executable_path() {
  // The name execve was given, before the kernel resolved links in it.
  const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (started == nullptr || *started == '\0') return {};
  std::error_code error;
  fs::path path = fs::absolute(started, error);
  return error ? std::string() : path.string();
}

Result<void> instalavel(std::string_view executable_path) {
  // Only an executable inside a complete bundle passes: bin/zarvel beside the
  // bundle's marker file. A development build never does.
  std::error_code error;
  fs::path resolved = fs::canonical(fs::path(executable_path), error);
  if (!executable_path.empty() && !error && resolved.filename() == "zarvel" &&
      resolved.parent_path().filename() == "bin" &&
      is_bundle(resolved.parent_path().parent_path())) {
    return {};
  }
  return fail(
      "A atualização automática só funciona no Zarvel instalado (o aplicativo da pasta "
      "Aplicativos).");
}

}  // namespace zarvel::update
