// The backproject program's errors about its parameter file: each names the
// file, or the tilt file that the series names, with the reason it cannot
// be read; nothing is written. An output that is one of the run's inputs is
// refused, and a signal once the map has its name is no failure.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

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
       "backproject: invalid value, sampling, section tiltseries, line 3, file run.param\n"},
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
      {"a size with a minus", std::string(kSeries) + "map {\n  size: {-64, 64, 32}\n  mode: 2\n}\n",
       "backproject: incompatible data types, run.param line 6 column 15, signed (negative) and unsigned integers "
       "mixed: write the unsigned 64 as -(-64) to make it signed, or as the real 64.0; a size is above 0 in every "
       "element, written without a minus:   size: {-64, 64, 32}\n"},
      {"tilt file missing", std::string(kSeries) + kMap, "backproject: read failure (file not found), s.tlt\n"},
      {"tilt file a directory", "tiltseries {\n  tiltfile: \"d\"\n  outbase: \"s\"\n}\n" + std::string(kMap),
       "backproject: read failure (is a directory), d\n"},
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

// A map in memory that the numbers or the address space cannot hold is
// refused before the series is opened, naming the parameter and the file.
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
  // 32 GiB of real32 under a limit of 4 GiB.
  WriteFile(dir / "big.param", std::string(kSeries) + "map {\n  size: {2048, 2048, 2048}\n  mode: 2\n}\n");
  r = y7::test::Run("/bin/sh", {"-c", "ulimit -v 4194304 && exec \"$0\" -t -m big.param",
                                y7::test::Program("backproject").string()},
                    opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "backproject: out of memory, a map of 34359738368 bytes in memory is beyond the address-space "
                   "limit of 4294967296 bytes, map.size, file big.param\n");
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

// A series of two 8 x 8 images in dir: stack.mrc and s.tlt.
void MakeSeries(const TempDir &dir) {
  const auto made = y7::test::RunPython(
      "import sys, mrcfile, numpy as np\n"
      "with mrcfile.new(sys.argv[1]) as m:\n"
      "    m.set_data(np.ones((2, 8, 8), dtype=np.float32))\n",
      {(dir / "stack.mrc").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  WriteFile(dir / "s.tlt",
            "TILT SERIES s\nAXIS TILT AZIMUTH 0\nIMAGE 1 FILE stack.mrc[0] TILT ANGLE 0 ORIGIN [4 4]\n"
            "IMAGE 2 FILE stack.mrc[1] TILT ANGLE 10 ORIGIN [4 4]\nEND\n");
}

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

// An excluded number or range that is no image of the series is said, with
// the parameter's line; the map is made as the lists say.
TEST(BackprojectProgram, ExclusionsOfNoImageAreSaid) {
  TempDir dir;
  MakeSeries(dir);
  WriteFile(dir / "run.param", "tiltseries {\n  tiltfile: \"s.tlt\"\n  outbase: \"s\"\n  exclude: \"7\"\n}\n"
                               "map {\n  size: {4, 4, 4}\n  mode: 2\n  exclude: \"1, 3-9, 12\"\n}\n");
  WriteFile(dir / "plain.param", "tiltseries {\n  tiltfile: \"s.tlt\"\n  outbase: \"s\"\n}\n"
                                 "map {\n  size: {4, 4, 4}\n  mode: 2\n  exclude: \"1\"\n}\n");
  y7::test::RunOptions opt;
  opt.cwd = dir.path();
  const auto r = y7::test::Run("backproject", {"run.param", "map.mrc"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "backproject: warning: exclude, section tiltseries, file run.param line 4, names no image of the series: "
            "7 (its images are numbered 1 to 2)\n"
            "backproject: warning: exclude, section map, file run.param line 9, names no image of the series: 3-9, "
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
            "backproject: warning: exclude, section tiltseries, file r\\xffn.param line 4, names no image of the "
            "series: 7 (its images are numbered 1 to 2)");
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
    WriteFile(dir / "run.param", "tiltseries {\n  tiltfile: \"s.tlt\"\n  outbase: \"s\"\n  " + std::string(c.series) +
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
       "backproject: image size too large, a map of 1048576 bytes is beyond the file-size limit of 65536 bytes, "
       "map.mrc, map.size, file run.param\n"},
      {"in memory, beyond the machine's memory", "20000, 20000, 20000", {"-t", "-m", "run.param"}, nullptr, false,
       "backproject: out of memory, a map of 32000000000000 bytes in memory is beyond the <N> bytes of memory and "
       "swap of this machine, map.size, file run.param\n"},
#if !defined(__SANITIZE_ADDRESS__)  // address-space limits do not work under the address sanitizer
      {"in memory, 6 GiB under a limit of 4 GiB", "1024, 1024, 1536", {"-t", "-m", "run.param"},
       "ulimit -v 4194304", false,
       "backproject: out of memory, a map of 6442450944 bytes in memory is beyond the address-space limit of "
       "4294967296 bytes, map.size, file run.param\n"},
      {"the weighted projections beyond the limit", "30000000, 2, 2", {"-t", "-m", "run.param"},
       "ulimit -v 1048576", true,
       "backproject: out of memory for the weighted projections, <N> bytes, beyond the address-space limit of "
       "1073741824 bytes, map.size, file run.param\n"},
#endif
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.series) MakeSeries(dir);
    WriteFile(dir / "run.param", std::string(kSeries) + "map {\n  size: {" + c.size + "}\n  mode: 2\n}\n");
    y7::test::RunOptions opt;
    opt.cwd = dir.path();
    std::string line = c.limit ? std::string(c.limit) + " && exec \"$0\"" : "exec \"$0\"";
    for (const std::string &a : c.args) line += " " + a;
    const auto r = y7::test::Run("/bin/sh", {"-c", line, y7::test::Program("backproject").string()}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Matches(r.err, c.err)) << r.err;
    for (const char *name : {"map.mrc", "map.y7", "map.em", "s_bck"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
}

// The names in dir, and each file's bytes.
std::map<std::string, std::string> Contents(const TempDir &dir) {
  std::map<std::string, std::string> files;
  for (const auto &e : fs::directory_iterator(dir.path()))
    files[e.path().filename().string()] = fs::is_symlink(e.path()) ? "-> " + fs::read_symlink(e.path()).string()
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
  const char *lib = std::getenv("Y7_LIB_DIR");
  opt.env["LD_PRELOAD"] = (fs::path(lib ? lib : "") / "liby7interpose.so").string();
  const char *asan = std::getenv("ASAN_OPTIONS");
  opt.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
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

}  // namespace
