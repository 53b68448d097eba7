// Every parameter file and tilt file that README.md shows must read as
// pasted: each fenced block marked "param" goes through recipe, each marked
// "tilt" through anglefile. An unmarked block that looks like one of them is
// an error too, so that an example cannot escape the check by its marking.
// Each block marked "sh" is a recipe of commands: it runs as pasted, with
// the built programs first on PATH, on files made for it, and its results
// are checked independently (numpy and mrcfile).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "y7/testsupport.h"

namespace fs = std::filesystem;
using y7::test::RunResult;
using y7::test::TempDir;

namespace {

struct Block {
  std::string info;  // the word after the opening fence
  std::string text;
  int line;  // of the opening fence, from 1
};

// The fenced blocks of a Markdown text, in order; a block indented inside a
// list item loses its indentation.
std::vector<Block> FencedBlocks(const std::string &markdown) {
  std::vector<Block> blocks;
  std::istringstream in(markdown);
  std::string line;
  int number = 0;
  Block *open = nullptr;
  size_t indent = 0;
  while (std::getline(in, line)) {
    ++number;
    const size_t first = line.find_first_not_of(' ');
    if (first != std::string::npos && line.compare(first, 3, "```") == 0) {
      if (open) {
        open = nullptr;
      } else {
        blocks.push_back({line.substr(first + 3), "", number});
        open = &blocks.back();
        indent = first;
      }
      continue;
    }
    if (open) open->text += line.substr(std::min(indent, line.find_first_not_of(' '))) + "\n";
  }
  EXPECT_EQ(open, nullptr) << "a fenced block is not closed";
  return blocks;
}

// What an unmarked block looks like: a tilt file begins with its series
// line, a parameter file has a section.
bool LooksLikeTiltFile(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t\n");
  return first != std::string::npos && text.compare(first, 11, "TILT SERIES") == 0;
}

bool LooksLikeParameterFile(const std::string &text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || !std::isalpha(static_cast<unsigned char>(line[i]))) continue;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_')) ++i;
    while (i < line.size() && line[i] == ' ') ++i;
    if (i < line.size() && line[i] == '{') return true;
  }
  return false;
}

std::string Readme() {
  const char *source = std::getenv("Y7_SOURCE_DIR");
  EXPECT_NE(source, nullptr) << "Y7_SOURCE_DIR is set by CTest";
  return source ? y7::test::ReadFile(fs::path(source) / "README.md") : std::string();
}

// A recipe of the README and what it is run on and checked with: the files
// a Python script writes before it, and a Python script that checks the
// results afterwards (status 0 when they are right).
struct Recipe {
  const char *marker;  // a command that only this recipe holds
  const char *setup;
  const char *check;
};

