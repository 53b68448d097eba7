// y7xform: inverts and composes affine transforms of two or three dimensions
// and maps a point with the inverse of a transform. A transform is written
// translation first, then the matrix in row order; T(x) = Aᵀx + b, and
// "T mul U" is the transform "T, then U".
#include <cstdio>
#include <cstring>
#include <span>

#include "y7/calcargs.h"
#include "y7/core.h"
#include "y7/mat.h"
#include "y7/tool.h"

namespace {

constexpr char kProgram[] = "y7xform";
constexpr char kVersion[] = "1.0.1711";
constexpr char kUsage[] = "y7xform inv T | T coo x y [z] | T mul U";

enum class Op { inv, coo, mul };

struct Form {
  uint64_t d;
  Op op;
  int keyword;  // argument index of the keyword
};

// The form told by the argument count (the program name counted) and the
// keyword at its place; false when the call fits none.
bool SelectForm(int argc, char **argv, Form &f) {
  switch (argc) {
    case 8: f = {2, Op::inv, 1}; break;
    case 10: f = {2, Op::coo, 7}; break;
    case 14: f = argv[1][0] == 'i' ? Form{3, Op::inv, 1} : Form{2, Op::mul, 7}; break;
    case 17: f = {3, Op::coo, 13}; break;
    case 26: f = {3, Op::mul, 13}; break;
    default: return false;
  }
  static constexpr const char *kWords[] = {"inv", "coo", "mul"};
  return std::strcmp(argv[f.keyword], kWords[static_cast<int>(f.op)]) == 0;
}

// A transform from its command-line order (translation, then matrix) into
// the library's order (matrix, then translation).
bool ReadTransform(char **args, uint64_t d, double *t) {
  return y7::tool::ReadNumbers({args, d}, t + d * d) && y7::tool::ReadNumbers({args + d, d * d}, t);
}

void PrintTransform(uint64_t d, const double *t) {
  for (uint64_t i = 0; i < d; ++i) y7::tool::PrintNumber(t[d * d + i]);
  for (uint64_t i = 0; i < d * d; ++i) y7::tool::PrintNumber(t[i]);
  std::putchar('\n');
}

int Run(int argc, char **argv) {
  Form f;
  if (!SelectForm(argc, argv, f)) return y7::tool::WrongForm("incorrect arguments", kUsage);
  const uint64_t d = f.d;
  double t[12], u[12], x[3];
  char **tArgs = argv + (f.op == Op::inv ? 2 : 1);
  if (!ReadTransform(tArgs, d, t)) return 1;
  if (f.op == Op::mul && !ReadTransform(argv + f.keyword + 1, d, u)) return 1;
  if (f.op == Op::coo && !y7::tool::ReadNumbers({argv + f.keyword + 1, d}, x)) return 1;
  if (f.op != Op::mul)
    if (int st = TransfInv(d, t, t, nullptr)) return ExceptionPush(static_cast<uint32_t>(st)), 1;
  if (f.op == Op::mul)
    if (int st = TransfMul(d, t, u, t)) return ExceptionPush(static_cast<uint32_t>(st)), 1;
  if (f.op == Op::coo) {
    if (int st = TransfTranspMulVec(d, t, x)) return ExceptionPush(static_cast<uint32_t>(st)), 1;
    for (uint64_t i = 0; i < d; ++i) y7::tool::PrintNumber(x[i]);
    std::putchar('\n');
  } else {
    PrintTransform(d, t);
  }
  return y7::tool::FinishStdout() ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (y7::tool::StartCalculator(argc, argv, kProgram, kVersion, TransfModule)) return 1;
  return Run(argc, argv);
}
