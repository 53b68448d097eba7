// The record walk: select and apply over Boxes A, B, A, write-back only with
// the write flag, classes, image maps, printing, counts, and the refusal of
// inconsistent boxes, positions and object sizes before anything is written.
#include <clocale>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "images.h"

namespace y7::oldtest {
namespace {

namespace fs = std::filesystem;
// Degrees per radian, to turn the printed angles back into arguments for cos and sin.
constexpr double kDeg = 57.29577951308232;

// What the callbacks below saw, reached through their context pointer. Apply adds one entry per
// record to each of its vectors, so the index there is the record's place in the walk; selects
// grows on its own, once per Select call. With change set, Apply also alters the record it is
// given.
struct Seen {
  std::vector<std::string> selects;
  std::vector<std::vector<int64_t>> positions;
  std::vector<std::vector<double>> A, b;
  std::vector<uint64_t> cls, flag;
  std::vector<double> scores;
  // The counts start at 99, so that an expected 0 can only come from a call of Begin.
  uint32_t begin_dim = 0, begin_count = 99, begin_classes = 99;
  int begins = 0;
  bool change = false;
  // The default of -1 never equals a number of records, so by default no record fails.
  int fail_at = -1;  // apply answers 77 at this record
  std::vector<const void *> data;
};

int Begin(void *ctx, uint32_t dim, uint32_t count, uint32_t classes) {
  auto *s = static_cast<Seen *>(ctx);
  s->begins++;
  s->begin_dim = dim;
  s->begin_count = count;
  s->begin_classes = classes;
  return 0;
}

int Select(void *ctx, const char *box, const char *image, uint64_t ref) {
  static_cast<Seen *>(ctx)->selects.push_back(std::string(box) + "@" + image + "#" + std::to_string(ref));
  return 0;
}

// Logs the record as it arrived and only then changes it, so Seen holds the stored values even in
// a walk that rewrites them. Of the three positions only the first dim are read.
int Apply(void *ctx, ArrayDescr *image, uint32_t dim, const int64_t pos[3], double *A, double *b, Y7WalkOut *out) {
  auto *s = static_cast<Seen *>(ctx);
  // The size is the number of records logged so far: with fail_at 3 the first three pass and the
  // fourth is refused, without being logged.
  if (static_cast<int>(s->positions.size()) == s->fail_at) return 77;
  s->positions.emplace_back(pos, pos + dim);
  s->A.emplace_back(A, A + dim * dim);
  s->b.emplace_back(b, b + dim);
  s->cls.push_back(out->cls);
  s->flag.push_back(out->flag);
  s->scores.push_back(out->score);
  // The image may be null, as in a walk without the map flag.
  s->data.push_back(image ? image->data : nullptr);
  if (s->change) {
    // For dim 2 this gives A = 10, 11, 12, 13. Of b only the first value changes.
    for (uint32_t k = 0; k < dim * dim; ++k) A[k] = 10 + k;
    b[0] = -1;
    out->score = 0.5;
  }
  return 0;
}

// Fixture for containers made in memory: Build lays out the objects and returns the bytes, Open
// puts them into a file and opens it, Bytes reads that file back from disk, and Close ends the
// session. Open has to come before Bytes, since it sets the path.
class Walk : public WithImages {
 protected:
  // Images a.img and b.img; Boxes A (a.img), B (b.img) and C (a.img) at
  // slots 2, 3 and 4 behind the reference object; then extra objects.
  std::vector<uint8_t> Build(const std::vector<Object> &extra, uint32_t dim = 2) {
    // Some tests call Build repeatedly; the images are written by the first call and reused by the
    // later ones.
    if (!fs::exists(Path("a.img"))) {
      WriteImage(Path("a.img"), 4, 4, 1);
      WriteImage(Path("b.img"), 5, 3, 2);
    }
    std::vector<int32_t> coordsA, coordsB, coordsC;
    // Three positions per Box, with values that tell the Box and the place. For dim 2, A holds 0
    // to 5, B -100 to -105 and C 1000 to 1005, so position 1 of B is (-102, -103).
    for (uint32_t k = 0; k < 3 * dim; ++k) {
      coordsA.push_back(static_cast<int32_t>(k));
      coordsB.push_back(-static_cast<int32_t>(100 + k));
      coordsC.push_back(static_cast<int32_t>(1000 + k));
    }
    // Name ids depend on the names only: a first build with blank entries
    // gives the ids of the images.
    auto make = [&](const std::vector<Y7RefEntry> &entries) {
      Builder b;
      // The string table has slot 0 and the references slot 1, which puts Box A at slot 2. The
      // first extra object therefore gets slot 5, a number the tests below write out in their
      // records.
      b.Add(RefObject(entries));
      b.Add(Box("A", 0, dim, coordsA)).Add(Box("B", 1, dim, coordsB)).Add(Box("C", 0, dim, coordsC));
      for (const Object &o : extra) b.Add(o);
      b.Name("a.img").Name("b.img");
      return b;
    };
    Builder probe = make({Y7RefEntry{}, Y7RefEntry{}});
    probe.Build();
    // The order of the entries gives the reference numbers: a.img is 0 and b.img is 1, as used by
    // the Boxes above.
    Builder b = make({Current(Path("a.img"), probe.name_id("a.img")), Current(Path("b.img"), probe.name_id("b.img"))});
    std::vector<uint8_t> bytes = b.Build();
    // Kept because a later test needs the heap offset of the container just built.
    builder_ = b;
    return bytes;
  }
  Y7State *Open(const std::vector<uint8_t> &bytes) {
    path_ = Container(bytes);
    Y7State *s = Y7OldOpenRO(path_.c_str());
    // A fatal assertion cannot be used in a function that returns a value, so the callers test the
    // pointer again with ASSERT_NE. The error text is fetched only when the open failed.
    EXPECT_NE(s, nullptr) << (s ? "" : TakeErrors().at(0).message);
    return s;
  }
  // Reads the file itself and not the open state, so a comparison shows whether anything reached
  // the disk.
  std::vector<uint8_t> Bytes() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void Close(Y7State *s) {
    EXPECT_EQ(Y7OldClose(s), 0);
    // Y7OldClose leaves the struct allocated, so it is released here. A test that calls Y7OldClose
    // directly must release it too.
    std::free(s);
  }