const Recipe kRecipes[] = {
    // A map stored as integers takes the nearest whole number of its values
    // times 1000, not the truncated one; the map holds values on both sides
    // of zero whose truncation differs from their rounding.
    {"int16 m1000.mrc",
     "import numpy as np, mrcfile\n"
     "rng = np.random.default_rng(43)\n"
     "v = rng.normal(0, 5, 998).astype(np.float32)\n"
     "v = np.concatenate([v, np.float32([1.9996, -1.9996])]).reshape(10, 10, 10)\n"
     "with mrcfile.new('map.mrc') as m:\n"
     "    m.set_data(v)\n",
     "import numpy as np, mrcfile\n"
     "x = mrcfile.open('map.mrc').data * np.float32(1000)\n"
     "got = mrcfile.open('m16.mrc').data\n"
     "x = x.astype(np.float64)\n"
     "want = np.where(x >= 0, np.floor(x + 0.5), np.ceil(x - 0.5))\n"
     "assert got.dtype == np.int16, got.dtype\n"
     "assert (want != np.trunc(x)).sum() > 100, 'the map tells rounding from truncation'\n"
     "assert np.array_equal(got, want), np.flatnonzero(got != want)[:10]\n"},
    // A map of a region off the series' centre: the origins moved by
    // shift.awk to where the particle lies. The images are made from the
    // projection the README gives for an axis at an azimuth, with a tilt
    // offset, rotations, origins off the images' centres and a scale on
    // some; the particle, the brightest blob, lies at the whole map's voxel
    // the README names and at the region's centre.
    {"shift.awk normal.tlt",
     "import numpy as np, mrcfile\n"
     "n, count, az, off = 128, 41, 30.0, 1.5\n"
     "tilts = np.linspace(-60, 60, count)\n"
     "rots = np.where(np.arange(count) % 2, 2.0, -2.0)\n"
     "origins = n / 2 + np.random.default_rng(5).uniform(-6, 6, (count, 2))\n"
     "scales = np.where((np.arange(count) + 1) % 3 == 0, 1.1, 1.0)\n"
     "blobs = [((24.0, -16.0, 8.0), 2.0, 1.0), ((0.0, 0.0, 0.0), 3.0, 0.5), ((-30.0, 20.0, -10.0), 2.5, 0.8)]\n"
     "def turn(phi, x, y):\n"
     "    return np.cos(phi) * x - np.sin(phi) * y, np.sin(phi) * x + np.cos(phi) * y\n"
     "d = np.pi / 180\n"
     "yy, xx = np.mgrid[:n, :n].astype(float)\n"
     "images = np.zeros((count, n, n), np.float32)\n"
     "lines = ['TILT SERIES tomo', f'AXIS TILT AZIMUTH {az} TILT OFFSET {off}']\n"
     "for m in range(count):\n"
     "    t = (tilts[m] + off) * d\n"
     "    for (x, y, z), sigma, top in blobs:\n"
     "        u, v = turn(-az * d, x, y)\n"
     "        px, py = turn((rots[m] + az) * d, u, np.cos(t) * v - np.sin(t) * z)\n"
     "        cx, cy = origins[m, 0] + scales[m] * px, origins[m, 1] + scales[m] * py\n"
     "        s = sigma * scales[m]\n"
     "        images[m] += top * np.exp(-((xx - cx) ** 2 + (yy - cy) ** 2) / (2 * s * s))\n"
     "    lines.append(f'IMAGE {m + 1} FILE tilts.mrc[{m}] TILT ANGLE {tilts[m]:.3f} '\n"
     "                 f'ORIGIN [ {origins[m, 0]:.3f} {origins[m, 1]:.3f} ] ROTATION {rots[m]}')\n"
     "    if scales[m] != 1:\n"
     "        lines.append(f'IMAGE {m + 1} SCALE {scales[m]}')\n"
     "open('raw.tlt', 'w').write('\\n'.join(lines) + '\\nEND\\n')\n"
     "with mrcfile.new('tilts.mrc') as f:\n"
     "    f.set_data(images)\n"
     "map = 'map {\\n  size: {%d, %d, %d}\\n  mode: 2\\n}\\n'\n"
     "open('tomo.param', 'w').write('tiltseries {\\n  tiltfile: \"raw.tlt\"\\n  outbase: \"tomo\"\\n  sampling: 2\\n}\\n'\n"
     "                              + map % (64, 64, 32))\n"
     "open('region.param', 'w').write('tiltseries {\\n  tiltfile: \"region_raw.tlt\"\\n  outbase: \"region\"\\n}\\n'\n"
     "                                + map % (32, 32, 32))\n",
     "import numpy as np, mrcfile\n"
     "whole = mrcfile.open('whole.mrc').data\n"
     "assert np.unravel_index(whole.argmax(), whole.shape) == (20, 24, 44), np.unravel_index(whole.argmax(), whole.shape)\n"
     "r = mrcfile.open('region.mrc').data.astype(np.float64)\n"
     "assert r.shape == (32, 32, 32), r.shape\n"
     "assert np.unravel_index(r.argmax(), r.shape) == (16, 16, 16), np.unravel_index(r.argmax(), r.shape)\n"
     "b = r[12:21, 12:21, 12:21].copy()\n"
     "b[b < 0.3 * b.max()] = 0\n"
     "g = np.mgrid[12:21, 12:21, 12:21]\n"
     "centre = [float((g[a] * b).sum() / b.sum()) for a in range(3)]\n"
     "assert np.allclose(centre, 16, atol=0.01), centre\n"},
    // y7filter without an output name writes <name>_flt.mrc, an MRC file.
    {"y7filter -gauss t2.mrc",
     "import numpy as np, mrcfile\n"
     "with mrcfile.new('t2.mrc') as m:\n"
     "    m.set_data(np.arange(64, dtype=np.float32).reshape(8, 8))\n",
     "import mrcfile, os\n"
     "with mrcfile.open('t2_flt.mrc') as m:\n"
     "    assert m.data.squeeze().shape == (8, 8), m.data.shape\n"
     "assert sorted(os.listdir('.')) == ['t2.mrc', 't2_flt.mrc'], os.listdir('.')\n"},
};

// Runs a recipe block in a fresh directory; empty when it did what it
// should, else what went wrong.
std::string RunRecipe(const Recipe &recipe, const std::string &text) {
  TempDir dir;
  y7::test::RunOptions opt;
  opt.cwd = dir.path();
  RunResult r = y7::test::RunPython(recipe.setup, {}, opt);
  if (r.status != 0) return "setup: " + r.err;
  opt.env["PATH"] = y7::test::BinDir().string() + ":/usr/bin:/bin";
  r = y7::test::Run("/bin/sh", {"-euc", text}, opt);
  if (r.status != 0 || !r.err.empty()) return "the recipe: status " + std::to_string(r.status) + "\n" + r.err;
  opt.env.clear();
  r = y7::test::RunPython(recipe.check, {}, opt);
  if (r.status != 0) return "check: " + r.err;
  return "";
}

