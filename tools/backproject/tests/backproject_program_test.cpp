// The backproject program's errors about its parameter file: each names the
// file, or the tilt file that the series names, with the reason it cannot
// be read; nothing is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "y7/testsupport.h"

namespace {

namespace fs = std::filesystem;
using y7::test::TempDir;
using y7::test::WriteFile;

constexpr char kMap[] = "map {\n  size: {4, 4, 4}\n  mode: 2\n}\n";
constexpr char kSeries[] = "tiltseries {\n  tiltfile: \"s.tlt\"\n  outbase: \"s\"\n}\n";

TEST(BackprojectProgram, ParameterErrorsNameTheFile) {
  const struct {
    const char *what;
    std::string param;  // run.param; none when empty
    std::string err;
  } cases[] = {
      {"no map section", kSeries, "backproject: undefined section, map, file run.param\n"},
      {"no series section", kMap, "backproject: undefined section, tiltseries, file run.param\n"},
      {"map without its body", std::string(kSeries) + "map {\n  size: {4, 4, 4}\n  mode: 1\n}\n",
       "backproject: undefined parameter, body, section map, file run.param\n"},
      {"bad sampling", "tiltseries {\n  tiltfile: \"s.tlt\"\n  sampling: -2\n}\n" + std::string(kMap),
       "backproject: invalid value, sampling, section tiltseries, file run.param\n"},
      {"tilt file missing", std::string(kSeries) + kMap, "backproject: read failure (file not found), s.tlt\n"},
      {"tilt file a directory", "tiltseries {\n  tiltfile: \"d\"\n  outbase: \"s\"\n}\n" + std::string(kMap),
       "backproject: read failure (is a directory), d\n"},
      {"parameter file missing", "", "backproject: read failure (file not found), run.param\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directory(dir / "d");
    if (!c.param.empty()) WriteFile(dir / "run.param", c.param);
    y7::test::RunOptions opt;
    opt.cwd = dir.path();
    const auto r = y7::test::Run("backproject", {"run.param", "map.mrc"}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(dir / "map.mrc"));
  }
}

}  // namespace
