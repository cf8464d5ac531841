/*
 * Holds the fixed catalogue of looks and serialises looks to JSON. catalog() builds a new vector
 * on every call, and find_preset and presets_json each call it once, so nothing is cached or
 * shared between calls.
 */
#include "filters/presets.h"

namespace zarvel {

namespace {

// The braces fill FilterParams members in their declaration order, so the order of these
// parameters must follow that declaration.
FilterParams grade(float brightness, float contrast, float gamma, float saturation, float vibrance,
                   float temperature, std::array<float, 3> shadow, std::array<float, 3> highlight,
                   float sharpness) {
  return FilterParams{brightness,  contrast, gamma,     saturation, vibrance,
                      temperature, shadow,   highlight, sharpness};
}

}  // namespace

Json to_json(const FilterPreset& preset) {
  Json out = Json::object();
  out["id"] = preset.id;
  out["name"] = preset.name;
  out["tag"] = preset.tag;
  out["description"] = preset.description;
  out["isAuto"] = preset.is_auto;
  // The grade is nested as an object through FilterParams' own to_json.
  out["params"] = to_json(preset.params);
  return out;
}

std::vector<FilterPreset> catalog() {
  // Each entry gives id, name, tag, description, is_auto and the grade, and only the first entry
  // sets is_auto. Grades are at full intensity, and the last look's saturation of 0 makes the
  // filter chain drop vibrance and colorbalance for it.
  return {
      {"auto", "Automático", "Recomendado",
       "Corrige exposição, cor e aplica nitidez precisa em cada vídeo automaticamente.", true,
       grade(0.01f, 1.07f, 1.03f, 1.08f, 0.14f, 0.0f, {0, 0, 0}, {0, 0, 0}, 0.8f)},
      {"esporte_vivo", "Esporte Vivo", "Corrida & Ação",
       "Cores vibrantes, contraste firme e nitidez marcante para provas e treinos ao ar livre.",
       false,
       grade(0.015f, 1.13f, 1.04f, 1.16f, 0.22f, 0.03f, {0, 0, 0.01f}, {0.02f, 0.01f, -0.01f},
             0.9f)},
      {"claro_limpo", "Claro e Limpo", "Nublado & Sombra",
       "Abre sombras e levanta a luz sem estourar, deixando o visual leve e natural.", false,
       grade(0.04f, 1.02f, 1.12f, 1.06f, 0.12f, -0.01f, {0.01f, 0.01f, 0.015f}, {0, 0, 0}, 0.7f)},
      {"cine_quente", "Cine Quente", "Golden Hour",
       "Realces dourados, contraste suave de cinema e pele aquecida.", false,
       grade(0.01f, 1.1f, 1.01f, 1.08f, 0.14f, 0.08f, {-0.015f, -0.005f, 0.02f},
             {0.045f, 0.02f, -0.025f}, 0.75f)},
      {"dramatico", "Dramático", "Academia & Hyrox",
       "Sombras profundas, contraste forte e saturação controlada para impacto visual.", false,
       grade(-0.035f, 1.2f, 0.94f, 0.88f, 0.08f, -0.02f, {-0.02f, -0.005f, 0.03f},
             {0.02f, 0.01f, -0.01f}, 0.95f)},
      {"frio_urbano", "Frio Urbano", "Noite & Rua",
       "Sombras limpas levemente azuladas e alta definição para treinos urbanos e noturnos.", false,
       grade(0.0f, 1.11f, 1.02f, 1.04f, 0.15f, -0.06f, {-0.025f, 0, 0.04f}, {0.01f, 0.01f, 0.02f},
             0.85f)},
      {"natural_nitido", "Natural + Nitidez", "Fiel à câmera",
       "Preserva as cores originais da câmera com foco em micro-contraste e nitidez precisa.",
       false, grade(0.0f, 1.03f, 1.0f, 1.02f, 0.04f, 0.0f, {0, 0, 0}, {0, 0, 0}, 0.85f)},
      {"pb_contraste", "P&B Contraste", "Editorial",
       "Preto e branco de alto impacto com pretos sólidos e detalhe acentuado.", false,
       grade(0.0f, 1.24f, 0.98f, 0.0f, 0.0f, 0.0f, {0, 0, 0}, {0, 0, 0}, 1.0f)},
  };
}

FilterPreset find_preset(std::string_view id) {
  std::vector<FilterPreset> looks = catalog();
  for (FilterPreset& look : looks) {
    // The local vector is discarded on return, so the match is moved out rather than copied.
    if (look.id == id) return std::move(look);
  }
  // An unknown id, including an empty one, falls back to the first entry, which is "auto".
  return std::move(looks.front());
}

Json presets_json() {
  Json out = Json::array();
  for (const FilterPreset& look : catalog()) out.push_back(to_json(look));
  return out;
}

}  // namespace zarvel
