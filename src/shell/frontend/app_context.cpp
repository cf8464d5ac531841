/*
 * Fills the context from app_config() and the generated tables; the icon span covers 32 × 32 × 4 =
 * 4096 bytes.
 */
#include "shell/app_context.h"

#include "shell/frontend/generated.h"

namespace zarvel {

AppContext app_context() {
  return AppContext{
      .config = app_config(),
      .frontend = {kUiFiles, kUiFiles_count},
      .window_icon = {kWindowIconPixels, kWindowIconSize * kWindowIconSize * 4},
  };
}

}  // namespace zarvel