TEST(ReadmeBlocks, RecipesDoWhatTheySay) {
  int recipes = 0;
  for (const Block &b : FencedBlocks(Readme())) {
    if (b.info != "sh") continue;
    SCOPED_TRACE("README.md line " + std::to_string(b.line) + ":\n" + b.text);
    const Recipe *recipe = nullptr;
    for (const Recipe &k : kRecipes) {
      if (b.text.find(k.marker) != std::string::npos) recipe = &k;
    }
    ASSERT_NE(recipe, nullptr) << "a recipe block without a check";
    ++recipes;
    EXPECT_EQ(RunRecipe(*recipe, b.text), "");
  }
  EXPECT_EQ(recipes, static_cast<int>(std::size(kRecipes)));
}

// The integer recipe without the step that rounds truncates, which the
// check finds.
TEST(ReadmeBlocks, TheRecipeCheckCatchesTruncation) {
  EXPECT_NE(RunRecipe(kRecipes[0], "y7calc m1000.mrc = map.mrc '*' 1000\ny7calc m16.mrc = int16 m1000.mrc\n"), "");
}

TEST(ReadmeBlocks, ParameterAndTiltFilesReadAsPasted) {
  const std::vector<Block> blocks = FencedBlocks(Readme());
  int params = 0, tilts = 0;
  for (const Block &b : blocks) {
    SCOPED_TRACE("README.md line " + std::to_string(b.line));
    const char *program = b.info == "param" ? "recipe" : b.info == "tilt" ? "anglefile" : nullptr;
    if (!program) {
      EXPECT_FALSE(LooksLikeTiltFile(b.text)) << "a tilt file not marked \"tilt\":\n" << b.text;
      EXPECT_FALSE(LooksLikeParameterFile(b.text)) << "a parameter file not marked \"param\":\n" << b.text;
      continue;
    }
    ++(b.info == "param" ? params : tilts);
    TempDir dir;
    const fs::path file = dir / (b.info == "param" ? "example.param" : "example.tlt");
    y7::test::WriteFile(file, b.text);
    const RunResult r = y7::test::Run(program, {file.string()});
    EXPECT_EQ(r.status, 0) << r.err << b.text;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out, "");
  }
  // The README shows the languages with several examples; finding fewer
  // means the blocks were not found.
  EXPECT_GE(params, 3);
  EXPECT_GE(tilts, 1);
}

// The directory of built programs holds the suite's programs and nothing
// else: each has its usage line in the README (a line that begins with its
// name and a blank, in code or after "usage: "). What only the tests or the
// benchmarks run is built beside them instead.
TEST(ReadmeBlocks, EveryBuiltProgramHasItsUsageLine) {
  std::vector<std::string> lines;
  std::istringstream in(Readme());
  for (std::string line; std::getline(in, line);) {
    line.erase(0, line.find_first_not_of(" `"));
    if (line.starts_with("usage: ")) line.erase(0, 7);
    lines.push_back(line);
  }
  int programs = 0;
  for (const auto &e : fs::directory_iterator(y7::test::BinDir())) {
    const std::string name = e.path().filename().string();
    ++programs;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.starts_with(name + " "); }))
        << name << " is in " << y7::test::BinDir() << " but is no program that the README describes";
  }
  EXPECT_GT(programs, 0);
}

// The check itself: a block that does not read fails, an unmarked example
// is caught.
TEST(ReadmeBlocks, TheCheckCatchesWhatItShould) {
  const std::vector<Block> blocks = FencedBlocks(
      "text\n```param\nmap {\n  size: {1, 2, 3}   # a comment of another language\n}\n```\n"
      "```\nTILT SERIES s\n```\n```\nusage: newseries [-tlt <s>] <S>\nx = 1\n```\n"
      "- item\n\n  ```sh\n  y7calc a = b + 1\n    indented\n  ```\n");
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[3].info, "sh");
  EXPECT_EQ(blocks[3].text, "y7calc a = b + 1\n  indented\n");
  EXPECT_EQ(blocks[0].info, "param");
  EXPECT_EQ(blocks[0].line, 2);
  TempDir dir;
  y7::test::WriteFile(dir / "p.param", blocks[0].text);
  const RunResult r = y7::test::Run("recipe", {(dir / "p.param").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid character"), std::string::npos) << r.err;
  EXPECT_TRUE(LooksLikeParameterFile(blocks[0].text));
  EXPECT_TRUE(LooksLikeTiltFile(blocks[1].text));
  EXPECT_FALSE(LooksLikeParameterFile(blocks[2].text));
  EXPECT_FALSE(LooksLikeTiltFile(blocks[2].text));
}

}  // namespace
