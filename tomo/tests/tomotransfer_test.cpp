// The slab transfer function against a direct evaluation of its sum, the
// element array, the two matrix helpers and the parameter reader.
#include "y7/tomotransfer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <vector>

#include "reciperead_testutil.h"

namespace {

using y7::test::Entry;
using y7::test::ReaderTest;
using y7::test::TakeErrors;
using y7::test::Entries;

constexpr double kPi = 3.141592653589793;

struct ElemFree {
  void operator()(TomotransferElem *e) const { TomotransferDestroy(0, e); }
};
using Elems = std::unique_ptr<TomotransferElem, ElemFree>;

// Rotation about x by t degrees followed by one about z by a degrees.
void Projection(double t, double a, double M[9]) {
  const double ct = std::cos(t * kPi / 180), st = std::sin(t * kPi / 180);
  const double ca = std::cos(a * kPi / 180), sa = std::sin(a * kPi / 180);
  const double X[9] = {1, 0, 0, 0, ct, st, 0, -st, ct};
  const double Z[9] = {ca, sa, 0, -sa, ca, 0, 0, 0, 1};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += X[r * 3 + k] * Z[k * 3 + c];
      M[r * 3 + c] = s;
    }
}

// The sum written out: for each projection the sinc of the distance of the
// grid point from its central plane, damped by a Gaussian.
std::vector<double> DirectSum(const uint64_t size[2], const int64_t origin[2], const std::vector<const double *> &Ms,
                              const double R[9], const double p[3]) {
  std::vector<double> out(size[0] * size[1], 0.0);
  for (const double *M : Ms) {
    // Row 2 of M R.
    const double r0 = M[6] * R[0] + M[7] * R[3] + M[8] * R[6];
    const double r1 = M[6] * R[1] + M[7] * R[4] + M[8] * R[7];
    for (uint64_t i = 0; i < size[1]; ++i)
      for (uint64_t j = 0; j < size[0]; ++j) {
        const double x = static_cast<double>(j) + static_cast<double>(origin[0]);
        const double y = static_cast<double>(i) + static_cast<double>(origin[1]);
        const double d = x * r0 + y * r1;
        const double s = kPi * p[0] * p[1] * d;
        double v = s == 0 ? p[1] : p[1] * std::sin(s) / s;
        const double g = p[0] * p[1] * p[2];
        if (g > 0) v *= std::exp(-kPi * (d * g) * (d * g));
        out[i * size[0] + j] += v;
      }
  }
  return out;
}

TEST(Tomotransfer, CreateAndDestroy) {
  TakeErrors();
  Elems e(TomotransferCreate(3));
  ASSERT_NE(e, nullptr);
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 9; ++k) {
      EXPECT_EQ(e.get()[i].A[k], DBL_MAX);
      EXPECT_EQ(e.get()[i].Ainv[k], DBL_MAX);
    }
  // A count whose byte size overflows is refused, not wrapped.
  EXPECT_EQ(TomotransferCreate(UINT64_MAX / 16), nullptr);
  EXPECT_EQ(TomotransferCreate(UINT64_MAX), nullptr);
  EXPECT_EQ(ExceptionGet(1), 0u);  // nothing pushed
  Elems none(TomotransferCreate(0));
  EXPECT_NE(none, nullptr);
  EXPECT_EQ(TomotransferDestroy(0, nullptr), 0u);
}

