// The two ways a hidden export file is made, for tests that run under both.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "export/temporary_files.h"

namespace zarvel::testing {

inline auto every_file_creation() {
  return ::testing::Values(FileCreation::kUnnamedWherePossible, FileCreation::kPrivateFolder,
                           FileCreation::kNamedAtOnce);
}

inline std::string file_creation_name(const ::testing::TestParamInfo<FileCreation>& info) {
  switch (info.param) {
    case FileCreation::kPrivateFolder:
      return "InAPrivateFolder";
    case FileCreation::kNamedAtOnce:
      return "NamedAtOnce";
    default:
      return "Unnamed";
  }
}

}  // namespace zarvel::testing
