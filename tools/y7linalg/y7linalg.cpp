// y7linalg: transposes, inverts and multiplies square matrices of order 2 to
// 4, given in row order on the command line.
#include <cstdio>
#include <cstring>
#include <span>

#include "y7/calcargs.h"
#include "y7/core.h"
#include "y7/mat.h"
#include "y7/tool.h"

namespace {

constexpr char kProgram[] = "y7linalg";
constexpr char kVersion[] = "1.0.1711";
constexpr char kUsage[] = "y7linalg (transp | inv) A | A (mul | multransp | transpmul) B";

// Gives MatnInv, which takes a fourth argument, the signature that kOne stores.
int LinalgInv(uint64_t n, const double *a, double *out) { return MatnInv(n, a, out, nullptr); }

struct OneOperand {
  const char *name;
  int (*fn)(uint64_t, const double *, double *);
};
struct TwoOperands {
  const char *name;
  int (*fn)(uint64_t, const double *, const double *, double *);
};

const OneOperand kOne[] = {{"transp", MatnTransp}, {"inv", LinalgInv}};
const TwoOperands kTwo[] = {{"mul", MatnMul}, {"multransp", MatnMulTransp}, {"transpmul", MatnTranspMul}};

// Answers null for an unknown name, which Run reports as a wrong form.
template <class Entry>
const Entry *Lookup(std::span<const Entry> table, const char *name) {
  for (const Entry &e : table)
    if (std::strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

int Run(int argc, char **argv) {
  uint64_t n = 0;
  bool two = false;
  // The argument count alone fixes order and form: one operand gives 6, 11 or 18, two give 10, 20
  // or 34, and no count occurs twice. Any other count leaves n at 0, and no argument is looked at.
  for (uint64_t k = 2; k <= 4; ++k) {
    if (static_cast<uint64_t>(argc) == k * k + 2) n = k;
    if (static_cast<uint64_t>(argc) == 2 * k * k + 2) n = k, two = true;
  }
  const OneOperand *one = nullptr;
  const TwoOperands *op2 = nullptr;
  if (n) {
    if (two)
      op2 = Lookup<TwoOperands>(kTwo, argv[1 + n * n]);
    else
      one = Lookup<OneOperand>(kOne, argv[1]);
  }
  if (!one && !op2) return y7::tool::WrongForm("incorrect arguments", kUsage);
  double a[16], b[16];
  int st;
  if (two) {
    // A precedes the operation and B follows it: for order 2, A is argv[1] to argv[4], the
    // operation argv[5] and B starts at argv[6].
    if (!y7::tool::ReadNumbers({argv + 1, n * n}, a) || !y7::tool::ReadNumbers({argv + 2 + n * n, n * n}, b))
      return 1;
    // The result overwrites a, so every function in the tables must accept an output that is also
    // its first input.
    st = op2->fn(n, a, b, a);
  } else {
    if (!y7::tool::ReadNumbers({argv + 2, n * n}, a)) return 1;
    st = one->fn(n, a, a);
  }
  // A failed operation, such as inverting a singular matrix, ends here before anything is printed.
  if (st) return ExceptionPush(static_cast<uint32_t>(st)), 1;
  for (uint64_t i = 0; i < n * n; ++i) y7::tool::PrintNumber(a[i]);
  std::putchar('\n');
  return y7::tool::FinishStdout() ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (y7::tool::StartCalculator(argc, argv, kProgram, kVersion, MatModule)) return 1;
  return Run(argc, argv);
}
