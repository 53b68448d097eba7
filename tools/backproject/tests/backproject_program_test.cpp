// The backproject program's errors about its parameter file: each names the
// file, or the tilt file that the series names, with the reason it cannot
// be read; nothing is written. An output that is one of the run's inputs is
// refused, and a signal once the map has its name is no failure.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "y7/testsupport.h"

namespace {

namespace fs = std::filesystem;
using y7::test::TempDir;
using y7::test::WriteFile;

constexpr char kMap[] = "map {\n  size: {4, 4, 4}\n  mode: 2\n}\n";
constexpr char kSeries[] = "tiltseries {\n  tiltfile: \"s.tlt\"\n  outbase: \"t\"\n}\n";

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
       "backproject: invalid value (image pixels per sampled pixel, above 0), sampling, section tiltseries, line 3, "
       "file run.param\n"},
      // A misspelled section is named; a value out of its range says the
      // range, a selection what is wrong in it, each with its line.
      {"misspelled series section", "tiltseris {\n  tiltfile: \"s.tlt\"\n}\n" + std::string(kMap),
       "backproject: undefined section, tiltseries (the file has a section tiltseris, which no program reads), file "
       "run.param\n"},
      {"map values out of their range",
       std::string(kSeries) + "map {\n  size: {0, 4, 4}\n  sampling: 0.5 area: 1.5\n  exclude: \"1;2\"\n  mode: 3\n"
                              "  type: \"float\"\n}\n",
       "backproject: invalid value (a size is above 0 in x, y and z), size, section map, line 6, file run.param\n"
       "backproject: invalid value (image pixels per voxel, at least 1), sampling, section map, line 7, file "
       "run.param\n"
       "backproject: invalid value (the fraction of each image used, at most 1), area, section map, line 7, file "
       "run.param\n"
       "backproject: invalid selection (\";2\" after 1: numbers and ranges are separated by a comma or blanks; a "
       "selection is image numbers and ranges in ascending order, not overlapping, such as \"1-20\" or \"1, 4, 6-9\", "
       "without blanks inside a range), exclude, section map, line 8, file run.param\n"
       "backproject: invalid map mode (1, weighting for a specimen of thickness body, or 2, ramp weighting), mode, "
       "section map, line 9, file run.param\n"
       "backproject: invalid value (one of \"real32\", \"real64\", \"int16\", \"uint16\", \"int8\" or \"uint8\"), "
       "type, section map, line 10, file run.param\n"},
      {"weighting values out of their range",
       std::string(kSeries) + "map {\n  size: {4, 4, 4} mode: 1\n  body: 0\n  bwid: -1\n  bthr: 0\n}\n",
       "backproject: invalid value (the specimen's thickness in voxels, above 0), body, section map, line 7, file "
       "run.param\n"
       "backproject: invalid value (0 or more), bwid, section map, line 8, file run.param\n"
       "backproject: invalid value (above 0), bthr, section map, line 9, file run.param\n"},
      {"a negative size", std::string(kSeries) + "map {\n  size: {-(-4), -4, -(-4)}\n  mode: 2\n}\n",
       "backproject: value must not be negative (a size is above 0 in x, y and z), size, section map, line 6, file "
       "run.param\n"},
      // A type that the output's format does not store names the parameter
      // and the types of a map that the format does.
      {"a type the output's format does not store",
       std::string(kSeries) + "map {\n  size: {4, 4, 4}\n  mode: 2\n  type: \"uint8\"\n}\n",
       "backproject: unsupported data type (format CCP4), map.mrc (a map in this format is \"real32\", \"int16\" or "
       "\"int8\"), map.type, line 8, file run.param\n"},
      {"a size with a minus", std::string(kSeries) + "map {\n  size: {-64, 64, 32}\n  mode: 2\n}\n",
       "backproject: incompatible data types, run.param line 6 column 15, signed (negative) and unsigned integers "
       "mixed: write the unsigned 64 as -(-64) to make it signed, or as the real 64.0; a size is above 0 in every "
       "element, written without a minus:   size: {-64, 64, 32}\n"},
      {"tilt file missing", std::string(kSeries) + kMap,
       "backproject: read failure (file not found), s.tlt, the tiltfile of run.param, looked for from the working "
       "directory\n"},
      {"tilt file a directory", "tiltseries {\n  tiltfile: \"d\"\n  outbase: \"t\"\n}\n" + std::string(kMap),
       "backproject: read failure (is a directory), d, the tiltfile of run.param, looked for from the working "
       "directory\n"},
      {"parameter file missing", "", "backproject: read failure (file not found), run.param\n"},
      // Refused before the series is opened (its tilt file is not there).
      {"map size beyond every size", std::string(kSeries) + "map {\n  size: {4294967296, 4294967296, 4294967296}\n  mode: 2\n}\n",
       "backproject: size or offset overflow, a map of 4294967296 x 4294967296 x 4294967296 voxels of 4 bytes is more "
       "than the 9223372036854775807 bytes a process can address, map.size, file run.param\n"},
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

void MakeSeries(const TempDir &dir);

// A map in memory that the numbers cannot hold is refused before the
// series is opened, naming the parameter and the file; one that the address
// space cannot hold, with the weighted projections before any is weighted,
// naming all it needs (more than its block), whatever the limit.
TEST(BackprojectProgram, MapInMemoryBeyondTheLimits) {
  TempDir dir;
  y7::test::RunOptions opt;
  opt.cwd = dir.path();
  WriteFile(dir / "huge.param", std::string(kSeries) + "map {\n  size: {4294967296, 4294967296, 4294967296}\n  mode: 2\n}\n");
  auto r = y7::test::Run("backproject", {"-t", "-m", "huge.param"}, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "backproject: size or offset overflow, a map of 4294967296 x 4294967296 x 4294967296 voxels of 4 "
                   "bytes is more than the 9223372036854775807 bytes a process can address, map.size, file "
                   "huge.param\n");
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limits do not work under the address sanitizer";
#else
  // 32 GiB of real32 under limits of 4 GiB and of 16 GiB: the same need.
  MakeSeries(dir);
  WriteFile(dir / "big.param", std::string(kSeries) + "map {\n  size: {2048, 2048, 2048}\n  mode: 2\n}\n");
  std::string named;
  for (const char *kb : {"4194304", "16777216"}) {
    r = y7::test::Run("/bin/sh", {"-c", std::string("ulimit -v ") + kb + " && exec \"$0\" -t -m big.param",
                                  y7::test::Program("backproject").string()},
                      opt);
    EXPECT_EQ(r.status, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, std::regex("backproject: out of memory for the weighted projections, "
                                                       "([0-9]+) bytes, beyond the address-space limit of [0-9]+ "
                                                       "bytes, map.size, file big.param\n")))
        << r.err;
    EXPECT_GT(std::stoull(m[1]), 34359738368u);
    EXPECT_TRUE(named.empty() || named == m[1].str()) << named << " then " << m[1];
    named = m[1];
  }
