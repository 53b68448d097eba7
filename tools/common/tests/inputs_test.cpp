// An output is never a file the run reads: every program that writes a file,
// with each of its inputs (images, a mask, a position list, a parameter
// file, a raw tilt file, a series file, the images of a series) named as
// its output in each way a name can lead to it (the same name, ./name, a
// hard link, a symbolic link, /proc/self/fd/N open read-write on it), is
// refused with status 1 and a message naming the output, and nothing on
// disk changes.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tooltest.h"

namespace {

namespace fs = std::filesystem;
using y7::tooltest::Make;
using y7::tooltest::Save;

// The ways an output name can lead to an input file.
enum class Naming { kSame, kDot, kHardLink, kSymlink, kDescriptor };

const struct {
  Naming naming;
  const char *what;
} kNamings[] = {
    {Naming::kSame, "the same name"},    {Naming::kDot, "./name"},
    {Naming::kHardLink, "a hard link"},  {Naming::kSymlink, "a symbolic link"},
    {Naming::kDescriptor, "/proc/self/fd/3"},
};

struct Case {
  const char *program;
  std::vector<std::string> args;  // "OUT" stands for the output name
  const char *input;              // the input named as the output
  // The message with "OUT" for the output name; empty: the program's own
  // "output file is an input file, file OUT".
  std::string err;
  // newseries: the output is the series file "<outbase>.tlt", the outbase
  // of this parameter file, which names this raw tilt file.
  const char *param = nullptr;
  const char *tiltfile = nullptr;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kNamingsPerRow = 1;
#else
constexpr size_t kNamingsPerRow = 2;
#endif

// Every file of the directory, with its bytes or where its link points.
std::map<std::string, std::string> Contents(const fs::path &dir) {
  std::map<std::string, std::string> files;
  for (const auto &e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    files[name] = fs::is_symlink(e.path()) ? "-> " + fs::read_symlink(e.path()).string()
                                           : y7::test::ReadFile(e.path());
  }
  return files;
}

std::string Replace(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class Inputs : public y7::tooltest::ToolTest {
 protected:
  Inputs() : ToolTest("y7calc") {}

  void SetUp() override {
    Save(P("a.y7"), Make<float>({4, 4}, TypeReal32, std::vector<float>(16, 1.5f)));
    Save(P("b.y7"), Make<float>({4, 4}, TypeReal32, std::vector<float>(16, 2.5f)));
    std::vector<float> stack(8 * 8 * 2);
    for (size_t i = 0; i < stack.size(); ++i) stack[i] = static_cast<float>(i % 7);
    Save(P("st.y7"), Make<float>({8, 8, 2}, TypeReal32, stack));
    Save(P("half.y7"), Make<float>({5, 8}, TypeReal32, std::vector<float>(40, 1), {}, 0x2));
    y7::test::WriteFile(P("pos.txt"), "1 1\n3 2\n");
    y7::test::WriteFile(P("raw.tlt"), "TILT SERIES s\nAXIS TILT AZIMUTH 0\n"
                                      "IMAGE 1 FILE st.y7[0] TILT ANGLE 0 ORIGIN [4 4]\n"
                                      "IMAGE 2 FILE st.y7[1] TILT ANGLE 10 ORIGIN [4 4]\nEND\n");
    WriteParam("run.param", "s");
    tool_ = "newseries";
    const auto made = Tool({"run.param"});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_TRUE(Exists("s.tlt"));
  }

  void WriteParam(const std::string &name, const std::string &outbase, const std::string &tiltfile = "raw.tlt") {
    y7::test::WriteFile(P(name), "tiltseries {\n  tiltfile: \"" + tiltfile + "\"\n  outbase: \"" + outbase +
                                     "\"\n}\nmap {\n  size: {4, 4, 4}\n  mode: 2\n}\n");
  }

  // The output name that leads to input in the way asked (made beside it);
  // for a series file ("<outbase>.tlt"), the outbase.
  std::string Name(const std::string &input, Naming naming, bool series) {
    const std::string tlt = series ? ".tlt" : "";
    const std::string stem = series ? input.substr(0, input.size() - tlt.size()) : input;
    switch (naming) {
      case Naming::kSame: return stem;
      case Naming::kDot: return "./" + stem;
      case Naming::kHardLink: fs::create_hard_link(P(input), P("hard" + tlt)); return "hard";
      case Naming::kSymlink: fs::create_symlink(input, P("soft" + tlt)); return "soft";
      case Naming::kDescriptor: return "/proc/self/fd/3";
    }
    return "";
  }

  // Runs the program with the output named out, with descriptor 3 open
  // read-write on input.
  y7::test::RunResult RunOn(const Case &c, const std::string &out, const std::string &input) {
    std::vector<std::string> args{"-c", "exec 3<>\"$0\"; exec \"$@\"", input,
                                  y7::test::Program(c.program).string()};
    for (const std::string &a : c.args) args.push_back(a == "OUT" ? out : a);
    y7::test::RunOptions opt;
    opt.cwd = dir_.path();
    return y7::test::Run("/bin/sh", args, opt);
  }
};

TEST_F(Inputs, EveryProgramRefusesEachOfItsInputsAsItsOutput) {
  const std::string map = "backproject: output file is an input file: the map OUT is ";
  const Case cases[] = {
      {"y7calc", {"OUT", "=", "a.y7", "+", "b.y7"}, "a.y7", {}},
      {"y7calc", {"OUT", "=", "a.y7", "+", "b.y7"}, "b.y7", {}},
      {"y7crop", {"-s", "2", "2", "a.y7", "OUT"}, "a.y7", {}},
      {"y7filter", {"-max", "-m", "3", "-msk", "b.y7", "a.y7", "OUT"}, "a.y7", {}},
      {"y7filter", {"-max", "-m", "3", "-msk", "b.y7", "a.y7", "OUT"}, "b.y7", {}},
      {"y7join", {"a.y7", "b.y7", "OUT"}, "a.y7", {}},
      // Read only once the output is made.
      {"y7join", {"a.y7", "b.y7", "OUT"}, "b.y7", {}},
      {"y7mosaic", {"a.y7", "b.y7", "OUT"}, "a.y7", {}},
      {"y7mosaic", {"a.y7", "b.y7", "OUT"}, "b.y7", {}},
      {"y7stencil", {"-s", "8", "8", "-pos", "pos.txt", "OUT"}, "pos.txt", {}},
      {"y7unfold", {"-ev", "half.y7", "OUT"}, "half.y7", {}},
      {"backproject", {"run.param", "OUT"}, "run.param", map + "the parameter file run.param\n"},
      {"backproject", {"run.param", "OUT"}, "st.y7", map + "the image file st.y7 of the series\n"},
      {"backproject", {"run.param", "OUT"}, "raw.tlt", map + "the raw tilt file raw.tlt\n"},
      {"backproject", {"run.param", "OUT"}, "s.tlt", map + "the series file s.tlt\n"},
      {"newseries", {"p.tlt"}, "p.tlt", {}, "p.tlt", "raw.tlt"},
      {"newseries", {"p.param"}, "raw.tlt",
       "newseries: series file OUT is the raw tilt file raw.tlt, which is only ever read: set another outbase in "
       "section tiltseries, or give the raw tilt file another name\n",
       "p.param", "raw.tlt"},
      {"newseries", {"p.param"}, "st.tlt", {}, "p.param", "stack.tlt"},
  };
  // A parameter file under a name a series file may have, and a stack of a
  // series under such a name.
  WriteParam("p.tlt", "p");
  fs::copy_file(P("st.y7"), P("st.tlt"));
  y7::test::WriteFile(P("stack.tlt"), "TILT SERIES t\nAXIS TILT AZIMUTH 0\n"
                                      "IMAGE 1 FILE st.tlt[0] TILT ANGLE 0 ORIGIN [4 4]\nEND\n");
  // Each row with two of the namings, in turn: every naming meets most
  // programs and every way of reading (before and after the output is made).
  // Under the sanitizers, where a run costs several times as much and the
  // names show nothing new to them, with one.
  for (size_t row = 0; row < std::size(cases); ++row) {
    const Case &c = cases[row];
    const bool series = c.param != nullptr;
    for (size_t turn = 0; turn < kNamingsPerRow; ++turn) {
      const auto &n = kNamings[(row + 2 * turn) % std::size(kNamings)];
      // An outbase names no descriptor.
      if (series && n.naming == Naming::kDescriptor) continue;
      SCOPED_TRACE(std::string(c.program) + " " + testing::PrintToString(c.args) + ", " + c.input + " by " + n.what);
      const std::string out = Name(c.input, n.naming, series);
      if (series) WriteParam(c.param, out, c.tiltfile);
      const auto before = Contents(dir_.path());
      const auto r = RunOn(c, out, c.input);
      const std::string want =
          c.err.empty() ? std::string(c.program) + ": output file is an input file, file OUT\n" : c.err;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, Replace(want, "OUT", series ? out + ".tlt" : out));
      EXPECT_TRUE(Contents(dir_.path()) == before) << "a file changed, or one was made";
      for (const char *link : {"hard", "soft", "hard.tlt", "soft.tlt"}) fs::remove(P(link));
    }
  }
}

}  // namespace
