// y7impose end to end: containers written by the test-side builder with real
// image files beside them; the program runs with the directory as its search
// path. Record rewrites are checked against a container built with the
// expected records (so no other byte may differ), rotations against Python's
// math on the same angle.
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../../container/tests/images.h"
#include "y7/imageio.h"
#include "y7/testsupport.h"

namespace {

namespace fs = std::filesystem;
using y7::oldtest::Box;
using y7::oldtest::Builder;
using y7::oldtest::CooObject;
using y7::oldtest::Current;
using y7::oldtest::Record;
using y7::oldtest::RefObject;
using y7::oldtest::WriteImage;
using y7::test::ReadFile;
using y7::test::RunResult;

const char kUsage[] =
    "usage: y7impose [-dim <i>] [-Ainv] [-A <r> [8*r]] [-b <r> [r] [r]] [-d <r> [r] [r]] [-e <r> <r> <r>] [-r <r>] "
    "<S> <S> [<S>]\n";

// The records of "coo": Boxes A (a.img), B (b.img), A, B.
std::vector<Record> Records() {
  return {
      {2, 0, {1, 2, 3, 4}, {5, 6}, 0.25},
      {3, 1, {-1, 0.5, 0, 1e-300}, {-7, 8}, 3},
      {2, 2, {0, 1, -1, 0}, {0, 0}},
      {3, 0, {9, 8, 7, 6}, {1.5, -2.5}, -1},
  };
}

void WriteReal64(const fs::path &path) {
  std::vector<double> data(12, 0.5);
  uint64_t size[2] = {4, 3};
  int64_t low[2] = {0, 0};
  ImageMeta meta{2, size, low, TypeReal64, 0};
  ImageioParam p = ImageioParamDefault;
  p.format = "y7";
  ASSERT_EQ(ImageioOut(path.c_str(), &meta, data.data(), &p), 0);
}

class Impose : public ::testing::Test {
 public:
  fs::path Path(const std::string &name) const { return dir_ / name; }
  void Write(const std::string &bytes) const { y7::test::WriteFile(Path("c.y7"), bytes); }
  std::string File() const { return ReadFile(Path("c.y7")); }
  // Overwrites a little-endian field of the written container.
  template <class T>
  void Patch(uint64_t at, T value) const {
    std::string bytes = File();
    for (size_t i = 0; i < sizeof(T); ++i) bytes[at + i] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * i));
    Write(bytes);
  }
  // Directory slot fields of the last container made (file-offset size 8).
  uint64_t NameField(uint32_t slot) const { return layout_.slot(slot); }
  uint64_t OffsetField(uint32_t slot) const { return layout_.slot(slot) + 20; }
  uint64_t SizeField(uint32_t slot) const { return layout_.slot(slot) + 28; }

 protected:
  void SetUp() override {
    setenv("Y7PLUGINPATH", plugins_.path().c_str(), 1);
    WriteImage(Path("a.img"), 4, 4, 1);
    WriteImage(Path("b.img"), 5, 3, 2);
  }

  // The container for the records (of dimension dim) over the images as
  // they are now.
  std::string Make(const std::vector<Record> &records, uint32_t dim = 2) const {
    auto coords = [dim](std::vector<int32_t> c) {
      std::vector<int32_t> out;
      for (size_t i = 0; i < c.size(); i += 2)
        for (uint32_t j = 0; j < dim; ++j) out.push_back(c[i + j % 2] + static_cast<int32_t>(j / 2));
      return out;
    };
    auto make = [&](const std::vector<Y7RefEntry> &entries) {
      Builder b;
      b.Add(RefObject(entries));
      b.Add(Box("A", 0, dim, coords({0, 1, 2, 3, 4, 5}))).Add(Box("B", 1, dim, coords({-10, -11, 12, 13})));
      b.Add(Box("C", 0, dim, coords({7, 7})));
      b.Add(CooObject("coo", dim, records));
      b.Name("a.img").Name("b.img");
      return b;
    };
    Builder probe = make({Y7RefEntry{}, Y7RefEntry{}});
    probe.Build();
    layout_ = make({Current(Path("a.img"), probe.name_id("a.img")), Current(Path("b.img"), probe.name_id("b.img"))});
    const std::vector<uint8_t> bytes = layout_.Build();
    return std::string(bytes.begin(), bytes.end());
  }

  mutable Builder layout_;

  // A container of 200 records (more than a page, so that a rewrite in
  // place keeps a copy of its former bytes) with a second hard link,
  // twin.y7: it is rewritten in place.
  void WriteLinkedBeyondAPage() const {
    std::vector<Record> records;
    while (records.size() < 200) records.push_back(Records()[records.size() % 4]);
    Write(Make(records));
    fs::create_hard_link(Path("c.y7"), Path("twin.y7"));
  }

  RunResult Run(const std::vector<std::string> &args, std::map<std::string, std::string> env = {}) const {
    y7::test::RunOptions o;
    o.cwd = dir_.path();
    o.env = std::move(env);
    o.env.emplace("Y7FILEPATH", dir_.path().string());
    o.env.emplace("Y7PLUGINPATH", plugins_.path().string());
    return y7::test::Run("y7impose", args, o);
  }

  y7::test::TempDir dir_, plugins_;
};