#endif
}

// Whether text is pattern, where "<N>" stands for any whole number.
bool Matches(const std::string &text, const std::string &pattern) {
  std::string re;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 3, "<N>") == 0) {
      re += "[0-9]+";
      i += 2;
    } else {
      if (std::strchr("\\^$.|?*+()[]{}", pattern[i])) re += '\\';
      re += pattern[i];
    }
  }
  return std::regex_match(text, std::regex(re));
}

// A series in dir, stack.mrc and s.tlt: count images of n x n pixels, the
// numpy expression data of that shape (rng a random generator), at azimuth
// and tilts from first in steps, the specimen's origin at their centres.
void MakeImages(const TempDir &dir, int count, int n, int azimuth, int first, int step, const std::string &data) {
  const auto made = y7::test::RunPython(
      "import sys, mrcfile, numpy as np\n"
      "rng = np.random.default_rng(2)\n"
      "shape = (" + std::to_string(count) + ", " + std::to_string(n) + ", " + std::to_string(n) + ")\n"
      "with mrcfile.new(sys.argv[1]) as m:\n"
      "    m.set_data((" + data + ").astype(np.float32))\n",
      {(dir / "stack.mrc").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string tilt = "TILT SERIES s\nAXIS TILT AZIMUTH " + std::to_string(azimuth) + "\n";
  for (int i = 0; i < count; ++i)
    tilt += "IMAGE " + std::to_string(i + 1) + " FILE stack.mrc[" + std::to_string(i) + "] TILT ANGLE " +
            std::to_string(first + step * i) + " ORIGIN [" + std::to_string(n / 2) + " " + std::to_string(n / 2) +
            "]\n";
  WriteFile(dir / "s.tlt", tilt + "END\n");
}

// A series of two 8 x 8 images in dir: stack.mrc and s.tlt.
void MakeSeries(const TempDir &dir) { MakeImages(dir, 2, 8, 0, 0, 10, "np.ones(shape)"); }

// Every name that the readers of the map take is read without a warning; a
// name that none takes is warned about, and the map is made as without it.
TEST(BackprojectProgram, UnknownMapParametersAreWarnedAbout) {
  TempDir dir;
  MakeSeries(dir);
  y7::test::RunOptions opt;
  opt.cwd = dir.path();
  WriteFile(dir / "every.param", std::string(kSeries) +
                                     "map {\n  size: {4, 4, 4} binning: false sampling: 1 area: 0.9 select: \"1-2\"\n"
                                     "  exclude: \"2\" mode: 1 type: \"int16\" threads: 1 body: 4 bwid: 0.1\n"
                                     "  bthr: 0.5 slab: true\n}\n");
  auto r = y7::test::Run("backproject", {"every.param", "every.mrc"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  WriteFile(dir / "typo.param", std::string(kSeries) + "map {\n  size: {4, 4, 4}\n  mode: 2\n  tpye: \"int16\"\n"
                                                       "  aera: 0.5\n}\n");
  WriteFile(dir / "plain.param", std::string(kSeries) + "map {\n  size: {4, 4, 4}\n  mode: 2\n}\n");
  r = y7::test::Run("backproject", {"typo.param", "typo.mrc"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "backproject: warning: unknown parameter tpye, section map, file typo.param line 8\n"
            "backproject: warning: unknown parameter aera, section map, file typo.param line 9\n");
  r = y7::test::Run("backproject", {"plain.param", "plain.mrc"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  // The same map (the header's labels hold the time of writing).
  const std::string typo = y7::test::ReadFile(dir / "typo.mrc"), plain = y7::test::ReadFile(dir / "plain.mrc");
  ASSERT_EQ(typo.size(), 1024u + 4 * 4 * 4 * 4);
  EXPECT_EQ(typo.substr(0, 200), plain.substr(0, 200));  // sizes, type, statistics
  EXPECT_EQ(typo.substr(1024), plain.substr(1024));
}

// A selected or excluded number or range that is no image of the series is
// said, with the parameter's line; the map is made as the lists say.
TEST(BackprojectProgram, SelectionsOfNoImageAreSaid) {
  TempDir dir;
  MakeSeries(dir);
  WriteFile(dir / "run.param", "tiltseries {\n  tiltfile: \"s.tlt\"\n  outbase: \"t\"\n  select: \"0-2, 5\"\n"
                               "  exclude: \"7\"\n}\nmap {\n  size: {4, 4, 4}\n  mode: 2\n  select: \"2, 30-40\"\n"
                               "  exclude: \"1, 3-9, 12\"\n}\n");
  WriteFile(dir / "plain.param", "tiltseries {\n  tiltfile: \"s.tlt\"\n  outbase: \"t\"\n}\n"
                                 "map {\n  size: {4, 4, 4}\n  mode: 2\n  exclude: \"1\"\n}\n");
  y7::test::RunOptions opt;
  opt.cwd = dir.path();
  const auto r = y7::test::Run("backproject", {"run.param", "map.mrc"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "backproject: warning: select, section tiltseries, file run.param line 4, names no image of the series: "
            "5 (its images are numbered 1 to 2)\n"
            "backproject: warning: exclude, section tiltseries, file run.param line 5, names no image of the series: "
            "7 (its images are numbered 1 to 2)\n"
            "backproject: warning: select, section map, file run.param line 10, names no image of the series: 30-40 "
            "(its images are numbered 1 to 2)\n"
            "backproject: warning: exclude, section map, file run.param line 11, names no image of the series: 3-9, "
            "12 (its images are numbered 1 to 2)\n");
  const auto plain = y7::test::Run("backproject", {"plain.param", "plain.mrc"}, opt);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(y7::test::ReadFile(dir / "map.mrc").substr(1024), y7::test::ReadFile(dir / "plain.mrc").substr(1024));
  // A file name that is not text is shown escaped in a warning too.
  fs::rename(dir / "run.param", dir / "r\xffn.param");
  const auto named = y7::test::Run("backproject", {"r\xffn.param", "named.mrc"}, opt);
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.err.substr(0, named.err.find('\n')),
            "backproject: warning: select, section tiltseries, file r\\xffn.param line 4, names no image of the "
            "series: 5 (its images are numbered 1 to 2)");
}

// A selection that leaves no image, and a map sampling other than the
// series', are refused with the parameters (both samplings) and the file,
// before any projection is made.
TEST(BackprojectProgram, ParametersThatTheSeriesRefuses) {
  TempDir dir;
  MakeSeries(dir);
  const std::string none = "backproject: invalid value, select and exclude of tiltseries and map leave none of the 2 "
                           "images, file run.param\n";
  const struct {
    const char *series, *map;
    std::string err;
  } cases[] = {
      {"exclude: \"1-2\"", "", none},
      {"select: \"2\"", "exclude: \"2\"", none},
      {"", "select: \"3-9\"", none},
      {"", "sampling: 2",
       "backproject: invalid value, map sampling 2 differs from the series' 1 (the sampling of tiltseries), file "
       "run.param\n"},
      {"sampling: 1.5", "sampling: 3",
       "backproject: invalid value, map sampling 3 differs from the series' 1.5 (the sampling of tiltseries), file "
       "run.param\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.series) + " / " + c.map);
    WriteFile(dir / "run.param", "tiltseries {\n  tiltfile: \"s.tlt\"\n  outbase: \"t\"\n  " + std::string(c.series) +
                                     "\n}\nmap {\n  size: {4, 4, 4}\n  mode: 2\n  " + c.map + "\n}\n");
    y7::test::RunOptions opt;
    opt.cwd = dir.path();
    const auto r = y7::test::Run("backproject", {"run.param", "map.mrc"}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(dir / "map.mrc"));
  }
}

// A map without a sampling of its own takes the series', whatever it is
// (below 1 as well: finer voxels than the images' pixels); its own, which
// must be the series', is at least 1. A blob on the tilt axis 6 pixels from
// the images' origin lies 6 / sampling voxels from the map's centre (the
// map read back with mrcfile).
TEST(BackprojectProgram, AMapTakesTheSeriesSamplingUnlessItsOwnIsGiven) {
  TempDir dir;
  MakeImages(dir, 9, 32, 0, -60, 15,
             "np.exp(-((np.arange(32)[None, None, :] - 22.0) ** 2 + (np.arange(32)[None, :, None] - 16.0) ** 2) / 8)"
             " * np.ones(shape)");
  const struct {
    const char *series, *map;  // sampling lines of each section
    int nx;
    int offset;       // of the peak along x from the map's centre
    std::string err;  // empty: made
  } cases[] = {
      {"", "", 32, 6, ""},
      {"sampling: 0.5", "", 64, 12, ""},
      {"sampling: 2", "", 16, 3, ""},
      {"sampling: 2", "sampling: 2", 16, 3, ""},
      {"sampling: 0.5", "sampling: 0.5", 64, 0,
       "backproject: invalid value (image pixels per voxel, at least 1), sampling, section map, line 9, file "
       "run.param\n"},
  };
  y7::test::RunOptions opt;
  opt.cwd = dir.path();
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.series) + " / " + c.map);
    fs::remove(dir / "map.mrc");
    WriteFile(dir / "run.param", "tiltseries {\n  tiltfile: \"s.tlt\"\n  outbase: \"t\"\n  " + std::string(c.series) +
                                     "\n}\nmap {\n  size: {" + std::to_string(c.nx) + ", 8, 8}\n  mode: 2\n  " + c.map +
                                     "\n}\n");
    const auto r = y7::test::Run("backproject", {"run.param", "map.mrc"}, opt);
    if (!c.err.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_FALSE(fs::exists(dir / "map.mrc"));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto peak = y7::test::RunPython(
        "import sys, mrcfile\n"
        "d = mrcfile.open(sys.argv[1]).data\n"
        "print(d.shape[2], int(d[d.shape[0] // 2, d.shape[1] // 2].argmax()) - d.shape[2] // 2)\n",
        {(dir / "map.mrc").string()});
    ASSERT_EQ(peak.status, 0) << peak.err;
    EXPECT_EQ(peak.out, std::to_string(c.nx) + " " + std::to_string(c.offset) + "\n");
  }
}

// Runs backproject in dir after the shell's line before it (a ulimit, or
// none) with args; through the interposer where its variables are given.
y7::test::RunResult RunAfter(const TempDir &dir, const std::string &before, const std::vector<std::string> &args,
                             const std::map<std::string, std::string> &interpose = {}) {
  y7::test::RunOptions opt;
  opt.cwd = dir.path();
  if (!interpose.empty()) y7::test::Interpose(opt, interpose);
  std::string line = before.empty() ? "exec \"$0\"" : before + " && exec \"$0\"";
  for (const std::string &a : args) line += " " + a;
  return y7::test::Run("/bin/sh", {"-c", line, y7::test::Program("backproject").string()}, opt);
}

// Map sizes that the output's format, the numbers, the file-size limit or
// the memory cannot hold are refused at the start, before the series is
// opened (its tilt file is not there), naming map.size, the file and the
// limit; and nothing is written. The weighted projections, whose memory
// depends on the series' images, are refused once those are known and
// before any is weighted. A map in memory between the address-space limit
// and twice it is refused as well as one far beyond it.
TEST(BackprojectProgram, MapSizesThatCannotBeHeldAreRefused) {
  const struct {
    const char *what;
    const char *size;
    std::vector<std::string> args;
    const char *limit;  // a shell's ulimit before the run, or none
    bool series;        // the series' files there
    std::string err;    // <N>: any whole number
  } cases[] = {
      {"a section beyond 32-bit counts, MRC", "65536, 65536, 1", {"run.param", "map.mrc"}, nullptr, false,
       "backproject: size or offset overflow, a map section (x times y) of 4294967296 voxels is more than "
       "2147483647, map.size, file run.param\n"},
      {"a row beyond 32-bit counts, native", "3000000000, 1, 1", {"run.param", "map.y7"}, nullptr, false,
       "backproject: size or offset overflow, a map row (x) of 3000000000 voxels is more than 2147483647, map.size, "
       "file run.param\n"},
      {"MRC's sizes", "300000000, 2, 2", {"run.param", "map.mrc"}, nullptr, false,
       "backproject: image size too large (at most 268435455 per axis) (format CCP4), map.mrc, map.size, file "
       "run.param\n"},
      {"EM's sizes", "70000, 2, 2", {"run.param", "map.em"}, nullptr, false,
       "backproject: image size too large (at most 65535 per axis) (format EM), map.em, map.size, file run.param\n"},
      {"the file-size limit", "64, 64, 64", {"run.param", "map.mrc"}, "ulimit -f 128", false,
       "backproject: image size too large, a map of 1048576 bytes with its header of 1024 is beyond the file-size "
       "limit of 65536 bytes, map.mrc, map.size, file run.param\n"},
      // The file holds a header before the map: a limit of the map's bytes
      // alone is too little.
      {"the file-size limit at the map's bytes, MRC", "64, 64, 64", {"run.param", "map.mrc"}, "ulimit -f 2048", false,
       "backproject: image size too large, a map of 1048576 bytes with its header of 1024 is beyond the file-size "
       "limit of 1048576 bytes, map.mrc, map.size, file run.param\n"},
      {"the file-size limit at the map's bytes, EM", "64, 64, 64", {"run.param", "map.em"}, "ulimit -f 2048", false,
       "backproject: image size too large, a map of 1048576 bytes with its header of 512 is beyond the file-size "
       "limit of 1048576 bytes, map.em, map.size, file run.param\n"},
      // A limit that holds the header but not one voxel more.
      {"the file-size limit at the header's bytes, MRC", "8, 8, 4", {"run.param", "map.mrc"}, "ulimit -f 2", false,
       "backproject: image size too large, a map of 1024 bytes with its header of 1024 is beyond the file-size "
       "limit of 1024 bytes, map.mrc, map.size, file run.param\n"},
      {"in memory, beyond the machine's memory", "20000, 20000, 20000", {"-t", "-m", "run.param"}, nullptr, false,
       "backproject: out of memory, a map of 32000000000000 bytes in memory is beyond the <N> bytes of memory and "
       "swap of this machine, map.size, file run.param\n"},
#if !defined(__SANITIZE_ADDRESS__)  // address-space limits do not work under the address sanitizer
      // Under an address-space limit the map's block counts with the
      // weighted projections.
      {"in memory, 6 GiB under a limit of 4 GiB", "1024, 1024, 1536", {"-t", "-m", "run.param"},
       "ulimit -v 4194304", true,
       "backproject: out of memory for the weighted projections, <N> bytes, beyond the address-space limit of "
       "4294967296 bytes, map.size, file run.param\n"},
      // The map's block alone fits, not with the weighted projections.
      {"the weighted projections beyond the limit", "30000000, 2, 2", {"-t", "-m", "run.param"},
       "ulimit -v 470000", true,
       "backproject: out of memory for the weighted projections, <N> bytes, beyond the address-space limit of "
       "481280000 bytes, map.size, file run.param\n"},
#endif
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.series) MakeSeries(dir);
    WriteFile(dir / "run.param", std::string(kSeries) + "map {\n  size: {" + c.size + "}\n  mode: 2\n}\n");
    const auto r = RunAfter(dir, c.limit ? c.limit : "", c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Matches(r.err, c.err)) << r.err;
    for (const char *name : {"map.mrc", "map.y7", "map.em", "t_bck"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
}

// The names in dir, and each file's bytes (a directory's: "dir").
std::map<std::string, std::string> Contents(const TempDir &dir) {
  std::map<std::string, std::string> files;
  for (const auto &e : fs::directory_iterator(dir.path()))
    files[e.path().filename().string()] = fs::is_symlink(e.path())     ? "-> " + fs::read_symlink(e.path()).string()
                                          : fs::is_directory(e.path()) ? "dir"
                                                                       : y7::test::ReadFile(e.path());
  return files;
}

// A map written over a file the run reads would lose it: the projection
// stacks, the raw tilt file, the series file and the parameter file are
// refused as the output by identity (also through a link, or under another
// hard link's name), naming the map and which input it is; nothing changes
// on disk. Another name is written.
TEST(BackprojectProgram, AnOutputThatIsAnInputIsRefused) {
  TempDir dir;
  MakeSeries(dir);
  // The second image from a stack of its own; the series file is made.
  fs::copy_file(dir / "stack.mrc", dir / "second.mrc");
  WriteFile(dir / "raw.tlt",
            "TILT SERIES s\nAXIS TILT AZIMUTH 0\nIMAGE 1 FILE stack.mrc[0] TILT ANGLE 0 ORIGIN [4 4]\n"
            "IMAGE 2 FILE second.mrc[1] TILT ANGLE 10 ORIGIN [4 4]\nEND\n");
  fs::copy_file(dir / "raw.tlt", dir / "s1.tlt");
  fs::remove(dir / "s.tlt");
  WriteFile(dir / "run.param", "tiltseries {\n  tiltfile: \"raw.tlt\"\n  outbase: \"s1\"\n}\n" + std::string(kMap));
  fs::create_hard_link(dir / "stack.mrc", dir / "other.mrc");
  fs::create_symlink("s1.tlt", dir / "link.tlt");
  const std::string refused = "backproject: output file is an input file: the map ";
  const struct {
    const char *output;
    std::string err;
  } cases[] = {
      {"stack.mrc", refused + "stack.mrc is the image file stack.mrc of the series\n"},
      {"second.mrc", refused + "second.mrc is the image file second.mrc of the series\n"},
      {"other.mrc", refused + "other.mrc is the image file stack.mrc of the series\n"},
      {"raw.tlt", refused + "raw.tlt is the raw tilt file raw.tlt\n"},
      {"s1.tlt", refused + "s1.tlt is the series file s1.tlt\n"},
      {"link.tlt", refused + "link.tlt is the series file s1.tlt\n"},
      {"run.param", refused + "run.param is the parameter file run.param\n"},
      {"./run.param", refused + "./run.param is the parameter file run.param\n"},
  };
  const auto before = Contents(dir);
  y7::test::RunOptions opt;
  opt.cwd = dir.path();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.output);
    const auto r = y7::test::Run("backproject", {"run.param", c.output}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(Contents(dir) == before) << "a file changed";
  }
  const auto r = y7::test::Run("backproject", {"run.param", "map.mrc"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "map.mrc"));
}

// A series that cannot be opened is said by backproject as newseries says
// it: the tiltfile that cannot be read, named with the parameter file it
// comes from and where it was looked for; a series file that is the raw
// tilt file (the default outbase names it, or a link leads to it), which
// would be taken for the series. Nothing is written.
TEST(BackprojectProgram, ASeriesThatCannotBeOpenedIsSaidAsNewseriesSaysIt) {
  TempDir dir;
  MakeSeries(dir);
  fs::create_directory(dir / "run1");
  const std::string map = "map {\n  size: {4, 4, 4}\n  mode: 2\n}\n";
  WriteFile(dir / "run1" / "p.param", "tiltseries {\n  tiltfile: \"nothere.tlt\"\n}\n" + map);
  WriteFile(dir / "s.param", "tiltseries {\n  tiltfile: \"s.tlt\"\n}\n" + map);
  WriteFile(dir / "link.param", "tiltseries {\n  tiltfile: \"s.tlt\"\n  outbase: \"t\"\n}\n" + map);
  fs::create_symlink("s.tlt", dir / "t.tlt");
  const std::string raw = " is the raw tilt file s.tlt, which is only ever read: set another outbase in section "
                          "tiltseries, or give the raw tilt file another name\n";
  const struct {
    const char *param;
    std::string err;  // after the program's name
  } cases[] = {
      {"run1/p.param", "read failure (file not found), nothere.tlt, the tiltfile of run1/p.param, looked for from "
                       "the working directory\n"},
      {"s.param", "series file s.tlt" + raw},
      {"link.param", "series file t.tlt" + raw},
  };
  y7::test::RunOptions opt;
  opt.cwd = dir.path();
  const auto before = Contents(dir);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.param);
    const auto made = y7::test::Run("newseries", {c.param}, opt);
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(made.err, "newseries: " + c.err);
    const auto r = y7::test::Run("backproject", {c.param, "map.mrc"}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "backproject: " + c.err);
    EXPECT_TRUE(Contents(dir) == before) << "a file changed";
  }
}

// A descriptor's name takes the map through the descriptor: the free space
// that counts is that of the file it is open on (/proc has none), and a
// descriptor open on an input is that input.
TEST(BackprojectProgram, ADescriptorNameIsTheFileItIsOpenOn) {
  TempDir dir;
  MakeSeries(dir);
  WriteFile(dir / "run.param", std::string(kSeries) + kMap);
  auto r = RunAfter(dir, "", {"run.param", "/proc/self/fd/7", "7>m.mrc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // What a file of a name without an extension gets.
  ASSERT_EQ(RunAfter(dir, "", {"run.param", "plain"}).status, 0);
  EXPECT_EQ(fs::file_size(dir / "m.mrc"), fs::file_size(dir / "plain"));
  const std::string series = y7::test::ReadFile(dir / "s.tlt");
  r = RunAfter(dir, "", {"run.param", "/proc/self/fd/7", "7<>s.tlt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "backproject: output file is an input file: the map /proc/self/fd/7 is the raw tilt file s.tlt\n");
  EXPECT_EQ(y7::test::ReadFile(dir / "s.tlt"), series);
}

// A signal that comes once the map has its name (just after the rename that
// puts it in place, as a new file or over a former map) no longer makes the
// run a failure: status 0, the whole map, nothing else left. One that comes
// before (while the map is flushed) still ends the run, leaving the former
// state.
TEST(BackprojectProgram, ASignalOnceTheMapHasItsNameIsNoFailure) {
  TempDir dir;
  MakeSeries(dir);
  WriteFile(dir / "run.param", std::string(kSeries) + kMap);
  y7::test::RunOptions opt;
  opt.cwd = dir.path();
  ASSERT_EQ(y7::test::Run("backproject", {"run.param", "map.y7"}, opt).status, 0);
  const std::string map = y7::test::ReadFile(dir / "map.y7");
  y7::test::Interpose(opt);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP})
    for (const bool former : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (former ? ", over a former map" : ", a new map"));
      fs::remove(dir / "map.y7");
      if (former) WriteFile(dir / "map.y7", "a former map");
      const auto before = Contents(dir);
      opt.env["Y7_INTERPOSE"] = std::string(former ? "rename" : "renameat2") + ":1:after=" + std::to_string(sig);
      auto r = y7::test::Run("backproject", {"run.param", "map.y7"}, opt);
      EXPECT_FALSE(r.signaled);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      auto after = before;
      after["map.y7"] = map;
      EXPECT_TRUE(Contents(dir) == after);
      // The same signal while the map is flushed, before it is put in
      // place, ends the run as the signal does.
      fs::remove(dir / "map.y7");
      if (former) WriteFile(dir / "map.y7", "a former map");
      opt.env["Y7_INTERPOSE"] = "fsync:1:sig=" + std::to_string(sig);
      r = y7::test::Run("backproject", {"run.param", "map.y7"}, opt);
      EXPECT_TRUE(r.signaled);
      EXPECT_EQ(r.status, 128 + sig);
      EXPECT_TRUE(Contents(dir) == before);
    }
}

// A series of nine images of 32 x 32 pixels of noise on a background in
// dir, at azimuth -35 and tilts from -60 to 60: stack.mrc and s.tlt.
void MakeNineImages(const TempDir &dir) { MakeImages(dir, 9, 32, -35, -60, 15, "0.4 + rng.normal(0, 0.05, shape)"); }

// The first of the programs at these paths that is there; empty for none.
fs::path Found(std::initializer_list<const char *> paths) {
  for (const char *p : paths)
    if (fs::exists(p)) return p;
  return {};
}

// What the -t line "threads" says: the threads that weighted, and under an
// address-space limit the limits that hold the map's work on one thread and
// on those (0 where it says none).
struct ThreadsLine {
  int threads = 0;
  uint64_t one = 0, used = 0;
};
ThreadsLine ThreadsOf(const std::string &err) {
  std::smatch m;
  ThreadsLine t;
  if (!std::regex_search(err, m, std::regex("(^|\n)threads ([0-9]+)( \\(address space: 1 thread ([0-9]+) bytes(, "
                                            "[0-9]+ threads ([0-9]+) bytes)?.*\\))?\n")))
    return t;
  t.threads = std::stoi(m[2]);
  if (m[4].matched) t.one = std::stoull(m[4]);
  t.used = m[6].matched ? std::stoull(m[6]) : t.one;
  return t;
}

// "threads: 0" weights on one thread for each processor the process may run
// on (as many as there are images at most): under taskset (as under a batch
// scheduler's or a container's set of processors) on those it is given, not
// on every one of the machine.
TEST(BackprojectProgram, ThreadsFollowTheProcessorsTheRunIsGiven) {
  const fs::path taskset = Found({"/usr/bin/taskset", "/bin/taskset"});
  if (taskset.empty()) GTEST_SKIP() << "no taskset";
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) allowed.push_back(cpu);
  ASSERT_FALSE(allowed.empty());
  TempDir dir;
  MakeNineImages(dir);
  WriteFile(dir / "run.param", std::string(kSeries) + "map {\n  size: {4, 4, 4}\n  mode: 2\n  threads: 0\n}\n");
  struct Case {
    std::string cpus;  // for taskset -c; empty: as the test runs
    int threads;
  };
  std::vector<Case> cases = {{"", std::min(static_cast<int>(allowed.size()), 9)}, {std::to_string(allowed.back()), 1}};
  if (allowed.size() > 1) cases.push_back({std::to_string(allowed[0]) + "," + std::to_string(allowed[1]), 2});
  y7::test::RunOptions opt;
  opt.cwd = dir.path();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cpus.empty() ? "as the test runs" : "taskset -c " + c.cpus);
    const std::string program = y7::test::Program("backproject").string();
    const auto r = c.cpus.empty() ? y7::test::Run(program, {"-t", "run.param", "map.mrc"}, opt)
                                  : y7::test::Run(taskset, {"-c", c.cpus, program, "-t", "run.param", "map.mrc"}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ThreadsOf(r.err).threads, c.threads) << r.err;
  }
}

#if !defined(__SANITIZE_ADDRESS__)  // address-space limits do not work under the address sanitizer

// Under an address-space limit a map is made with the threads that the
// limit leaves room for (eight are asked for, more than any of these
// limits holds), the same map as without a limit; or it is refused before
// any projection is weighted, naming what it needs and the limit. Never is
// the run ended by the Fourier library, or failed by a thread that cannot
// be started.
TEST(BackprojectProgram, MapsUnderAnAddressSpaceLimit) {
  TempDir dir;
  MakeNineImages(dir);
  const struct {
    const char *size;
    int limit_kb;
    std::string err;  // empty: made; <N>: any whole number
  } cases[] = {
      {"32, 32, 16", 40000, ""},
      {"32, 32, 16", 60000, ""},
      {"4000, 2, 2", 40000, ""},
      {"4000, 2, 2", 100000, ""},
      {"2, 4000, 2", 60000, ""},
      // Long along the beam: lines beside the projections.
      {"2, 2, 120000", 40000, ""},
      {"2, 2, 400000", 40000,
       "backproject: out of memory for the weighted projections, <N> bytes, beyond the address-space limit of "
       "40960000 bytes, map.size, file run.param\n"},
  };
  std::string made_size;  // of the map without a limit in free.mrc
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.size) + " under " + std::to_string(c.limit_kb) + " kB");
    WriteFile(dir / "run.param", std::string(kSeries) + "map {\n  size: {" + c.size + "}\n  mode: 2\n  threads: 8\n}\n");
    if (c.err.empty() && made_size != c.size) {
      const auto free = RunAfter(dir, "", {"run.param", "free.mrc"});
      ASSERT_EQ(free.status, 0) << free.err;
      made_size = c.size;
    }
    fs::remove(dir / "map.mrc");
    const auto r = RunAfter(dir, "ulimit -v " + std::to_string(c.limit_kb), {"run.param", "map.mrc"});
    EXPECT_FALSE(r.signaled) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(Matches(r.err, c.err)) << r.err;
      EXPECT_FALSE(fs::exists(dir / "map.mrc"));
      continue;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The same map (the header's labels hold the time of writing).
    const std::string map = y7::test::ReadFile(dir / "map.mrc"), free = y7::test::ReadFile(dir / "free.mrc");
    EXPECT_EQ(map.size(), free.size());
    EXPECT_TRUE(map.substr(0, 200) == free.substr(0, 200) && map.substr(1024) == free.substr(1024));
  }
}

// Under an address-space limit a refusal names the limit that holds the map
// on one thread: raised to it, the run makes the map (the same as without a
// limit, on one thread); a page less is refused again, naming it. The limit
// that -t names for two threads weights on two, a page less on one. A map
// in memory counts its block among them: one that the limit cannot hold
// beside the weighted projections is refused with the rest, before any is
// weighted ("extract+weight" is never said).
TEST(BackprojectProgram, TheLimitThatARefusalNamesHoldsTheMap) {
  TempDir nine, heaped;
  MakeNineImages(nine);
  // Images of 121 KiB, which the allocator keeps in its heap: freed once
  // weighted, they leave holes there (7 MiB) that only the frames laid
  // after them fill, far more than a thin map's frames take (long along the
  // beam, with the tilt axis along x: short lines above and below the
  // images), and less than its block in memory, which comes after them.
  MakeImages(heaped, 61, 176, 0, -60, 2, "0.4 + rng.normal(0, 0.05, shape)");
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const struct {
    const char *size;
    bool memory;  // summed in memory (-t -m), else written to map.mrc
    bool heap = false;  // from the images kept in the heap
    // The need on one thread at most this many times the peak that a run
    // at it reaches (0: not asked).
    double close = 0;
  } cases[] = {{"32, 32, 16", false}, {"4000, 2, 2", false}, {"128, 128, 1024", true},
               // Long along z and wide along x, narrow along x and long
               // along z, wider than the images: lines beside them.
               {"32, 2, 600", false}, {"2, 32, 600", false}, {"200, 200, 2", true},
               {"16, 16, 16384", true, true},
               // A file written in four pieces of 8 MiB, two begun at a
               // time: a third counted would name 8 MiB too many.
               {"16, 16, 32768", false, false, 1.12}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.size) + (c.memory ? " in memory" : "") + (c.heap ? ", images in the heap" : ""));
    const TempDir &dir = c.heap ? heaped : nine;
    WriteFile(dir / "run.param", std::string(kSeries) + "map {\n  size: {" + c.size + "}\n  mode: 2\n  threads: 2\n}\n");
    const std::vector<std::string> args =
        c.memory ? std::vector<std::string>{"-t", "-m", "run.param"} : std::vector<std::string>{"-t", "run.param", "map.mrc"};
    const auto free = RunAfter(dir, "ulimit -v 4000000", args);
    ASSERT_EQ(free.status, 0) << free.err;
    const ThreadsLine told = ThreadsOf(free.err);
    ASSERT_EQ(told.threads, 2) << free.err;
    ASSERT_GT(told.used, told.one) << free.err;
    const std::string made = c.memory ? "" : y7::test::ReadFile(dir / "map.mrc");
    struct Row {
      uint64_t limit;
      int threads;  // 0: refused
    };
    std::vector<Row> rows = {{told.used, 2}, {told.used - page, 1}, {told.one, 1}, {told.one - page, 0}};
    // Far below (where the program itself still loads), below the map's
    // block in memory as well: the same need named.
    if (told.one / 2 > (uint64_t{32} << 20)) rows.push_back({told.one / 2, 0});
    for (const auto &row : rows) {
      SCOPED_TRACE("under " + std::to_string(row.limit) + " bytes");
      fs::remove(dir / "map.mrc");
      const auto r = RunAfter(dir, "ulimit -v " + std::to_string(row.limit / 1024), args);
      EXPECT_FALSE(r.signaled) << r.err;
      if (row.threads == 0) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "backproject: out of memory for the weighted projections, " + std::to_string(told.one) +
                             " bytes, beyond the address-space limit of " + std::to_string(row.limit) +
                             " bytes, map.size, file run.param\n");
        EXPECT_FALSE(fs::exists(dir / "map.mrc"));
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ThreadsOf(r.err).threads, row.threads) << r.err;
      std::smatch peak;
      if (c.close > 0 && row.limit == told.one) {
        ASSERT_TRUE(std::regex_search(r.err, peak, std::regex("peak address space\\s+([0-9]+) kB"))) << r.err;
        EXPECT_LE(static_cast<double>(told.one), c.close * 1024 * std::stod(peak[1])) << r.err;
      }
      if (c.memory) continue;
      // The same map (the header's labels hold the time of writing).
      const std::string map = y7::test::ReadFile(dir / "map.mrc");
      EXPECT_EQ(map.size(), made.size());
      EXPECT_TRUE(map.substr(0, 200) == made.substr(0, 200) && map.substr(1024) == made.substr(1024));
    }
  }
}

