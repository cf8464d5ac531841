/*
 * Pins the look catalogue and how sharpness modes and intensity turn a look into blended
 * parameters. The catalogue's JSON text, its order, the fallback lookup, the accepted sharpness
 * spellings and the blended values are each compared exactly, so any edit to a look's numbers or
 * texts must be mirrored in the constant below. Blending is checked as a move from the neutral
 * defaults toward a look's values, with sharpness always taken from the mode rather than from the
 * look.
 */
#include "filters/presets.h"

#include <gtest/gtest.h>

#include "filters/blend.h"
#include "filters/sharpness.h"

namespace zarvel {
namespace {

// Written out by hand from the catalogue: texts byte for byte, members in
// order, every float in its shortest 32-bit form.
constexpr const char* kPresetsJson =
    R"([{"id":"auto","name":"Automático","tag":"Recomendado",)"
    R"("description":"Corrige exposição, cor e aplica nitidez precisa em cada vídeo automaticamente.",)"
    R"("isAuto":true,"params":{"brightness":0.01,"contrast":1.07,"gamma":1.03,"saturation":1.08,)"
    R"("vibrance":0.14,"temperature":0.0,"shadowRgb":[0.0,0.0,0.0],"highlightRgb":[0.0,0.0,0.0],)"
    R"("sharpness":0.8}},)"
    R"({"id":"esporte_vivo","name":"Esporte Vivo","tag":"Corrida & Ação",)"
    R"("description":"Cores vibrantes, contraste firme e nitidez marcante para provas e treinos ao ar livre.",)"
    R"("isAuto":false,"params":{"brightness":0.015,"contrast":1.13,"gamma":1.04,"saturation":1.16,)"
    R"("vibrance":0.22,"temperature":0.03,"shadowRgb":[0.0,0.0,0.01],"highlightRgb":[0.02,0.01,-0.01],)"
    R"("sharpness":0.9}},)"
    R"({"id":"claro_limpo","name":"Claro e Limpo","tag":"Nublado & Sombra",)"
    R"("description":"Abre sombras e levanta a luz sem estourar, deixando o visual leve e natural.",)"
    R"("isAuto":false,"params":{"brightness":0.04,"contrast":1.02,"gamma":1.12,"saturation":1.06,)"
    R"("vibrance":0.12,"temperature":-0.01,"shadowRgb":[0.01,0.01,0.015],"highlightRgb":[0.0,0.0,0.0],)"
    R"("sharpness":0.7}},)"
    R"({"id":"cine_quente","name":"Cine Quente","tag":"Golden Hour",)"
    R"("description":"Realces dourados, contraste suave de cinema e pele aquecida.",)"
    R"("isAuto":false,"params":{"brightness":0.01,"contrast":1.1,"gamma":1.01,"saturation":1.08,)"
    R"("vibrance":0.14,"temperature":0.08,"shadowRgb":[-0.015,-0.005,0.02],)"
    R"("highlightRgb":[0.045,0.02,-0.025],"sharpness":0.75}},)"
    R"({"id":"dramatico","name":"Dramático","tag":"Academia & Hyrox",)"
    R"("description":"Sombras profundas, contraste forte e saturação controlada para impacto visual.",)"
    R"("isAuto":false,"params":{"brightness":-0.035,"contrast":1.2,"gamma":0.94,"saturation":0.88,)"
    R"("vibrance":0.08,"temperature":-0.02,"shadowRgb":[-0.02,-0.005,0.03],)"
    R"("highlightRgb":[0.02,0.01,-0.01],"sharpness":0.95}},)"
    R"({"id":"frio_urbano","name":"Frio Urbano","tag":"Noite & Rua",)"
    R"("description":"Sombras limpas levemente azuladas e alta definição para treinos urbanos e noturnos.",)"
    R"("isAuto":false,"params":{"brightness":0.0,"contrast":1.11,"gamma":1.02,"saturation":1.04,)"
    R"("vibrance":0.15,"temperature":-0.06,"shadowRgb":[-0.025,0.0,0.04],)"
    R"("highlightRgb":[0.01,0.01,0.02],"sharpness":0.85}},)"
    R"({"id":"natural_nitido","name":"Natural + Nitidez","tag":"Fiel à câmera",)"
    R"("description":"Preserva as cores originais da câmera com foco em micro-contraste e nitidez precisa.",)"
    R"("isAuto":false,"params":{"brightness":0.0,"contrast":1.03,"gamma":1.0,"saturation":1.02,)"
    R"("vibrance":0.04,"temperature":0.0,"shadowRgb":[0.0,0.0,0.0],"highlightRgb":[0.0,0.0,0.0],)"
    R"("sharpness":0.85}},)"
    R"({"id":"pb_contraste","name":"P&B Contraste","tag":"Editorial",)"
    R"("description":"Preto e branco de alto impacto com pretos sólidos e detalhe acentuado.",)"
    R"("isAuto":false,"params":{"brightness":0.0,"contrast":1.24,"gamma":0.98,"saturation":0.0,)"
    R"("vibrance":0.0,"temperature":0.0,"shadowRgb":[0.0,0.0,0.0],"highlightRgb":[0.0,0.0,0.0],)"
    R"("sharpness":1.0}}])";

TEST(Presets, PresetsJsonIsTheCatalogueInOrder) {
  // Compared as text, so member order and the spelling of each float matter as much as the values.
  EXPECT_EQ(json_text(presets_json()), kPresetsJson);
}

// catalog() returns a new vector on each call: editing one copy leaves later calls unchanged. Only
// index 0, auto, has is_auto set.
TEST(Presets, CatalogueIsFreshAndOnlyTheFirstLookIsAutomatic) {
  std::vector<FilterPreset> first = catalog();
  std::vector<FilterPreset> second = catalog();
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(first, second);
  first[0].params.contrast = 3;  // the lists are independent
  EXPECT_EQ(catalog()[0].params.contrast, 1.07f);
  EXPECT_EQ(second[0].id, "auto");
  EXPECT_TRUE(second[0].is_auto);
  for (size_t i = 1; i < second.size(); ++i) EXPECT_FALSE(second[i].is_auto) << second[i].id;
}

// Lookup is exact and case-sensitive; differently cased, padded, empty or unknown ids all yield
// the auto look instead of an error.
TEST(Presets, FindPresetMatchesExactlyOrFallsBackToAuto) {
  const std::vector<FilterPreset> looks = catalog();
  for (const FilterPreset& look : looks) EXPECT_EQ(find_preset(look.id), look);
  EXPECT_EQ(find_preset("dramatico").name, "Dramático");
  for (const char* unknown : {"Dramatico", "DRAMATICO", "dramatico ", " dramatico", "", "x"}) {
    EXPECT_EQ(find_preset(unknown).id, "auto") << "'" << unknown << "'";
  }
}

// read_sharpness_mode returns nullopt on success and writes the mode; the accepted object form is
// one known name mapped to null. Amounts: off 0, soft 0.45, precise 0.8, strong 1.25.
TEST(Sharpness, ReadsTheFourTextsAndTheUnitObjectForm) {
  struct Case {
    const char* json;
    SharpnessMode mode;
    float amount;
  };
  const Case cases[] = {
      {R"("off")", SharpnessMode::kOff, 0.0f},
      {R"("soft")", SharpnessMode::kSoft, 0.45f},
      {R"("precise")", SharpnessMode::kPrecise, 0.8f},
      {R"("strong")", SharpnessMode::kStrong, 1.25f},
      {R"({"precise":null})", SharpnessMode::kPrecise, 0.8f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    SharpnessMode mode = SharpnessMode::kOff;
    EXPECT_EQ(read_sharpness_mode(parse_json(c.json).value(), mode), std::nullopt);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(sharpness_amount(mode), c.amount);
    // Only the plain-string cases can round-trip through sharpness_mode_name.
    if (c.json[0] == '"') {
      EXPECT_EQ(std::string("\"") + sharpness_mode_name(mode) + "\"", c.json);
    }
  }
}

// Wrong case, padding, other JSON types, a non-null value, extra keys and unknown names are all
// refused with an error text, and the mode keeps its prior value, kStrong here.
TEST(Sharpness, RefusesEverythingElse) {
  for (const char* json : {R"("Precise")", R"(" precise")", R"("precise ")", R"("")", "2", "null",
                           "true", R"(["precise"])", R"({"precise":1})", R"({"precise":{}})",
                           R"({"precise":null,"soft":null})", R"({})", R"({"fine":null})"}) {
    SCOPED_TRACE(json);
    SharpnessMode mode = SharpnessMode::kStrong;
    EXPECT_NE(read_sharpness_mode(parse_json(json).value(), mode), std::nullopt);
    EXPECT_EQ(mode, SharpnessMode::kStrong);
  }
  SharpnessMode mode = SharpnessMode::kOff;
  // The error text for an unknown name is pinned word for word.
  EXPECT_EQ(read_sharpness_mode(parse_json(R"("Precise")").value(), mode),
            "unknown variant `Precise`, expected one of `off`, `soft`, `precise`, `strong`");
}

// Blended floats are compared within a few ULPs; sharpness is compared exactly because the tests
// expect the mode's amount unchanged.
void expect_params_eq(const FilterParams& actual, const FilterParams& expected) {
  EXPECT_FLOAT_EQ(actual.brightness, expected.brightness);
  EXPECT_FLOAT_EQ(actual.contrast, expected.contrast);
  EXPECT_FLOAT_EQ(actual.gamma, expected.gamma);
  EXPECT_FLOAT_EQ(actual.saturation, expected.saturation);
  EXPECT_FLOAT_EQ(actual.vibrance, expected.vibrance);
  EXPECT_FLOAT_EQ(actual.temperature, expected.temperature);
  for (size_t c = 0; c < 3; ++c) {
    EXPECT_FLOAT_EQ(actual.shadow_rgb[c], expected.shadow_rgb[c]);
    EXPECT_FLOAT_EQ(actual.highlight_rgb[c], expected.highlight_rgb[c]);
  }
  EXPECT_EQ(actual.sharpness, expected.sharpness);
}

TEST(Blend, HalfIntensityMovesFromNeutral) {
  // Half intensity moves each value halfway from its neutral default: contrast 1.24 becomes 1.12
  // and gamma 0.98 becomes 0.99.
  FilterParams half = blend_params(find_preset("pb_contraste").params, 0.5f, SharpnessMode::kSoft);
  FilterParams expected;
  expected.contrast = 1.12f;
  expected.gamma = 0.99f;
  expected.saturation = 0.5f;  // halfway from 1 to 0, not 0
  expected.sharpness = 0.45f;
  expect_params_eq(half, expected);

  // Temperature and tints are neutral at 0, so cine_quente's 0.08 temperature halves to 0.04 and
  // its −0.015 shadow red to −0.0075.
  FilterParams warm = blend_params(find_preset("cine_quente").params, 0.5f, SharpnessMode::kOff);
  EXPECT_FLOAT_EQ(warm.temperature, 0.04f);
  EXPECT_FLOAT_EQ(warm.shadow_rgb[0], -0.0075f);
  EXPECT_FLOAT_EQ(warm.highlight_rgb[2], -0.0125f);
  EXPECT_FLOAT_EQ(warm.brightness, 0.005f);
}

// Intensity −0.3 acts as 0 and yields exactly the defaults plus the mode's sharpness; 1.7 acts as
// 1 and yields the look's own values with sharpness replaced.
TEST(Blend, IntensityIsClampedAndSharpnessComesFromTheMode) {
  for (const FilterPreset& look : catalog()) {
    SCOPED_TRACE(look.id);
    FilterParams neutral;
    neutral.sharpness = 1.25f;
    EXPECT_EQ(blend_params(look.params, 0.0f, SharpnessMode::kStrong), neutral);
    EXPECT_EQ(blend_params(look.params, -0.3f, SharpnessMode::kStrong), neutral);

    FilterParams full = look.params;
    full.sharpness = 0.0f;
    EXPECT_EQ(blend_params(look.params, 1.0f, SharpnessMode::kOff), full);
    EXPECT_EQ(blend_params(look.params, 1.7f, SharpnessMode::kOff), full);
    // At partial intensity sharpness is still the mode's amount, not a blend of it.
    EXPECT_EQ(blend_params(look.params, 0.3f, SharpnessMode::kPrecise).sharpness, 0.8f);
  }
}

}  // namespace
}  // namespace zarvel
