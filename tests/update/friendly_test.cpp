// Updater errors become the user's four texts: first matching group wins.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "update/update_service.h"

namespace zarvel::update {
namespace {

// These are three of the four answers. The fourth, the last resort, appends the raw error in
// parentheses.
const std::string kUnreachable =
    "Não consegui falar com o servidor de atualizações. Confira a internet e tente de novo.";
const std::string kSignature =
    "A atualização não passou na conferência de segurança e não foi instalada. Baixe a versão "
    "nova pelo site.";
const std::string kSymlink =
    "Para atualizar sozinho, o Zarvel precisa abrir direto da pasta Aplicativos (sem atalhos no "
    "caminho). Baixe a versão nova pelo site.";

// Matching ignores case and goes by group order. "signature in a symlink" yields kSignature, so
// the signature group is tried before the symlink group. "operation TIMED OUT while checking the
// signature" yields kUnreachable, so the network group comes before the signature group.
// Last-resort rows keep the error with its capitals, and an empty error still gets "()".
TEST(Friendly, MapsMarkersInOrderAndKeepsTheLastResortTextsCapitals) {
  struct Row {
    const char* error;
    std::string answer;
  } rows[] = {
      {"Connection refused", kUnreachable},
      {"could not fetch https://x: error sending request: Failed to connect", kUnreachable},
      {"DNS lookup failed", kUnreachable},
      {"disconnected", kUnreachable},
      {"operation TIMED OUT while checking the signature", kUnreachable},
      {"MINISIGN", kSignature},
      {"the package signature does not verify", kSignature},
      {"SYMLINK", kSymlink},
      {"signature in a symlink", kSignature},
      {"Disk Full", "Não foi possível atualizar agora. Baixe a versão nova pelo site. (Disk Full)"},
      {"", "Não foi possível atualizar agora. Baixe a versão nova pelo site. ()"},
      {"Ǆ CONNECT", kUnreachable},
  };
  for (const Row& row : rows) EXPECT_EQ(friendly(row.error), row.answer) << row.error;
}

const std::string kLastResort =
    "Não foi possível atualizar agora. Baixe a versão nova pelo site. (";

// Lowercasing must not depend on setlocale. The same errors are mapped under C.UTF-8 and plain C,
// and both must give identical answers. This includes non-ASCII capitals such as the Kelvin sign,
// which lowers to "k" and so completes the "symlink" marker.
TEST(Friendly, LowerCasesByUnicodeWhateverTheProcessLocale) {
  const std::vector<std::string> errors = {
      "SYMLIN\u212A in the path",     // KELVIN SIGN lowers to an ASCII k
      "\u0130NVALID S\u0130GNATURE",  // dotted capital I
      "ÉCHEC: CONNECT",               // accented capitals before a marker
      "ΣΦΑΛΜΑ ΔΙΣΚΟΥ",                // no marker: the text keeps its capitals
      "Ǆ TIMED OUT",                  // a capital digraph
      "Disk Full",
  };
  auto answers_under = [&](const char* locale) {
    std::vector<std::string> answers;
    // An unavailable locale gives an empty list, which the size assertion below reports as C.UTF-8
    // missing.
    if (std::setlocale(LC_ALL, locale) == nullptr) return answers;
    for (const auto& error : errors) answers.push_back(friendly(error));
    return answers;
  };
  std::vector<std::string> unicode = answers_under("C.UTF-8");
  std::vector<std::string> plain_c = answers_under("C");
  // Leaves the process in the C locale for the tests that follow.
  std::setlocale(LC_ALL, "C");
  ASSERT_EQ(unicode.size(), errors.size()) << "C.UTF-8 is missing";
  EXPECT_EQ(plain_c, unicode);
  EXPECT_EQ(plain_c[0], kSymlink);
  EXPECT_EQ(plain_c[1], kSignature);
  EXPECT_EQ(plain_c[2], kUnreachable);
  // The Greek capitals contain no marker, so the last resort shows them unchanged, not lowercased.
  EXPECT_EQ(plain_c[3], kLastResort + "ΣΦΑΛΜΑ ΔΙΣΚΟΥ)");
  EXPECT_EQ(plain_c[4], kUnreachable);
}

// The executable's folders contain "dns" and "Disconnected", words the network group matches. With
// the executable passed, those words inside the path must not decide the group. The error's own
// words still do.
TEST(Friendly, LocalPathsInAnErrorNeverDecideItsGroup) {
  const std::string executable = "/home/ana/dns-backups/Disconnected/Zarvel/bin/zarvel";
  struct Row {
    std::string error;
    std::string answer;
  } rows[] = {
      {"cannot locate the application bundle: the executable path passes through a symlink "
       "(/home/ana/dns-backups/Disconnected)",
       kSymlink},
      {"cannot prepare the update beside /home/ana/dns-backups/Disconnected/Zarvel: Permission "
       "denied",
       kLastResort + "cannot prepare the update beside /home/ana/dns-backups/Disconnected/Zarvel: "
                     "Permission denied)"},
      {"cannot unpack the update package: Can't create "
       "'/home/ana/dns-backups/Disconnected/.Zarvel.update-a1b2c3/new/Zarvel/bin/zarvel'",
       kLastResort +
           "cannot unpack the update package: Can't create "
           "'/home/ana/dns-backups/Disconnected/.Zarvel.update-a1b2c3/new/Zarvel/bin/zarvel')"},
      // The updater's own words still count, also with a path after them.
      {"could not fetch https://downloads.example/latest.json: error sending request: Could "
       "not resolve host",
       kUnreachable},
      {"the package signature does not verify: the file was altered", kSignature},
  };
  // If "Disconnected" in the path counted, the second row would give kUnreachable. Instead it
  // expects the last resort with the full text.
  for (const Row& row : rows) {
    EXPECT_EQ(friendly(row.error, executable), row.answer) << row.error;
  }
}

}  // namespace
}  // namespace zarvel::update
