// The catalogue of the eight looks. The first, "auto", is replaced per clip
// by the clip's own analysis; the others grade every clip alike.
// Everything here is a pure function: any thread may call it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "model/filter_params.h"

namespace zarvel {

struct FilterPreset {
  std::string id;           // stable, lower-case ASCII with underscores
  std::string name;         // display name
  std::string tag;          // short label of what the look suits
  std::string description;  // one sentence, shown beside the name
  bool is_auto = false;     // true for the automatic look only
  FilterParams params;      // the grade at full intensity

  bool operator==(const FilterPreset&) const = default;
};

// The members id, name, tag, description, isAuto, params, in that order.
Json to_json(const FilterPreset& preset);

// A fresh list of the eight looks, always in the same order, "auto" first.
std::vector<FilterPreset> catalog();

// The look whose id equals `id` byte for byte; the first look ("auto") when
// none does.
FilterPreset find_preset(std::string_view id);

// The answer of get_presets: the catalogue as a JSON array.
Json presets_json();

}  // namespace zarvel