TEST(Tomotransfer, SumOverProjections) {
  const uint64_t size[2] = {9, 7};
  const int64_t origin[2] = {-4, -3};
  const double R[9] = {0.02, 0.001, 0, -0.003, 0.025, 0, 0, 0, 1};
  struct Case {
    double p[3];
  };
  const Case cases[] = {{{1.0, 2.0, 0.0}}, {{1.5, 0.5, 0.3}}, {{3.0, 1.0, 2.0}}};
  double M0[9], M1[9], M2[9];
  Projection(-50, 10, M0);
  Projection(15, 95, M1);
  Projection(64, -30, M2);
  Elems e(TomotransferCreate(5));
  ASSERT_NE(e, nullptr);
  // Elements 1 and 3 stay empty; only the inverse matters to the sum.
  std::copy(M0, M0 + 9, e.get()[0].Ainv);
  std::copy(M1, M1 + 9, e.get()[2].Ainv);
  std::copy(M2, M2 + 9, e.get()[4].Ainv);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.p[2]);
    std::vector<float> buf(size[0] * size[1], 123.0f);
    TomotransferCalc(size, origin, e.get(), 5, R, buf.data(), c.p);
    const std::vector<double> want = DirectSum(size, origin, {M0, M1, M2}, R, c.p);
    for (size_t k = 0; k < buf.size(); ++k) EXPECT_NEAR(buf[k], want[k], 1e-5 * (1 + std::fabs(want[k]))) << k;
    // The grid point at (0, 0) lies on every central plane: exactly p[1] each.
    EXPECT_EQ(buf[3 * size[0] + 4], static_cast<float>(3 * c.p[1]));
  }
}

TEST(Tomotransfer, AddAccumulatesAndDamping) {
  const uint64_t size[2] = {5, 3};
  const int64_t origin[2] = {-2, -1};
  const double R[9] = {0.1, 0, 0, 0, 0.1, 0, 0, 0, 1};
  double M[9];
  Projection(40, 20, M);
  // With a = 0 every pixel receives p[1].
  std::vector<float> buf(15, 1.0f);
  const double flat[3] = {0, 2.5, 7};
  TomotransferAdd(size, origin, R, M, buf.data(), flat);
  for (float v : buf) EXPECT_EQ(v, 3.5f);
  // p[2] = 0 switches the damping off; damping only lowers the values away
  // from the plane.
  std::vector<float> plain(15, 0.0f), damped(15, 0.0f);
  const double undamped[3] = {2, 1, 0}, strong[3] = {2, 1, 5};
  TomotransferAdd(size, origin, R, M, plain.data(), undamped);
  TomotransferAdd(size, origin, R, M, damped.data(), strong);
  const std::vector<double> want = DirectSum(size, origin, {M}, R, undamped);
  for (size_t k = 0; k < 15; ++k) {
    EXPECT_NEAR(plain[k], want[k], 1e-6);
    EXPECT_LE(std::fabs(damped[k]), std::fabs(plain[k]) + 1e-7f);
  }
  EXPECT_EQ(damped[1 * 5 + 2], 1.0f);  // d = 0: p[1], damped or not
}

TEST(Tomotransfer, CalcWithoutElementsZeroes) {
  const uint64_t size[2] = {4, 2};
  const int64_t origin[2] = {0, 0};
  const double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, p[3] = {1, 1, 1};
  std::vector<float> buf(8, 5.0f);
  Elems e(TomotransferCreate(2));
  TomotransferCalc(size, origin, e.get(), 2, R, buf.data(), p);
  for (float v : buf) EXPECT_EQ(v, 0.0f);
  buf.assign(8, 5.0f);
  TomotransferCalc(size, origin, nullptr, 0, R, buf.data(), p);
  for (float v : buf) EXPECT_EQ(v, 0.0f);
}