// cos and sin of the angle in degrees as Python's math computes them.
std::pair<double, double> PythonCosSin(const char *degrees) {
  const RunResult r = y7::test::RunPython(
      "import math, sys\n"
      "a = math.radians(float(sys.argv[1]))\n"
      "print(math.cos(a).hex(), math.sin(a).hex())\n",
      {degrees});
  EXPECT_EQ(r.status, 0) << r.err;
  char *end = nullptr;
  const double c = std::strtod(r.out.c_str(), &end);
  const double s = std::strtod(end, nullptr);
  return {c, s};
}

TEST_F(Impose, UsageVersionAndOptionErrors) {
  Write(Make(Records()));
  const std::string before = File();
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the line before the usage text
  };
  const Case cases[] = {
      {{}, "y7impose: insufficient number of command line arguments\n"},
      {{"-dim", "2", "c.y7"}, "y7impose: insufficient number of command line arguments\n"},
      {{"-foo", "2", "c.y7", "coo"}, "y7impose: unknown command line option -foo\n"},
      {{"-dim", "4", "c.y7", "coo"}, ""},
      {{"-dim", "x", "c.y7", "coo"}, ""},
      {{"-dim", "2", "-r", "30", "-d", "1", "2", "c.y7", "coo"}, ""},
      {{"-dim", "2", "-A", "1", "2", "3", "c.y7", "coo"}, ""},
      {{"-dim", "2", "-e", "1", "2", "3", "c.y7", "coo"}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (!c.message.empty()) {
      EXPECT_EQ(r.err, c.message + kUsage);
    }
    EXPECT_TRUE(r.err.ends_with(kUsage)) << r.err;
    EXPECT_EQ(File(), before);
  }

  const RunResult v = Run({"-version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(v.err.starts_with("y7impose: Version y7impose-0.2.2 [")) << v.err;
  EXPECT_NE(v.err.find("201406222048"), std::string::npos) << v.err;
}

TEST_F(Impose, ErrorOptionFromTheEnvironment) {
  Write(Make(Records()));
  const std::string before = File();
  struct Case {
    const char *variable, *value;
    int status;
  };
  const Case cases[] = {
      {"opt_err", "yes", 0}, {"opt_err", "no", 0}, {"y7impose_err", "yes", 0},
      {"opt_err", "maybe", 1}, {"y7impose_err", "2", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    const RunResult r = Run({"-dim", "2", "c.y7", "coo"}, {{c.variable, c.value}});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.variable), std::string::npos) << r.err;
    }
    EXPECT_EQ(File(), before);
  }
}

struct RewriteCase {
  const char *what;
  std::vector<std::string> options;
  const char *box;                               // NULL: every record
  std::function<void(Record &)> change;          // of a selected record
};

TEST_F(Impose, RewritesSelectedRecords) {
  const auto [c, s] = PythonCosSin("30");
  const auto [c2, s2] = PythonCosSin("-112.5");
  auto setA = [](std::vector<double> A) { return [A](Record &r) { r.A = A; }; };
  const RewriteCase cases[] = {
      {"rotation", {"-r", "30"}, nullptr, setA({c, s, -s, c})},
      {"inverse rotation", {"-Ainv", "-r", "30"}, nullptr, setA({c, -s, s, c})},
      {"negative angle", {"-r", "-112.5"}, nullptr, setA({c2, s2, -s2, c2})},
      {"rotation and shift", {"-r", "30", "-b", "0.25", "-3"}, nullptr,
       [&](Record &r) { r.A = {c, s, -s, c}; r.b = {0.25, -3}; }},
      {"shift only", {"-b", "1", "2"}, nullptr, [](Record &r) { r.b = {1, 2}; }},
      {"matrix", {"-A", "1", "2", "3", "4"}, nullptr, setA({1, 2, 3, 4})},
      {"inverse matrix", {"-Ainv", "-A", "2", "1", "2", "3"}, nullptr, setA({0.75, -0.25, -0.5, 0.5})},
      {"diagonal", {"-d", "2", "-0.5"}, nullptr, setA({2, 0, 0, -0.5})},
      {"one Box", {"-r", "30"}, "B", setA({c, s, -s, c})},
      {"a Box of no record", {"-r", "30"}, "C", nullptr},
      {"a name not in the container", {"-r", "30"}, "Z", nullptr},
      {"a name that is no object", {"-r", "30"}, "a.img", nullptr},
  };
  for (const RewriteCase &k : cases) {
    SCOPED_TRACE(k.what);
    Write(Make(Records()));
    std::vector<Record> want = Records();
    for (Record &r : want) {
      const bool selected = !k.box || (std::string(k.box) == "B" ? r.box == 3 : std::string(k.box) == "A" && r.box == 2);
      if (selected && k.change) {
        k.change(r);
        r.score = Y7_SCORE_UNDEFINED;
      }
    }
    std::vector<std::string> args{"-dim", "2"};
    args.insert(args.end(), k.options.begin(), k.options.end());
    args.insert(args.end(), {"c.y7", "coo"});
    if (k.box) args.push_back(k.box);
    const RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    const std::string got = File(), expected = Make(want);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "first difference at byte "
                                 << std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
  }
}

TEST_F(Impose, ThreeDimensions) {
  const std::vector<Record> records{
      {2, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3}, 0.25},
      {3, 1, {0, 0, 1, 0, 1, 0, 1, 0, 0}, {-1, -2, -3}},
  };
  struct Case {
    std::vector<std::string> options;
    std::function<void(Record &)> change;
  };
  const Case cases[] = {
      {{"-b", "1", "2", "3"}, [](Record &r) { r.b = {1, 2, 3}; }},
      {{"-d", "2", "3", "0.25"}, [](Record &r) { r.A = {2, 0, 0, 0, 3, 0, 0, 0, 0.25}; }},
      {{"-A", "1", "0", "0", "0", "0", "-1", "0", "1", "0", "-b", "0", "0", "-1"},
       [](Record &r) {
         r.A = {1, 0, 0, 0, 0, -1, 0, 1, 0};
         r.b = {0, 0, -1};
       }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.options));
    Write(Make(records, 3));
    std::vector<Record> want = records;
    for (Record &r : want) {
      k.change(r);
      r.score = Y7_SCORE_UNDEFINED;
    }
    std::vector<std::string> args{"-dim", "3"};
    args.insert(args.end(), k.options.begin(), k.options.end());
    args.insert(args.end(), {"c.y7", "coo"});
    const RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(File() == Make(want, 3));
  }
  // A two-dimensional run on it changes nothing.
  Write(Make(records, 3));
  const std::string before = File();
  EXPECT_EQ(Run({"-dim", "2", "-r", "30", "c.y7", "coo"}).status, 1);
  EXPECT_TRUE(File() == before);
}

