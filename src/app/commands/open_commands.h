// `open_folder` and `open_site`: hand a folder to the file manager, or a page
// of the maker's web site to the browser, through the system's opener, and
// answer without waiting for it.
//
// Thread: the shell's command thread; the opener runs on by itself.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarvel {

// The system's openers (opener_linux.cpp, opener_macos.cpp).
struct Openers {
  std::string folder;  // a name found on the program search path
  std::string page;    // a fixed path, not searched
};
Openers system_openers();

// True when `url` begins, byte for byte, with one of `prefixes`.
bool site_allowed(std::string_view url, std::span<const std::string_view> prefixes);

// Starts `opener` with the one argument `path`, unchecked. Errors: the
// system's text when it cannot be started.
Result<void> open_folder(const std::string& path, const std::string& opener);

// "Endereço não permitido." when `url` is not allowed (nothing starts);
// otherwise as open_folder.
Result<void> open_site(const std::string& url, std::span<const std::string_view> prefixes,
                       const std::string& opener);

}  // namespace zarvel
