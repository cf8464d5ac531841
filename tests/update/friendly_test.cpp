// Updater errors become the user's four texts: first matching group wins.
#include <gtest/gtest.h>

#include "update/update_service.h"

namespace zarvel::update {
namespace {

const std::string kUnreachable =
    "Não consegui falar com o servidor de atualizações. Confira a internet e tente de novo.";
const std::string kSignature =
    "A atualização não passou na conferência de segurança e não foi instalada. Baixe a versão "
    "nova pelo site.";
const std::string kSymlink =
    "Para atualizar sozinho, o Zarvel precisa abrir direto da pasta Aplicativos (sem atalhos no "
    "caminho). Baixe a versão nova pelo site.";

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

}  // namespace
}  // namespace zarvel::update