TEST_F(Impose, DimensionAloneWritesNothing) {
  Write(Make(Records()));
  const std::string before = File();
  const auto mtime = fs::last_write_time(Path("c.y7"));
  const RunResult r = Run({"-dim", "2", "c.y7", "coo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(File() == before);
  EXPECT_EQ(fs::last_write_time(Path("c.y7")), mtime);
}

struct FailureCase {
  const char *what;
  std::function<void(Impose &)> damage;  // after the container is written
  std::vector<std::string> args;
  std::string err;                       // standard error
};

TEST_F(Impose, FailuresLeaveTheFileUnchanged) {
  const FailureCase cases[] = {
      {"dimension mismatch", nullptr, {"-dim", "3", "-b", "1", "2", "3", "c.y7", "coo"},
       // The legacy report at exit names it, and nothing else is printed.
       "y7impose: array dimension mismatch\n"},
      {"unknown Coo name", nullptr, {"-dim", "2", "-r", "30", "c.y7", "nocoo"}, "y7impose: string not found\n"},
      {"a Box name as the list", nullptr, {"-dim", "2", "-r", "30", "c.y7", "A"},
       "y7impose: object type does not match\n"},
      {"changed image", [](Impose &t) { WriteImage(t.Path("a.img"), 4, 4, 7); }, {"-dim", "2", "-r", "30", "c.y7", "coo"},
       "y7impose: data has been modified by another program, a.img\n"
       "y7impose: data has been modified by another program, c.y7\n"},
      {"missing image", [](Impose &t) { fs::remove(t.Path("b.img")); }, {"-dim", "2", "-r", "30", "c.y7", "coo"},
       "y7impose: file not found, b.img\ny7impose: image i/o error, c.y7\n"},
      {"missing container", nullptr, {"-dim", "2", "-r", "30", "none.y7", "coo"}, "y7impose: file not found, none.y7\n"},
      {"container that cannot be opened", [](Impose &t) { fs::create_directory(t.Path("d.y7")); },
       {"-dim", "2", "-r", "30", "d.y7", "coo"}, "y7impose: cannot open file (is a directory), d.y7\n"},
      // Damage found on the walk: slot 0 is the string table, slot 2 Box A
      // of the first record.
      {"Box beyond the heap", [](Impose &t) { t.Patch<uint64_t>(t.OffsetField(2), uint64_t{1} << 40); },
       {"-dim", "2", "-r", "30", "c.y7", "coo"}, "y7impose: corrupted file structure\n"},
      {"Box larger than the heap", [](Impose &t) { t.Patch<uint64_t>(t.SizeField(2), uint64_t{1} << 40); },
       {"-dim", "2", "-r", "30", "c.y7", "coo"}, "y7impose: corrupted file structure\n"},
      {"Box at offset 0", [](Impose &t) { t.Patch<uint64_t>(t.OffsetField(2), 0); },
       {"-dim", "2", "-r", "30", "c.y7", "coo"}, "y7impose: corrupted file structure\n"},
      {"Box name beyond the string table", [](Impose &t) { t.Patch<uint32_t>(t.NameField(2), 0xfffff0u); },
       {"-dim", "2", "-r", "30", "c.y7", "coo", "A"}, "y7impose: corrupted file structure\n"},
      {"string table of size 0", [](Impose &t) { t.Patch<uint64_t>(t.SizeField(0), 0); },
       {"-dim", "2", "-r", "30", "c.y7", "coo"}, "y7impose: corrupted file structure, c.y7\n"},
      {"directory beyond the heap", [](Impose &t) { t.Patch<uint64_t>(48, uint64_t{1} << 40); },
       {"-dim", "2", "-r", "30", "c.y7", "coo"}, "y7impose: corrupted file structure (strings), c.y7\n"},
  };
  for (const FailureCase &k : cases) {
    SCOPED_TRACE(k.what);
    WriteImage(Path("a.img"), 4, 4, 1);
    WriteImage(Path("b.img"), 5, 3, 2);
    Write(Make(Records()));
    if (k.damage) k.damage(*this);
    const std::string before = File();
    const RunResult r = Run(k.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, k.err);
    EXPECT_TRUE(File() == before);
  }
}

// A container rewritten in place (it has another hard link; beyond a page,
// so that its former bytes need a copy) whose former bytes no numbered copy
// can keep, the numbers being used up: said as every program says it, the
// copy named as the container was given, and nothing changes.
TEST_F(Impose, NumbersOfCopiesUsedUpLeaveTheContainer) {
  WriteLinkedBeyondAPage();
  ASSERT_GT(File().size(), 4096u);
  y7::test::WriteFile(Path("c.y7.~18446744073709551615~"), "the last copy");
  const std::string before = File();
  const RunResult r = Run({"-dim", "2", "-r", "30", "c.y7", "coo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7impose: write failure, c.y7.~18446744073709551615~: the numbers of the copies are used up; "
                   "the former contents cannot be kept, so c.y7 is left as it was\n");
  EXPECT_TRUE(File() == before);
  for (const auto &e : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".y7tmp-")) << e.path();
}

// A container beyond the user's file-size limit, replaced or rewritten in
// place (another hard link): the failure names the container and the limit
// as every writer does, and nothing changes or is left.
TEST_F(Impose, AFileSizeLimitIsNamed) {
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "in place" : "replaced");
    fs::remove(Path("twin.y7"));
    Write(Make(Records()));
    if (linked) fs::create_hard_link(Path("c.y7"), Path("twin.y7"));
    const std::string before = File();
    y7::test::RunOptions o;
    o.cwd = dir_.path();
    o.env = {{"Y7FILEPATH", dir_.path().string()}, {"Y7PLUGINPATH", plugins_.path().string()}};
    const RunResult r = y7::test::Run(
        "/bin/sh", {"-c", "ulimit -f 0; exec \"$0\" -dim 2 -r 30 c.y7 coo", y7::test::Program("y7impose").string()}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "y7impose: write failure, c.y7: file too large (the file-size limit is 0 bytes)\n");
    EXPECT_TRUE(File() == before);
    for (const auto &e : fs::directory_iterator(dir_.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".y7tmp-")) << e.path();
  }
}

