#include "update/update_service.h"

#include <locale.h>
#include <wctype.h>

#include <array>

#include "update/bundle.h"
#include "update/release_date.h"

namespace zarvel::update {

std::atomic<bool> UPDATING{false};
std::atomic<bool> UPDATE_INSTALLED{false};

namespace {

// The C library's Unicode case tables, whatever locale the process runs in:
// under the C locale towlower knows ASCII letters only.
wint_t unicode_lower(wint_t code) {
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return unicode ? towlower_l(code, unicode) : towlower(code);
}

// Unicode lower-case of UTF-8 text. Markers are ASCII, so any character the
// C library cannot map stays as it is.
std::string lower_case(std::string_view text) {
  std::string lower;
  for (size_t at = 0; at < text.size();) {
    unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      lower += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
      ++at;
      continue;
    }
    // Decode one UTF-8 sequence, lower it, encode again; bad bytes pass.
    int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (length == 1 || at + static_cast<size_t>(length) > text.size()) {
      lower += text[at++];
      continue;
    }
    char32_t code = byte & (0xFF >> (length + 1));
    bool valid = true;
    for (int i = 1; i < length; ++i) {
      unsigned char next = static_cast<unsigned char>(text[at + static_cast<size_t>(i)]);
      if ((next & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3F);
    }
    if (!valid) {
      lower += text[at++];
      continue;
    }
    char32_t mapped = static_cast<char32_t>(unicode_lower(static_cast<wint_t>(code)));
    if (mapped == code) {
      lower.append(text.substr(at, static_cast<size_t>(length)));
    } else if (mapped < 0x80) {
      lower += static_cast<char>(mapped);  // KELVIN SIGN lowers to "k"
    } else {
      if (mapped < 0x800) {
        lower += static_cast<char>(0xC0 | (mapped >> 6));
        lower += static_cast<char>(0x80 | (mapped & 0x3F));
      } else if (mapped < 0x10000) {
        lower += static_cast<char>(0xE0 | (mapped >> 12));
        lower += static_cast<char>(0x80 | ((mapped >> 6) & 0x3F));
        lower += static_cast<char>(0x80 | (mapped & 0x3F));
      } else {
        lower += static_cast<char>(0xF0 | (mapped >> 18));
        lower += static_cast<char>(0x80 | ((mapped >> 12) & 0x3F));
        lower += static_cast<char>(0x80 | ((mapped >> 6) & 0x3F));
        lower += static_cast<char>(0x80 | (mapped & 0x3F));
      }
    }
    at += static_cast<size_t>(length);
  }
  return lower;
}

struct MarkerGroup {
  std::array<std::string_view, 5> markers;
  std::string_view answer;
};

constexpr MarkerGroup kGroups[] = {
    {{"could not fetch", "error sending request", "dns", "connect", "timed out"},
     "Não consegui falar com o servidor de atualizações. Confira a internet e tente de novo."},
    {{"signature", "minisign"},
     "A atualização não passou na conferência de segurança e não foi instalada. Baixe a versão "
     "nova pelo site."},
    {{"symlink"},
     "Para atualizar sozinho, o Zarvel precisa abrir direto da pasta Aplicativos (sem atalhos no "
     "caminho). Baixe a versão nova pelo site."},
};

// The updater's own wording of an error: the text before the first local
// path it quotes. Every such path lies on the executable's path or beside its
// bundle, so it begins with the executable path's first folder.
std::string_view own_wording(std::string_view error_text, std::string_view executable_path) {
  if (executable_path.size() < 2 || executable_path[0] != '/') return error_text;
  std::string_view first_folder = executable_path.substr(0, executable_path.find('/', 1));
  return error_text.substr(0, error_text.find(first_folder));
}

std::string group_answer(std::string_view matched_text, std::string_view error_text) {
  std::string lower = lower_case(matched_text);
  for (const MarkerGroup& group : kGroups) {
    for (std::string_view marker : group.markers) {
      if (!marker.empty() && lower.find(marker) != std::string::npos) {
        return std::string(group.answer);
      }
    }
  }
  return "Não foi possível atualizar agora. Baixe a versão nova pelo site. (" +
         std::string(error_text) + ")";
}

Error friendly_failure(const UpdaterSettings& settings, const std::string& error_text) {
  return fail(friendly(error_text, settings.executable_path));
}

UpdateInfo info_of(const Release& release, const Updater& updater) {
  return UpdateInfo{semver_text(release.version), semver_text(updater.current),
                    release.notes.value_or(""),
                    release.pub_date ? date_text(*release.pub_date) : std::string()};
}

}  // namespace

Json to_json(const UpdateInfo& info) {
  Json json = Json::object();
  json["version"] = info.version;
  json["current"] = info.current;
  json["notes"] = info.notes;
  json["date"] = info.date;
  return json;
}

std::string friendly(std::string_view error_text) {
  return group_answer(error_text, error_text);
}

std::string friendly(std::string_view error_text, std::string_view executable_path) {
  return group_answer(own_wording(error_text, executable_path), error_text);
}

Result<Json> update_check(const UpdaterSettings& settings) {
  auto updater = make_updater(settings);
  if (!updater) return friendly_failure(settings, updater.error());
  auto release = check(*updater);
  if (!release) return friendly_failure(settings, release.error());
  if (!*release) return Json(nullptr);
  return to_json(info_of(**release, *updater));
}

Result<std::filesystem::path> install(const UpdaterSettings& settings, const InstallHooks& hooks) {
  auto updater = make_updater(settings);
  if (!updater) return friendly_failure(settings, updater.error());
  auto release = check(*updater);
  if (!release) return friendly_failure(settings, release.error());
  if (!*release) return fail("O Zarvel já está na versão mais recente.");

  std::uint64_t done = 0;
  auto on_chunk = [&](std::uint64_t length, std::optional<std::uint64_t> total) {
    done += length;
    Json payload = Json::object();
    payload["done"] = done;
    payload["total"] = total ? Json(*total) : Json(nullptr);
    if (hooks.emit) hooks.emit("update_progress", payload);
  };
  auto on_complete = [&] {
    if (hooks.emit) hooks.emit("update_installing", Json(nullptr));
  };
  auto executable = download_and_install(*updater, **release, on_chunk, on_complete);
  if (!executable) return friendly_failure(settings, executable.error());
  return std::move(*executable);
}

Result<void> update_install(const ExportingFlag& exporting, const UpdaterSettings& settings,
                            const InstallHooks& hooks) {
  // Once the new bundle stands (UPDATING then stays set) this is the only
  // answer, whatever else runs: a batch the restart cancelled may still be
  // ending.
  if (UPDATING.load() && UPDATE_INSTALLED.load()) return fail(std::string(kInstalledOpenAgain));
  if (exporting && exporting()) {
    return fail("Termine ou cancele a exportação em andamento antes de atualizar.");
  }
  if (Result<void> installable = instalavel(settings.executable_path); !installable) {
    return installable;
  }
  if (UPDATING.exchange(true)) {
    // Nothing is under way any more once the new bundle stands.
    if (UPDATE_INSTALLED.load()) return fail(std::string(kInstalledOpenAgain));
    return fail("A atualização já está em andamento.");
  }
  auto executable = install(settings, hooks);
  if (!executable) {
    UPDATING.store(false);
    return Error{executable.error()};
  }
  // The new bundle stands from here on, so UPDATING stays set even when the
  // restart fails: the user opens the program again instead.
  UPDATE_INSTALLED.store(true);
  if (!hooks.restart) return {};
  if (!hooks.restart(*executable)) return fail(std::string(kInstalledOpenAgain));
  return {};
}

}  // namespace zarvel::update
