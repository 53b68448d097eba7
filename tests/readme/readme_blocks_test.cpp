// Every parameter file and tilt file that README.md shows must read as
// pasted: each fenced block marked "param" goes through recipe, each marked
// "tilt" through anglefile. An unmarked block that looks like one of them is
// an error too, so that an example cannot escape the check by its marking.
#include <gtest/gtest.h>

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

// The fenced blocks of a Markdown text, in order.
std::vector<Block> FencedBlocks(const std::string &markdown) {
  std::vector<Block> blocks;
  std::istringstream in(markdown);
  std::string line;
  int number = 0;
  Block *open = nullptr;
  while (std::getline(in, line)) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      if (open) {
        open = nullptr;
      } else {
        blocks.push_back({line.substr(3), "", number});
        open = &blocks.back();
      }
      continue;
    }
    if (open) open->text += line + "\n";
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

// The check itself: a block that does not read fails, an unmarked example
// is caught.
TEST(ReadmeBlocks, TheCheckCatchesWhatItShould) {
  const std::vector<Block> blocks = FencedBlocks(
      "text\n```param\nmap {\n  size: {1, 2, 3}   # a comment of another language\n}\n```\n"
      "```\nTILT SERIES s\n```\n```\nusage: newseries [-tlt <s>] <S>\nx = 1\n```\n");
  ASSERT_EQ(blocks.size(), 3u);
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