// A container rewritten in place whose copy of its former bytes, or whose
// work file, cannot be removed once it is transformed: status 0, the
// container transformed, and the file left named as one that may be
// removed.
TEST_F(Impose, AFileARunCannotRemoveIsNamed) {
  WriteLinkedBeyondAPage();
  ASSERT_GT(File().size(), 4096u);
  const std::string before = File();
  ASSERT_EQ(Run({"-dim", "2", "-r", "30", "c.y7", "coo"}).status, 0);
  const std::string after = File();
  // The copy goes first, then the work file.
  for (const auto &[rules, copy] : {std::pair{"unlink:1:err=5", true}, std::pair{"unlink:2:err=5", false}}) {
    SCOPED_TRACE(rules);
    Write(before);
    y7::test::RunOptions o;
    o.cwd = dir_.path();
    y7::test::Interpose(o, {{"Y7_INTERPOSE", rules},
                            {"Y7FILEPATH", dir_.path().string()},
                            {"Y7PLUGINPATH", plugins_.path().string()}});
    const RunResult r = y7::test::Run("y7impose", {"-dim", "2", "-r", "30", "c.y7", "coo"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(File() == after);
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(dir_.path())) {
      const std::string n = e.path().filename().string();
      if (n != "c.y7" && n != "twin.y7" && n != "a.img" && n != "b.img") left.push_back(n);
    }
    ASSERT_EQ(left.size(), 1u) << testing::PrintToString(left);
    EXPECT_EQ(left[0] == "c.y7.~1~", copy) << left[0];
    EXPECT_EQ(left[0].starts_with(".y7tmp-"), !copy) << left[0];
    const std::string what = copy ? "the copy of the former contents of" : "a work file of";
    EXPECT_EQ(r.err, "y7impose: cannot remove " + left[0] + ", " + what + " c.y7: input/output error; it may be removed\n");
    EXPECT_EQ(fs::file_size(Path(left[0])), after.size());
    fs::remove(Path(left[0]));
  }
}

TEST_F(Impose, Real64ImageCannotBeReferenced) {
  WriteReal64(Path("b.img"));
  Write(Make(Records()));
  const std::string before = File();
  const RunResult r = Run({"-dim", "2", "-r", "30", "c.y7", "coo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7impose: unsupported data type, b.img\ny7impose: image i/o error, c.y7\n");
  EXPECT_TRUE(File() == before);
}

// Anything but a regular file is refused at once, also when found through
// the search path: a FIFO would block the first read for ever.
TEST_F(Impose, FifoIsRefused) {
  Write(Make(Records()));
  fs::create_directory(Path("sub"));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(Path("sub/far").c_str(), 0600), 0);
  struct Case {
    const char *name;
    std::string searchpath;
  } cases[] = {{"fifo", dir_.path().string()}, {"far", Path("sub").string()}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    y7::test::RunOptions o;
    o.cwd = dir_.path();
    o.env = {{"Y7FILEPATH", c.searchpath}, {"Y7PLUGINPATH", plugins_.path().string()}};
    // A run that blocks is ended after a while and fails the test.
    const RunResult r = y7::test::Run(
        "/usr/bin/timeout", {"20", y7::test::Program("y7impose").string(), "-dim", "2", "-r", "30", c.name, "coo"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("y7impose: cannot open file (not a regular file), ") + c.name + "\n");
  }
}

// A run that is killed at any moment leaves the container either as it was
// or wholly transformed, byte for byte; one ended by SIGTERM leaves no
// temporary file either.
TEST_F(Impose, InterruptedRunIsAllOrNothing) {
  // Long runs of records of one image: the walk maps each image once per run.
  std::vector<Record> records;
  const std::vector<Record> four = Records();
  constexpr int kRecords = 250000;
  for (int i = 0; i < kRecords; ++i) records.push_back(four[i * 4 / kRecords]);
  Write(Make(records));
  const std::string before = File();
  const std::vector<std::string> args{"-dim", "2", "-r", "30", "-b", "1", "2", "c.y7", "coo"};

  std::vector<std::string> env{"PATH=/usr/bin:/bin", "LC_ALL=C", "Y7FILEPATH=" + dir_.path().string(),
                               "Y7PLUGINPATH=" + plugins_.path().string()};
  for (const char *v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char *value = std::getenv(v)) env.push_back(std::string(v) + "=" + value);
  const std::string program = y7::test::Program("y7impose").string();
  auto start = [&]() {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  };
  auto leftovers = [&] {
    std::vector<fs::path> v;
    for (const auto &e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with(".y7tmp-")) v.push_back(e.path());
    return v;
  };

  // The whole run, timed: the result and the moments to stop it at.
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t whole = start();
  int status = 0;
  ASSERT_EQ(waitpid(whole, &status, 0), whole);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string after = File();
  ASSERT_NE(after, before);
  EXPECT_TRUE(leftovers().empty());

  // SIGINT ends the program through the legacy handler (a message and
  // status 1), SIGTERM by its default action; both after the copy is gone.
  int old = 0, whole_new = 0;
  for (const auto &[sig, steps] : {std::pair{SIGKILL, 5}, std::pair{SIGTERM, 2}, std::pair{SIGINT, 2}})
    for (int step = 1; step <= steps; ++step) {
      SCOPED_TRACE(std::string(strsignal(sig)) + " at " + std::to_string(step) + "/" + std::to_string(steps + 1) +
                   " of the run");
      Write(before);
      const pid_t pid = start();
      std::this_thread::sleep_for(took * step / (steps + 1));
      kill(pid, sig);
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      const std::string got = File();
      EXPECT_TRUE(got == before || got == after) << "neither the old nor the new container";
      (got == before ? old : whole_new) += 1;
      if (sig != SIGKILL) {
        EXPECT_TRUE(leftovers().empty());
      }
      for (const fs::path &p : leftovers()) fs::remove(p);
    }
  // Not every stop came too late.
  EXPECT_GT(old, 0);
  RecordProperty("old", old);
  RecordProperty("new", whole_new);
}

// Stopped at exact moments (the interposer raises the signal at a chosen
// system call): early, while the copy is made, and late, the copy complete
// as it is flushed before the rename. SIGINT ends the run through the
// legacy handler, with its message and status 1; SIGTERM by the signal
// itself. Either way the container is the old one and no copy is left. At
// the rename, which puts the result in place, the signal waits for it: the
// run ends with status 0 and the transformed container.
TEST_F(Impose, SignalAtExactMomentsKeepsTheContainer) {
  Write(Make(Records()));
  const std::string before = File();
  ASSERT_EQ(Run({"-dim", "2", "-r", "30", "c.y7", "coo"}).status, 0);
  const std::string after = File();
  ASSERT_NE(after, before);
  const char *lib = std::getenv("Y7_LIB_DIR");
  const char *asan = std::getenv("ASAN_OPTIONS");
  for (const int sig : {SIGINT, SIGTERM})
    for (const char *at : {"copy_file_range:1", "fsync:1", "rename:1"}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + " at " + at);
      Write(before);
      const RunResult r =
          Run({"-dim", "2", "-r", "30", "c.y7", "coo"},
              {{"LD_PRELOAD", (fs::path(lib ? lib : "") / "liby7interpose.so").string()},
               {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
               {"Y7_INTERPOSE", std::string(at) + ":sig=" + std::to_string(sig)}});
      if (std::string(at) == "rename:1") {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(File() == after);
      } else if (sig == SIGINT) {
        EXPECT_FALSE(r.signaled);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "y7impose: terminated by signal 2 (keyboard interrupt)\n");
      } else {
        EXPECT_TRUE(r.signaled);
        EXPECT_EQ(r.status, 128 + SIGTERM);
      }
      if (std::string(at) != "rename:1") {
        EXPECT_TRUE(File() == before);
      }
      for (const auto &e : fs::directory_iterator(dir_.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".y7tmp-")) << e.path();
    }
}

// The calls the interposer traced, one a line: the call and the files it
// names (a name without a directory is the run directory's).
struct TracedCall {
  std::string call;
  std::vector<fs::path> files;
};

std::vector<TracedCall> ReadTrace(const fs::path &trace, const fs::path &dir) {
  std::vector<TracedCall> calls;
  std::istringstream lines(ReadFile(trace));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    TracedCall c;
    words >> c.call;
    for (std::string name; words >> name;) c.files.push_back(name.starts_with("/") ? fs::path(name) : dir / name);
    calls.push_back(std::move(c));
  }
  return calls;
}

