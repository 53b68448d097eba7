// Helpers shared by the image I/O tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "y7/core.h"
#include "y7/imageio.h"
#include "y7/testerrors.h"

namespace y7::imageio::test {

using y7::test::TakeMessages;

// Each message ends with a newline; an empty list gives an empty string.
inline std::string Joined(const std::vector<std::string> &v) {
  std::string s;
  for (const auto &m : v) s += m + "\n";
  return s;
}

inline std::filesystem::path MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "y7imageio-XXXXXX").string();
  // mkdtemp overwrites the X's in tmpl itself, so the returned path names the new directory, which
  // the caller has to remove.
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

}  // namespace y7::imageio::test