// A map in memory is counted before the threads are chosen: where the
// limit holds the weighting on two threads but not the map's block beside
// what a second thread leaves (its allocator's arena outlives it), the map
// is weighted on one and made, never refused after the weighting.
TEST(BackprojectProgram, AMapInMemoryFindsItsRoomAfterTheThreads) {
  TempDir dir;
  MakeSeries(dir);
  WriteFile(dir / "run.param", std::string(kSeries) + "map {\n  size: {30000000, 2, 2}\n  mode: 2\n  threads: 2\n}\n");
  const auto r = RunAfter(dir, "ulimit -v 524288", {"-t", "-m", "run.param"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ThreadsOf(r.err).threads, 1) << r.err;
}

// Images whose projections the limit cannot hold are said with the image
// and the limit.
TEST(BackprojectProgram, ImagesBeyondAnAddressSpaceLimitAreNamed) {
  TempDir dir;
  MakeImages(dir, 3, 1536, 0, 0, 10, "np.ones(shape)");
  WriteFile(dir / "run.param", std::string(kSeries) + "map {\n  size: {4, 4, 4}\n  mode: 2\n}\n");
  const auto r = RunAfter(dir, "ulimit -v 40000", {"run.param", "map.mrc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Matches(r.err, "backproject: out of memory, the projection of image <N>, beyond the <N> bytes left of "
                             "the address-space limit of 40960000 bytes\n"))
      << r.err;
  EXPECT_FALSE(fs::exists(dir / "map.mrc"));
}

// A map that runs far along the beam, slanted across the projections,
// keeps long lines beside them: refused by what they take before they are
// laid out (which takes that memory). (In memory, so that no file of its
// size is begun.)
TEST(BackprojectProgram, ALongMapIsRefusedBeforeItsFramesAreLaidOut) {
  TempDir dir;
  MakeNineImages(dir);
  WriteFile(dir / "small.param", std::string(kSeries) + "map {\n  size: {2, 2, 4}\n  mode: 2\n}\n");
  WriteFile(dir / "long.param", std::string(kSeries) + "map {\n  size: {2, 2, 40000000}\n  mode: 2\n}\n");
  const auto small = RunAfter(dir, "ulimit -v 1000000", {"-t", "-m", "small.param"});
  ASSERT_EQ(small.status, 0) << small.err;
  const auto r = RunAfter(dir, "ulimit -v 1000000", {"-t", "-m", "long.param"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Matches(r.err, "backproject: out of memory for the weighted projections, <N> bytes, beyond the "
                             "address-space limit of 1024000000 bytes, map.size, file long.param\n"))
      << r.err;
  EXPECT_LT(r.peak_kb, small.peak_kb + 32 * 1024);
  EXPECT_EQ(r.err.find("extract+weight"), std::string::npos);
}
#endif

// A map beyond the free space is refused at the start, before a block of
// it is asked for, on a file system that reserves blocks ahead of the
// writes and on one that does not (every reservation answers EOPNOTSUPP, as
// ext2's do). The free space is the interposer's, so that the test never
// fills the disk it runs on, whatever the program does: its trace shows
// every reservation asked for, and none goes beyond the free space. A write
// that fails later says why.
TEST(BackprojectProgram, AFullFileSystemIsFoundAtTheStartAndAFailedWriteSaysWhy) {
  TempDir dir;
  const uint64_t room = uint64_t{64} << 20;
  WriteFile(dir / "big.param", std::string(kSeries) + "map {\n  size: {256, 256, 512}\n  mode: 2\n}\n");
  const std::string beyond = "backproject: image size too large, a map of 134217728 bytes with its header of 1024 is "
                             "more than the <N> bytes free on its file system, map.mrc, map.size, file big.param\n";
  for (const std::string &rules : {std::string(), std::string("fallocate:*:err=95")}) {
    SCOPED_TRACE(rules.empty() ? "a file system that reserves" : "one that does not");
    fs::remove(dir / "trace");
    std::map<std::string, std::string> vars{{"Y7_INTERPOSE_ROOM", std::to_string(room)},
                                            {"Y7_INTERPOSE_TRACE", (dir / "trace").string()}};
    if (!rules.empty()) vars["Y7_INTERPOSE"] = rules;
    const auto r = RunAfter(dir, "", {"big.param", "map.mrc"}, vars);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Matches(r.err, beyond)) << r.err;
    EXPECT_FALSE(fs::exists(dir / "map.mrc"));
    EXPECT_EQ(y7::test::ReservedBeyond(dir / "trace", room), "");
  }
  // A write of the map's data that fails (the disk full), halfway through
  // the writes of a run.
  MakeSeries(dir);
  WriteFile(dir / "run.param", std::string(kSeries) + "map {\n  size: {128, 128, 64}\n  mode: 2\n}\n");
  const auto counted = RunAfter(dir, "", {"run.param", "map.mrc"}, {{"Y7_INTERPOSE_COUNT", (dir / "count").string()}});
  ASSERT_EQ(counted.status, 0) << counted.err;
  fs::remove(dir / "map.mrc");
  const std::string count = y7::test::ReadFile(dir / "count");
  ASSERT_EQ(count.compare(0, 7, "pwrite "), 0) << count;
  const long writes = std::stol(count.substr(7));
  const auto r = RunAfter(dir, "", {"run.param", "map.mrc"},
                          {{"Y7_INTERPOSE", "pwrite:" + std::to_string(writes / 2 + 1) + ":err=28"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "backproject: write failure, map.mrc: no space left on device\n");
  EXPECT_FALSE(fs::exists(dir / "map.mrc"));
}

// The same on a real file system that reserves no blocks (ext2 of 64 MiB,
// blocks of 1 KiB): a map of 256 MiB is refused at the start; so is one
// that fits the free space only without the blocks the file system takes
// to point to the map's; and over a hard-linked map, one whose rewriting in
// place (the new map beside it and the old one's growth to it) the free
// space cannot hold; or one through a descriptor open on a file of a full
// disk. All before any projection is weighted (-t
// times the steps: none is said), and nothing changes; a map that fits is
// made. Where no file system can be mounted, skipped.
TEST(BackprojectProgram, AMapBeyondAnExt2FileSystemIsRefusedAtTheStart) {
  const y7::test::SmallFileSystem e2("ext2", 64);
  if (e2.path().empty()) GTEST_SKIP() << e2.why();
  TempDir dir;
  MakeSeries(dir);
  const std::string map = (e2.path() / "map.mrc").string();
  auto refused = [&](const std::string &size, const std::string &err, const std::string &output = "") {
    WriteFile(dir / "map.param", std::string(kSeries) + "map {\n  size: {" + size + "}\n  mode: 2\n}\n");
    const auto r = RunAfter(dir, "", {"-t", "map.param", output.empty() ? map : output});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Matches(r.err, err)) << r.err;
  };
  refused("512, 512, 256", "backproject: image size too large, a map of 268435456 bytes with its header of 1024 is "
                           "more than the <N> bytes free on its file system, " + map + ", map.size, file map.param\n");
  // Sections of 16 KiB, up to 48 KiB below the free space: the pointer
  // blocks, one for each 256 blocks of the map, take more than that.
  const uint64_t sections = (e2.Free() - 1024 - 32768) / 16384;
  refused("64, 64, " + std::to_string(sections),
          "backproject: image size too large, a map of " + std::to_string(sections * 16384) + " bytes with its header "
          "of 1024 takes <N> bytes with the blocks that point to its data, more than the <N> bytes free on its file "
          "system, " + map + ", map.size, file map.param\n");
  EXPECT_FALSE(fs::exists(map));
  for (const int n : {64, 16}) {
    WriteFile(dir / "run.param", std::string(kSeries) + "map {\n  size: {" + std::to_string(n) + ", " +
                                     std::to_string(n) + ", " + std::to_string(n) + "}\n  mode: 2\n}\n");
    const auto r = RunAfter(dir, "", {"run.param", map});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(fs::file_size(map), 1024u + 4 * n * n * n);
  }
  // Over a hard-linked map of 16 KiB, with room for a new map of 1 MiB
  // beside it, but not for that and its growth to 1 MiB.
  fs::create_hard_link(map, e2.path() / "twin.mrc");
  const std::string former = y7::test::ReadFile(map);
  e2.Fill(uint64_t{3} << 19);
  refused("64, 64, 64", "backproject: image size too large, a map of 1048576 bytes with its header of 1024 rewritten "
                        "in place takes <N> bytes (its work file and the file's growth), "
                        "more than the <N> bytes free on its file system, " + map + ", map.size, file map.param\n");
  EXPECT_TRUE(y7::test::ReadFile(map) == former);
  EXPECT_TRUE(y7::test::ReadFile(e2.path() / "twin.mrc") == former);
  std::set<std::string> names;
  for (const auto &e : fs::directory_iterator(e2.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"fill", "lost+found", "map.mrc", "twin.mrc"}));
  // Through a descriptor open on a file there, once the disk is full.
  e2.Fill(0);
  refused("16, 16, 16", "backproject: image size too large, a map of 16384 bytes is more than the <N> bytes free on "
                        "its file system, /proc/self/fd/7, map.size, file map.param\n",
          "/proc/self/fd/7 7>" + (e2.path() / "fd.mrc").string());
  EXPECT_EQ(fs::file_size(e2.path() / "fd.mrc"), 0u);
}

// The free space is what every user may use: on ext4 with a tenth kept for
// root, 256 KiB free to every user, a map of 512 KiB, which only the blocks
// kept for root would hold, is refused at the start for root too, saying
// so. Over a hard-linked map of 1 MiB with room beside it for the new one
// but not for the copy of the former as well, and a $TMPDIR (tmpfs) too
// full for the copy, the refusal names the file system of $TMPDIR. Nothing
// changes.
TEST(BackprojectProgram, TheFreeSpaceIsEveryUsersAndWhereItLacksIsNamed) {
  const y7::test::SmallFileSystem e4("ext4", 8, 10), tmp("tmpfs", 8);
  if (e4.path().empty() || tmp.path().empty()) GTEST_SKIP() << e4.why();
  TempDir dir;
  MakeSeries(dir);
  const std::string map = (e4.path() / "map.mrc").string();
  auto refused = [&](const std::string &size, const std::string &err) {
    WriteFile(dir / "map.param", std::string(kSeries) + "map {\n  size: {" + size + "}\n  mode: 2\n}\n");
    const auto r = RunAfter(dir, "export TMPDIR=" + tmp.path().string(), {"-t", "map.param", map});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Matches(r.err, err)) << r.err;
  };
  e4.Fill(256 << 10);
  refused("64, 64, 32", "backproject: image size too large, a map of 524288 bytes with its header of 1024 is more "
                        "than the " + std::to_string(e4.Free()) + " bytes free to all users on its file system, " +
                        std::to_string(e4.Kept()) + " more kept for root, " + map + ", map.size, file map.param\n");
  EXPECT_FALSE(fs::exists(map));
  fs::remove(e4.path() / "fill");
  WriteFile(dir / "run.param", std::string(kSeries) + "map {\n  size: {64, 64, 64}\n  mode: 2\n}\n");
  ASSERT_EQ(RunAfter(dir, "", {"run.param", map}).status, 0);
  fs::create_hard_link(map, e4.path() / "twin.mrc");
  const std::string former = y7::test::ReadFile(map);
  e4.Fill(uint64_t{3} << 19);
  tmp.Fill(uint64_t{1} << 19);
  refused("64, 64, 64", "backproject: image size too large, a map of 1048576 bytes with its header of 1024 rewritten "
                        "in place takes <N> bytes (a copy of the former file), more than the " +
                        std::to_string(tmp.Free()) + " bytes free on the file system of " + tmp.path().string() + ", " +
                        map + ", map.size, file map.param\n");
  EXPECT_TRUE(y7::test::ReadFile(map) == former);
  std::set<std::string> names;
  for (const fs::path &d : {e4.path(), tmp.path()})
    for (const auto &e : fs::directory_iterator(d)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"fill", "lost+found", "map.mrc", "twin.mrc"}));
}

}  // namespace