TEST(Tomotransfer, MatrixHelpers) {
  y7::test::InitModules();
  TakeErrors();
  const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(TomotransferFsh(I), 1.0);
  const double M[9] = {0, 0, 3, 0, 0, 4, 0, 0, 12};
  EXPECT_DOUBLE_EQ(TomotransferFsh(M), 13.0 / 12.0);
  const double N[9] = {0, 0, 3, 0, 0, 4, 0, 0, -12};
  EXPECT_DOUBLE_EQ(TomotransferFsh(N), -13.0 / 12.0);
  // A projection parallel to the slab has no ratio: refused, not infinite.
  const double flat[9] = {1, 0, 1, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(TomotransferFsh(flat), 0.0);
  EXPECT_EQ(TakeErrors(), Entries{Entry(E_TOMOTRANSFER,
                                        "internal error (tomotransfer), projection matrix "
                                        "without z component")});

  const double src[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const uint64_t size[3] = {2, 4, 8};
  double dst[9];
  TomotransferScale(src, size, dst, 0.5);
  const double want[9] = {1, 1, 0.75, 4, 2.5, 1.5, 7, 4, 2.25};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(dst[k], want[k]) << k;
  TomotransferScale(dst, size, dst, 2);  // in place
  EXPECT_EQ(dst[8], 2.25 / 16);
}

struct ParamCase {
  const char *text;
  uint32_t status;
  TomotransferParam out;
  Entries errors;
};

TEST_F(ReaderTest, TransferParameters) {
  const ParamCase cases[] = {
      {"t { body: 250 bwid: 0.5 bthr: 0.3 slab: true }", 0, {250, 1, 0.5, 0.3}, {}},
      {"t { body: 250 slab: false }", 0, {250, 0, 0, 1}, {}},
      {"t { x: 1 }", E_RECIPE_UNDEF, {0, 0, 0, 1}, {}},
      {"u { x: 1 }", E_RECIPE_UNDEF, {0, 0, 0, 0}, {}},
      {"t { bthr: 2 }", E_RECIPEREAD_ERROR, {}, {Entry(E_RECIPE_UNDEF, "undefined parameter, body, section t")}},
      {"t { bwid: 1 bthr: 2 slab: false }", E_RECIPEREAD_ERROR, {},
       {Entry(E_RECIPE_UNDEF, "undefined parameter, body, section t")}},
      // An invalid body counts as missing: the valid "bwid" reports it once more.
      {"t { body: 0 bwid: 1 bthr: 2 }", E_RECIPEREAD_ERROR, {},
       {Entry(E_RECIPEREAD_VAL, "invalid value (the specimen's thickness in voxels, above 0), body, section t, line 1"),
        Entry(E_RECIPE_UNDEF, "undefined parameter, body, section t, line 1")}},
      {"t { body: true slab: true }", E_RECIPEREAD_ERROR, {},
       {Entry(E_RECIPE_DAT, "invalid data type (wanted: a number), body, section t, line 1"),
        Entry(E_RECIPE_UNDEF, "undefined parameter, body, section t, line 1")}},
      {"t { body: 0 }", E_RECIPEREAD_ERROR, {}, {Entry(E_RECIPEREAD_VAL, "invalid value (the specimen's thickness in voxels, above 0), body, section t, line 1")}},
      {"t { body: 10 bwid: -1.0 bthr: 0 }", E_RECIPEREAD_ERROR, {},
       {Entry(E_RECIPEREAD_VAL, "invalid value (0 or more), bwid, section t, line 1"),
        Entry(E_RECIPEREAD_VAL, "invalid value (above 0), bthr, section t, line 1")}},
  };
  for (const ParamCase &c : cases) {
    SCOPED_TRACE(c.text);
    Recipe *r = Parse(c.text);
    TomotransferParam p{9, 9, 9, 9};
    EXPECT_EQ(TomotransferGetParam(r, "t", &p), c.status);
    EXPECT_EQ(p.body, c.out.body);
    EXPECT_EQ(p.slab, c.out.slab);
    EXPECT_EQ(p.bwid, c.out.bwid);
    EXPECT_EQ(p.bthr, c.out.bthr);
    EXPECT_EQ(TakeErrors(), c.errors);
    EXPECT_EQ(Cursor(), "");
  }
  // Without a section name the current section is read.
  Recipe *r = Parse("body: 3\n");
  TomotransferParam p{};
  EXPECT_EQ(TomotransferGetParam(r, nullptr, &p), 0u);
  EXPECT_EQ(p.body, 3.0);
  EXPECT_EQ(p.bthr, 1.0);
}

}  // namespace
