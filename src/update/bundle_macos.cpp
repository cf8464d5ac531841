/*
 * The macOS way to find the running executable and to tell whether it runs from an installed .app.
 */
#include <mach-o/dyld.h>

#include <vector>

#include "common/text.h"
#include "update/bundle.h"

namespace zarvel::update {

std::string running_executable_path() {
  uint32_t size = 0;
  // A call with no buffer only stores the size needed in size.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  return buffer.data();
}

Result<void> instalavel(std::string_view executable_path) {
  if (!executable_path.empty() &&
      utf8_lossy(executable_path).find(".app/Contents/MacOS/") != std::string::npos) {
    return {};
  }
  return fail(
      "A atualização automática só funciona no Zarvel instalado (o aplicativo da pasta "
      "Aplicativos).");
}

}  // namespace zarvel::update