  static std::vector<double> Id2() { return {1, 0, 0, 1}; }
  Builder builder_;
  std::string path_;
};

// Records of Boxes A, A, B, A (directory slots 2, 2, 3, 2).
std::vector<Record> ABA() {
  // Each row is the Box slot, the position within that Box, A row by row, b and an optional score.
  // The second and fourth rows leave the score out and are read back as Y7_SCORE_UNDEFINED.
  return {{2, 0, {1, 2, 3, 4}, {5, 6}, 0.25},
          {2, 2, {1, 0, 0, 1}, {0, 0}},
          {3, 1, {2, 0, 0, 2}, {1, 1}, 3},
          {2, 1, {0, 1, -1, 0}, {7, 8}}};
}

TEST_F(Walk, BoxesABAWithoutWriting) {
  Y7State *s = Open(Build({CooObject("T", 2, ABA())}));
  ASSERT_NE(s, nullptr);
  const std::vector<uint8_t> before = Bytes();
  Seen seen;
  // Apply alters its records although the write flag is missing, so an unwanted write-back would
  // show in the final comparison.
  seen.change = true;
  ASSERT_EQ(Y7OldCooIterate(s, "T", Begin, Select, Apply, &seen, 0), 0);
  EXPECT_EQ(seen.begins, 1);
  EXPECT_EQ(seen.begin_dim, 2u);
  EXPECT_EQ(seen.begin_count, 4u);
  EXPECT_EQ(seen.begin_classes, 0u);
  // Four records give three selections: the two neighbouring records of A share one, and A is
  // selected again after B.
  EXPECT_EQ(seen.selects, (std::vector<std::string>{"A@a.img#0", "B@b.img#1", "A@a.img#0"}));
  // The third record is position 1 of B, the fourth position 1 of A.
  EXPECT_EQ(seen.positions, (std::vector<std::vector<int64_t>>{{0, 1}, {4, 5}, {-102, -103}, {2, 3}}));
  EXPECT_EQ(seen.A[0], (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(seen.b[3], (std::vector<double>{7, 8}));
  EXPECT_EQ(seen.scores[0], 0.25);
  EXPECT_EQ(seen.scores[1], Y7_SCORE_UNDEFINED);
  // A walk without a class list reports all bits set as the class, which keeps it apart from class
  // 0.
  EXPECT_EQ(seen.cls[0], ~uint64_t{0});
  EXPECT_EQ(seen.flag[0], 0u);
  EXPECT_EQ(seen.data[0], nullptr) << "no image data without the map flag";
  Close(s);
  EXPECT_EQ(Bytes(), before) << "nothing written without the write flag";
}

TEST_F(Walk, WritingChangedRecords) {
  Y7State *s = Open(Build({CooObject("T", 2, ABA())}));
  ASSERT_NE(s, nullptr);
  Seen seen;
  seen.change = true;
  seen.fail_at = 3;
  // The number answered by Apply comes back as the result of the walk. The three records before it
  // were accepted and must have been written.
  EXPECT_EQ(Y7OldCooIterate(s, "T", nullptr, Select, Apply, &seen, Y7WalkWrite), 77);
  // A second walk with a fresh log and without changes reads back what the first one stored.
  Seen again;
  ASSERT_EQ(Y7OldCooIterate(s, "T", nullptr, nullptr, Apply, &again, 0), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(again.A[i], (std::vector<double>{10, 11, 12, 13})) << i;
    EXPECT_EQ(again.b[i][0], -1);
    EXPECT_EQ(again.scores[i], 0.5);
  }
  EXPECT_EQ(again.A[3], (std::vector<double>{0, 1, -1, 0})) << "the walk ended before the fourth record";
  EXPECT_EQ(again.scores[3], Y7_SCORE_UNDEFINED);
  // Write-back touches A, b and the score, but not which position a record refers to.
  EXPECT_EQ(again.positions, (std::vector<std::vector<int64_t>>{{0, 1}, {4, 5}, {-102, -103}, {2, 3}}));
  Close(s);
}

TEST_F(Walk, ClassesAndImageMaps) {
  // The Boxes come in the order A, C, B, so that two different Boxes with the same image follow
  // each other.
  std::vector<Record> recs = {{2, 0, Id2(), {0, 0}}, {4, 1, Id2(), {0, 0}}, {3, 0, Id2(), {0, 0}}};
  // Coo "T" is object 4 behind the string table: slot 5.
  Y7State *s = Open(Build({CooObject("T", 2, recs), ClsObject("K", 5, 3, {{0, 1}, {3, 0}, {2, 1}})}));
  ASSERT_NE(s, nullptr);
  Seen seen;
  // Walks the records of "T", the list that "K" refers to by slot 5, and pairs record i with entry
  // i of "K".
  ASSERT_EQ(Y7OldClsIterate(s, "K", Begin, Select, Apply, &seen, Y7WalkMapImages), 0);
  EXPECT_EQ(seen.begin_classes, 3u);
  EXPECT_EQ(seen.cls, (std::vector<uint64_t>{0, 3, 2}));
  EXPECT_EQ(seen.flag, (std::vector<uint64_t>{1, 0, 1}));
  EXPECT_EQ(seen.selects, (std::vector<std::string>{"A@a.img#0", "C@a.img#0", "B@b.img#1"}));
  // A and C share a.img: it stays mapped across them.
  EXPECT_EQ(Calls().maps, 2);
  // As many unmaps as maps: nothing stays mapped once the walk is over.
  EXPECT_EQ(Calls().unmaps, 2);
  ASSERT_NE(seen.data[0], nullptr);
  // Equal pointers for A and C show that the mapping was reused, not made anew.
  EXPECT_EQ(seen.data[1], seen.data[0]);
  EXPECT_NE(seen.data[2], seen.data[0]);
  uint64_t n = 0;
  EXPECT_EQ(Y7OldClsCount(s, "K", &n), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(Y7OldCooCount(s, "T", &n), 0);
  EXPECT_EQ(n, 3u);
  // Three ways to miss: "K" is an object of another type, "a.img" is a name without an object, and
  // "none" is not in the string table at all.
  EXPECT_EQ(Y7OldCooCount(s, "K", &n), E_Y7OLD_OBJTYPE);
  EXPECT_EQ(Y7OldCooCount(s, "a.img", &n), E_Y7OLD_OBJ);
  EXPECT_EQ(Y7OldCooCount(s, "none", &n), E_STRTAB_NOTFOUND);
  Close(s);
}

TEST_F(Walk, EmptyListAndPrinting) {
  Y7State *s = Open(Build({CooObject("E", 2, {}), CooObject("T", 2, {{3, 2, {1, 0.5, 0, 2}, {1.5, -2}, 0.75},
                                                                     {2, 0, {1, 0, 0, 1}, {0, 0}}})}));
  ASSERT_NE(s, nullptr);
  Seen seen;
  // An empty list still announces itself through Begin, with count 0, and then succeeds without a
  // selection.
  EXPECT_EQ(Y7OldCooIterate(s, "E", Begin, Select, Apply, &seen, Y7WalkWrite), 0);
  EXPECT_EQ(seen.begins, 1);
  EXPECT_EQ(seen.begin_count, 0u);
  EXPECT_TRUE(seen.selects.empty());
  EXPECT_TRUE(seen.positions.empty());

  // Printed the same under a locale with a decimal comma.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  // Where this locale is not installed, setlocale changes nothing and the output is compared under
  // the previous locale.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  testing::internal::CaptureStdout();
  EXPECT_EQ(Y7OldCooPrint(s, "T", false), 0);
  // Put back at once, since the locale holds for the whole process and would reach later tests.
  std::setlocale(LC_NUMERIC, saved.c_str());
  // A line is the Box name, the position, b, A row by row and the score. Position 2 of B is (-104,
  // -105). The second record has no score, so its line ends after A.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "B -104 -105 1.5 -2 1 0.5 0 2   0.75\n"
            "A 0 1 0 0 1 0 0 1\n");
  testing::internal::CaptureStdout();
  // With true, the four numbers of A give way to an angle, two singular values and a second angle.
  EXPECT_EQ(Y7OldCooPrint(s, "T", true), 0);
  // The decomposition gives A back: U diag(S) V^T with U = [[c, s], [-s, c]]
  // of the first angle and V of the second.
  std::istringstream svd(testing::internal::GetCapturedStdout());
  std::string box;
  double pos[2], b[2], u, s0, s1, v, score;
  svd >> box >> pos[0] >> pos[1] >> b[0] >> b[1] >> u >> s0 >> s1 >> v >> score;
  EXPECT_EQ(box, "B");
  EXPECT_EQ(pos[1], -105);
  EXPECT_EQ(b[0], 1.5);
  EXPECT_EQ(score, 0.75);
  const double U[4] = {std::cos(u / kDeg), std::sin(u / kDeg), -std::sin(u / kDeg), std::cos(u / kDeg)};
  const double V[4] = {std::cos(v / kDeg), std::sin(v / kDeg), -std::sin(v / kDeg), std::cos(v / kDeg)};
  const double want[4] = {1, 0.5, 0, 2};
  // Element (i, j) is the sum over k of U[i][k] * S[k] * V[j][k]. Comparing the product, and not
  // the factors, leaves the choice of signs and angles open.
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      EXPECT_NEAR(U[i * 2] * s0 * V[j * 2] + U[i * 2 + 1] * s1 * V[j * 2 + 1], want[i * 2 + j], 1e-9) << i << j;
  svd >> box;
  EXPECT_EQ(box, "A");
  std::string rest;
  // Takes what is left of the second line; its end is the lowest double, printed with six digits.
  std::getline(svd, rest);
  EXPECT_NE(rest.find(" -1.79769e+308"), std::string::npos) << "the score is printed even when undefined";
  Close(s);
}

// A container that a walk must turn down. The objects are placed behind Boxes A, B and C, so the
// first has slot 5 and the second slot 6.
struct Refusal {
  const char *what;
  std::vector<Object> objects;  // "T" is the list walked
  int code;
};

TEST_F(Walk, InconsistentListsAreRefusedBeforeWriting) {
  auto coo = [](std::vector<Record> r) { return CooObject("T", 2, std::move(r)); };
  // The objects below start out well formed and then get one field spoiled, so each refusal has a
  // single cause.
  Object wide = CooObject("T", 2, {{2, 0, Id2(), {0, 0}}});
  wide.elemsize += 8;
  Object dim3 = CooObject("T", 3, {{2, 0, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}}});
  Object dim4 = CooObject("T", 2, {{2, 0, Id2(), {0, 0}}});
  PutU32(dim4.data, 0, 4);
  Object shortbox = Box("S", 0, 2, {1, 2, 3, 4});
  PutU32(shortbox.data, 8, 3);  // three positions promised, two stored
  // Only references 0 and 1 exist, so 2 is the first number out of range.
  Object badref = Box("R", 2, 2, {1, 2});
  Object narrow = Box("N", 0, 2, {1, 2});
  // Room for one 32-bit coordinate, where a position of this Box has two.
  narrow.elemsize = 4;
  Object bigmeta = Box("M", 0, 2, {1, 2});
  bigmeta.metasize = 16;
  Object cooless = coo({{2, 0, Id2(), {0, 0}}});
  cooless.metasize = 12;
  // Several lists begin with a valid record and go wrong at the second. A walk that checked each
  // record just before applying it would already have changed the first. Box A has three
  // positions, 0 to 2, so position 3 is the first one refused.
  const Refusal cases[] = {
      {"position equal to the Box count", {coo({{2, 0, Id2(), {0, 0}}, {2, 3, Id2(), {0, 0}}})}, E_Y7OLD_STRUCT},
      {"slot that is not a Box", {coo({{2, 0, Id2(), {0, 0}}, {1, 0, Id2(), {0, 0}}})}, E_Y7OLD_OBJTYPE},
      {"slot beyond the directory", {coo({{2, 0, Id2(), {0, 0}}, {9999, 0, Id2(), {0, 0}}})}, E_Y7OLD_OBJTYPE},
      {"slot of the string table", {coo({{0, 0, Id2(), {0, 0}}})}, E_Y7OLD_OBJTYPE},
      {"Box count above its elements", {shortbox, coo({{2, 0, Id2(), {0, 0}}, {5, 2, Id2(), {0, 0}}})},
       E_Y7OLD_STRUCT},
      {"reference beyond the references", {badref, coo({{2, 0, Id2(), {0, 0}}, {5, 0, Id2(), {0, 0}}})},
       E_Y7OLD_STRUCT},
      {"Box element size of another dimension", {narrow, coo({{5, 0, Id2(), {0, 0}}})}, E_Y7OLD_STRUCT},
      {"Box meta size", {bigmeta, coo({{5, 0, Id2(), {0, 0}}})}, E_Y7OLD_STRUCT},
      {"Box of another dimension", {dim3}, E_Y7OLD_STRUCT},
      {"Coo element size", {wide}, E_Y7OLD_STRUCT},
      {"Coo meta size", {cooless}, E_Y7OLD_STRUCT},
      {"Coo dimension 4", {dim4}, E_Y7OLD},
  };
  for (const Refusal &c : cases) {
    SCOPED_TRACE(c.what);
    Y7State *s = Open(Build(c.objects));
    ASSERT_NE(s, nullptr);
    const std::vector<uint8_t> before = Bytes();
    Seen seen;
    // Changes and the write flag together make a premature write visible in the file.
    seen.change = true;
    EXPECT_EQ(Y7OldCooIterate(s, "T", nullptr, nullptr, Apply, &seen, Y7WalkWrite), c.code);
    EXPECT_TRUE(seen.positions.empty()) << "nothing applied before the check";
    EXPECT_EQ(Bytes(), before);
    Close(s);
  }
}

TEST_F(Walk, ClassListRefusals) {
  // Two records, so a fitting class list has two entries.
  std::vector<Record> recs = {{2, 0, Id2(), {0, 0}}, {3, 0, Id2(), {0, 0}}};
  Object wide = ClsObject("K", 5, 2, {{0, 1}, {1, 1}});
  wide.elemsize = 4;
  // In turn: a class count of 0, one entry for two records, a reference to slot 2, which is Box A,
  // and entries of the wrong size.
  const Refusal cases[] = {
      {"no classes", {CooObject("T", 2, recs), ClsObject("K", 5, 0, {{0, 1}, {1, 1}})}, E_Y7OLD},
      {"fewer classes than records", {CooObject("T", 2, recs), ClsObject("K", 5, 2, {{0, 1}})}, E_Y7OLD},
      {"not a transformation list", {CooObject("T", 2, recs), ClsObject("K", 2, 2, {{0, 1}, {1, 1}})},
       E_Y7OLD_OBJTYPE},
      {"Cls element size", {CooObject("T", 2, recs), wide}, E_Y7OLD_STRUCT},
  };
  for (const Refusal &c : cases) {
    SCOPED_TRACE(c.what);
    Y7State *s = Open(Build(c.objects));
    ASSERT_NE(s, nullptr);
    Seen seen;
    EXPECT_EQ(Y7OldClsIterate(s, "K", nullptr, nullptr, Apply, &seen, 0), c.code);
    EXPECT_TRUE(seen.positions.empty());
    Close(s);
  }
}

TEST_F(Walk, PublicFunctionsNeedAnOpenContainer) {
  Seen seen;
  uint64_t n = 0;
  // A zeroed state that was never opened must be refused just like a null pointer.
  Y7State fake{};
  EXPECT_EQ(Y7OldCooIterate(nullptr, "T", nullptr, nullptr, Apply, &seen, 0), E_Y7OLD);
  EXPECT_EQ(Y7OldCooIterate(&fake, "T", nullptr, nullptr, Apply, &seen, 0), E_Y7OLD);
  EXPECT_EQ(Y7OldClsCount(&fake, "K", &n), E_Y7OLD);
  EXPECT_EQ(Y7OldClose(nullptr), E_Y7OLD);
  EXPECT_EQ(Y7OldClose(&fake), E_Y7OLD);
  EXPECT_EQ(Y7StateFree(nullptr), E_Y7OLD);

  Y7State *s = Open(Build({CooObject("T", 2, ABA())}));
  ASSERT_NE(s, nullptr);
  // Closed directly and not through the helper, which would free the struct that the next calls
  // still pass in.
  ASSERT_EQ(Y7OldClose(s), 0);
  EXPECT_EQ(Y7OldCooIterate(s, "T", nullptr, nullptr, Apply, &seen, 0), E_Y7OLD) << "closed";
  EXPECT_EQ(Y7OldCooPrint(s, "T", false), E_Y7OLD);
  EXPECT_EQ(Y7StateFree(s), 0);
}

TEST_F(Walk, OpenFailuresNameTheCauseAndThePath) {
  EXPECT_EQ(Y7OldOpenRO(Path("missing.y7").c_str()), nullptr);
  auto errors = TakeErrors();
  ASSERT_FALSE(errors.empty());
  // A file that is missing must not be reported as a damaged one.
  EXPECT_EQ(errors.back().message.find("(top level)"), std::string::npos);

  std::vector<uint8_t> bytes = Build({});
  // One wrong byte at the start is enough for the header check, whose message ends with the path.
  bytes[0] = 'x';
  const std::string bad = Container(bytes, "bad.y7");
  EXPECT_EQ(Y7OldOpenRO(bad.c_str()), nullptr);
  errors = TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, uint32_t{E_Y7OLD_HDR});
  EXPECT_EQ(errors[0].message, "inconsistent file header data, " + bad);

  bytes = Build({});
  // Clears the word at the start of the heap and leaves the header alone, so the failure comes
  // from the later, top-level check.
  PutU32(bytes, builder_.heap(), 0);
  const std::string empty = Container(bytes, "empty.y7");
  EXPECT_EQ(Y7OldOpenRO("empty.y7"), nullptr) << "found through the search path";
  errors = TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  // The message repeats the name as the caller gave it, not the place where the file was found.
  EXPECT_EQ(errors[0].message, "corrupted file structure (top level), empty.y7");
  EXPECT_EQ(Calls().opens, 0);

  // opt_filepath serves when Y7FILEPATH is not set.
  unsetenv("Y7FILEPATH");
  setenv("opt_filepath", dir_.path().c_str(), 1);
  Y7State *s = Y7OldOpenRO("c.y7");
  EXPECT_EQ(s, nullptr) << "no container of that name yet";
  // The failure above was expected; its errors must not mix with those of the second attempt. That
  // attempt uses the same name and succeeds once the file exists, so a failed search has no
  // lasting effect.
  ExceptionClear();
  Container(Build({}), "c.y7");
  s = Y7OldOpenRO("c.y7");
  ASSERT_NE(s, nullptr) << TakeErrors().at(0).message;
  Close(s);
  // The environment is shared by the whole process, so the variable is removed for the tests that
  // follow.
  unsetenv("opt_filepath");
}

TEST_F(Walk, ModulesRegisterTheirTables) {
  RegisterTables();
  EXPECT_EQ(ListioModuleInit(nullptr), 0);
  EXPECT_EQ(ListModuleInit(nullptr), 0);
  EXPECT_EQ(ObjectModuleInit(nullptr), 0);
  // Looks texts up by code: a row out of step with its code in one of these tables would give the
  // wrong text.
  EXPECT_EQ(Message(E_LISTIO_DATA), "insufficient number of data items");
  EXPECT_EQ(Message(E_LIST_ADDR), "list element out of bounds");
  EXPECT_EQ(Message(E_OBJECT_OP), "invalid operation");
  EXPECT_STREQ(ListioModule.version, "1.0.319");
  EXPECT_STREQ(ObjectModule.name, "object");
}

}  // namespace
}  // namespace y7::oldtest