// The transformed copy is on the disk before it takes the container's name,
// so that a crash or a power cut just after the rename finds the whole
// result, never an empty or short container: the copy's last write, a flush
// of it and the rename come in this order.
TEST_F(Impose, TheCopyReachesTheDiskBeforeItTakesTheContainersName) {
  Write(Make(Records()));
  const std::string before = File();
  y7::test::TempDir traces;
  const char *lib = std::getenv("Y7_LIB_DIR");
  const char *asan = std::getenv("ASAN_OPTIONS");
  const RunResult r = Run({"-dim", "2", "-r", "30", "c.y7", "coo"},
                          {{"LD_PRELOAD", (fs::path(lib ? lib : "") / "liby7interpose.so").string()},
                           {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
                           {"Y7_INTERPOSE_TRACE", (traces / "trace").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(File(), before);
  const auto calls = ReadTrace(traces / "trace", dir_.path());
  const std::string shown = ReadFile(traces / "trace");
  const fs::path container = fs::canonical(Path("c.y7"));
  const auto renamed = std::find_if(calls.begin(), calls.end(), [&](const TracedCall &c) {
    return (c.call == "rename" || c.call == "renameat2") && c.files.size() == 2 && c.files[1] == container;
  });
  ASSERT_NE(renamed, calls.end()) << shown;
  const fs::path copy = renamed->files[0];
  auto on_copy = [&](const TracedCall &c, std::initializer_list<std::string_view> names) {
    return c.files.size() == 1 && c.files[0] == copy && std::find(names.begin(), names.end(), c.call) != names.end();
  };
  const auto last_write = std::find_if(std::make_reverse_iterator(renamed), calls.rend(), [&](const TracedCall &c) {
    return on_copy(c, {"pwrite", "copy_file_range"});
  });
  ASSERT_NE(last_write, calls.rend()) << "no write of " << copy << " traced:\n" << shown;
  const bool flushed = std::any_of(last_write.base(), renamed,
                                   [&](const TracedCall &c) { return on_copy(c, {"fsync", "fdatasync"}); });
  EXPECT_TRUE(flushed)
      << copy << " is not flushed between its last write and its rename:\n" << shown;
}

// A signal once the container holds the result, or while its transformed
// bytes are written back into a hard-linked container, no longer makes the
// run a failure: status 0, no message, the whole result under every name.
TEST_F(Impose, ASignalOnceTheContainerIsTransformedIsNoFailure) {
  const std::vector<std::string> args{"-dim", "2", "-r", "30", "c.y7", "coo"};
  Write(Make(Records()));
  const std::string before = File();
  ASSERT_EQ(Run(args).status, 0);
  const std::string after = File();
  const char *lib = std::getenv("Y7_LIB_DIR");
  const char *asan = std::getenv("ASAN_OPTIONS");
  auto run = [&](const std::string &rules) {
    return Run(args, {{"LD_PRELOAD", (fs::path(lib ? lib : "") / "liby7interpose.so").string()},
                      {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
                      {"Y7_INTERPOSE", rules},
                      {"Y7_INTERPOSE_COUNT", Path("counts").string()}});
  };
  // The write-back's last steps: its cut to length, then its flush.
  Write(before);
  fs::create_hard_link(Path("c.y7"), Path("twin.y7"));
  ASSERT_EQ(run("").status, 0);
  const std::string counts = y7::test::ReadFile(Path("counts"));
  const long truncations = std::stol(counts.substr(counts.find("ftruncate ") + 10));
  const long syncs = std::stol(counts.substr(counts.find("fsync ") + 6));
  fs::remove(Path("counts"));
  for (const int sig : {SIGINT, SIGTERM})
    for (const std::string &at : {"ftruncate:" + std::to_string(truncations), "fsync:" + std::to_string(syncs),
                                  std::string("rename:1")}) {
      const bool linked = !at.starts_with("rename");
      SCOPED_TRACE(std::string(strsignal(sig)) + " at " + at + (linked ? ", a hard link" : ""));
      fs::remove(Path("twin.y7"));
      Write(before);
      if (linked) fs::create_hard_link(Path("c.y7"), Path("twin.y7"));
      const RunResult r = run(at + (linked ? ":sig=" : ":after=") + std::to_string(sig));
      fs::remove(Path("counts"));
      EXPECT_FALSE(r.signaled);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(File() == after);
      if (linked) {
        EXPECT_TRUE(y7::test::ReadFile(Path("twin.y7")) == after);
      }
      for (const auto &e : fs::directory_iterator(dir_.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".y7tmp-")) << e.path();
    }
}

// A directory that takes no new file from the user refuses the run's copy:
// the message names the directory, not the container the user may write.
TEST_F(Impose, ADirectoryThatTakesNoCopyIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the program as another user";
  Write(Make(Records()));
  const std::string before = File();
  fs::permissions(Path("c.y7"), fs::perms(0666));
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(plugins_.path(), fs::perms(0755));
  y7::test::RunOptions o;
  o.cwd = dir_.path();
  o.env = {{"Y7PLUGINPATH", plugins_.path().string()}};
  const RunResult r = y7::test::Run("/usr/bin/setpriv",
                                    y7::test::AsNobody("y7impose", {"-dim", "2", "-r", "30", "c.y7", "coo"}), o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7impose: write failure, directory " + fs::canonical(dir_.path()).string() +
                       ": permission denied (c.y7 is written through a new file beside it)\n");
  EXPECT_TRUE(File() == before);
}

// A run that must wait for the container's lock says so at once; Ctrl-C
// then ends it through the legacy handler with the container as it was.
TEST_F(Impose, AWaitIsSaidAtOnceAndCtrlCLeavesTheContainer) {
  Write(Make(Records()));
  const std::string before = File();
  y7::test::RunOptions o;
  o.cwd = dir_.path();
  o.env = {{"Y7PLUGINPATH", plugins_.path().string()}};
  bool said = false;
  const RunResult r = y7::test::InterruptWhileWaiting(
      "y7impose", {"-dim", "2", "-r", "30", "c.y7", "coo"}, o, Path("c.y7"),
      "y7impose: waiting for c.y7: another program is updating it\n", &said);
  EXPECT_TRUE(said) << "no word of the wait while it lasts: " << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7impose: waiting for c.y7: another program is updating it\n"
                   "y7impose: terminated by signal 2 (keyboard interrupt)\n");
  EXPECT_TRUE(File() == before);
  for (const auto &e : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".y7tmp-")) << e.path();
}

// The copy replaces the file the container's name stands for: given as a
// symbolic link, the link stays and its target takes the result; found
// through Y7FILEPATH from another working directory, the result lands in the
// container's directory and nothing in the working one. The container keeps
// its permissions (0640).
TEST_F(Impose, CopyReplacesTheResolvedFileWithItsMode) {
  const std::vector<std::string> args{"-dim", "2", "-r", "30", "-b", "1", "2"};
  auto with = [&](const std::string &name) {
    std::vector<std::string> v = args;
    v.insert(v.end(), {name, "coo"});
    return v;
  };
  Write(Make(Records()));
  const std::string before = File();
  ASSERT_EQ(Run(with("c.y7")).status, 0);
  const std::string after = File();
  ASSERT_NE(after, before);
  auto no_copy_left = [&](const fs::path &dir) {
    for (const auto &e : fs::directory_iterator(dir))
      EXPECT_FALSE(e.path().filename().string().starts_with(".y7tmp-")) << e.path();
  };

  Write(before);
  fs::permissions(Path("c.y7"), fs::perms(0640));
  fs::create_symlink("c.y7", Path("link.y7"));
  RunResult r = Run(with("link.y7"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(Path("link.y7")));
  EXPECT_TRUE(File() == after);
  EXPECT_EQ(fs::status(Path("c.y7")).permissions() & fs::perms::all, fs::perms(0640));
  no_copy_left(dir_.path());

  Write(before);
  y7::test::TempDir elsewhere;
  y7::test::RunOptions o;
  o.cwd = elsewhere.path();
  o.env = {{"Y7FILEPATH", dir_.path().string()}, {"Y7PLUGINPATH", plugins_.path().string()}};
  r = y7::test::Run("y7impose", with("c.y7"), o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(File() == after);
  EXPECT_EQ(fs::status(Path("c.y7")).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  no_copy_left(dir_.path());
}

// The transformed container is what a change in place would leave: run by
// root on another user's container it keeps owner, group, mode and extended
// attributes (an ACL and a user attribute); with a
// second hard link both names hold the result; run by nobody on root's
// container that nobody may write, owner and inode stay. Another update of
// the container waits while the run holds its lock.
TEST_F(Impose, TheContainerKeepsItsOwnerGroupAndLinks) {
  if (geteuid() != 0) GTEST_SKIP() << "files of another user are made by root";
  const std::vector<std::string> args{"-dim", "2", "-r", "30", "-b", "1", "2", "c.y7", "coo"};
  Write(Make(Records()));
  const std::string before = File();
  ASSERT_EQ(Run(args).status, 0);
  const std::string after = File();
  ASSERT_NE(after, before);
  fs::permissions(dir_.path(), fs::perms::all);
  fs::permissions(plugins_.path(), fs::perms::all);
  struct Case {
    const char *what;
    uid_t owner;
    bool as_nobody;
    bool twin;  // a second hard link
    bool same_inode;
  } cases[] = {
      {"another owner", 65534, false, false, false},
      {"a hard link", 0, false, true, true},
      {"an owner nobody cannot give", 0, true, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Path("twin.y7"));
    Write(before);
    ASSERT_EQ(chown(Path("c.y7").c_str(), c.owner, c.owner), 0);
    fs::permissions(Path("c.y7"), fs::perms(0666));
    if (c.twin) fs::create_hard_link(Path("c.y7"), Path("twin.y7"));
    y7::test::GiveAttributes(Path("c.y7"), "u:nobody:rw");
    const auto attributes = y7::test::Attributes(Path("c.y7"));
    struct stat was {};
    ASSERT_EQ(stat(Path("c.y7").c_str(), &was), 0);
    y7::test::RunOptions o;
    o.cwd = dir_.path();
    o.env = {{"Y7PLUGINPATH", plugins_.path().string()}};
    const RunResult r = c.as_nobody ? y7::test::Run("/usr/bin/setpriv", y7::test::AsNobody("y7impose", args), o)
                                    : y7::test::Run("y7impose", args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(File() == after);
    EXPECT_EQ(y7::test::Attributes(Path("c.y7")), attributes);
    if (c.twin) {
      EXPECT_TRUE(y7::test::ReadFile(Path("twin.y7")) == after);
    }
    struct stat now {};
    ASSERT_EQ(stat(Path("c.y7").c_str(), &now), 0);
    EXPECT_EQ(now.st_uid, c.owner);
    EXPECT_EQ(now.st_gid, c.owner);
    EXPECT_EQ(now.st_mode & 07777, 0666u);
    EXPECT_EQ(now.st_ino == was.st_ino, c.same_inode);
    for (const auto &e : fs::directory_iterator(dir_.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".y7tmp-")) << e.path();
  }

  Write(before);
  y7::test::FileLock lock(Path("c.y7"));
  auto waiting = std::async(std::launch::async, [&] { return Run(args); });
  EXPECT_TRUE(lock.AwaitWaiters(1, 20)) << "y7impose does not wait for the container's lock";
  EXPECT_TRUE(File() == before);
  lock.Release();
  const RunResult r = waiting.get();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "y7impose: waiting for c.y7: another program is updating it\n");
  EXPECT_TRUE(File() == after);
}


// Another program replaces the container while the run waits for its lock
// (between the run's first look at the container and the lock): the run
// works on what the name then holds, as a run started after the change
// would. A link to another container: the link stays and that container is
// transformed. The same container again, over an image that changed
// meanwhile: refused as the container by its name, and left as it is.
TEST_F(Impose, AContainerReplacedWhileTheRunWaitsIsTakenAsTheNameNowHoldsIt) {
  const std::vector<std::string> args{"-dim", "2", "-r", "30", "c.y7", "coo"};
  std::vector<Record> others = Records();
  others[1].b = {100, 200};
  struct Case {
    const char *what;
    std::function<void(Impose &)> replace;  // while the run waits
    std::string file;                       // what the run changes, or not
  } cases[] = {
      {"a link to another container",
       [&](Impose &t) { fs::rename(t.Path("link.y7"), t.Path("c.y7")); }, "other.y7"},
      {"the container over a changed image",
       [](Impose &t) {
         y7::test::WriteFile(t.Path("new.y7"), t.File());
         WriteImage(t.Path("a.img"), 4, 4, 7);
         fs::rename(t.Path("new.y7"), t.Path("c.y7"));
       },
       "c.y7"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    for (const char *name : {"c.y7", "other.y7", "link.y7", "expect.y7"}) fs::remove(Path(name));
    WriteImage(Path("a.img"), 4, 4, 1);
    const std::string other = Make(others);
    Write(Make(Records()));
    y7::test::WriteFile(Path("other.y7"), other);
    fs::create_symlink("other.y7", Path("link.y7"));
    RunResult r;
    {
      y7::test::FileLock lock(Path("c.y7"));
      auto waiting = std::async(std::launch::async, [&] { return Run(args); });
      EXPECT_TRUE(lock.AwaitWaiters(1, 20)) << "y7impose does not wait for the container's lock";
      k.replace(*this);
      lock.Release();
      r = waiting.get();
    }
    const std::string after = ReadFile(Path(k.file));
    // What a run started now does with the files as they are.
    const bool link = fs::is_symlink(Path("c.y7"));
    y7::test::WriteFile(Path("expect.y7"), link ? other : File());
    std::vector<std::string> now = args;
    now[4] = "expect.y7";
    const RunResult fresh = Run(now);
    EXPECT_EQ(r.status, fresh.status);
    EXPECT_EQ(r.err, "y7impose: waiting for c.y7: another program is updating it\n" +
                         std::regex_replace(fresh.err, std::regex("expect\\.y7"), "c.y7"));
    EXPECT_TRUE(after == ReadFile(Path("expect.y7"))) << "not what a run on the file the name holds leaves";
    EXPECT_EQ(link, k.file == "other.y7") << "the link is gone";
    for (const auto &e : fs::directory_iterator(dir_.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".y7tmp-")) << e.path();
  }
}

}  // namespace
