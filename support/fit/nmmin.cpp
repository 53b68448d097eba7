// The Nelder-Mead simplex minimiser. The simplex, its centroid and the trial
// points live in rows of a work area on the stack: a row holds a point's
// parameters followed by its values, so one copy moves a point with its
// values. Nothing is allocated and nothing outlives the call, so an objective
// may run a minimisation of its own.
#include "y7/nmmin.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "y7/message.h"

namespace {

constexpr std::size_t kRow = NMminMaxParam + NMminMaxValue;

const ExceptionRow kErrors[] = {
    {"E_NMMIN", "internal error (NMmin)"},
    {"E_NMMIN_FAIL", "Nelder Mead minimization failed"},
};

// A point without a value: the objective's DBL_MAX, or NaN.
bool NoValue(double v) { return v == DBL_MAX || std::isnan(v); }

double Setting(double v, double dflt) { return v > 0 ? v : dflt; }

class Simplex {
 public:
  Simplex(std::size_t n, std::size_t m, NMminFn fn, void *data, NMminParam &par)
      : n_(n), m_(m), fn_(fn), data_(data), par_(par) {}

  // Rows 0..n are the vertices; then the centroid and two trial points.
  double *Vertex(std::size_t j) { return rows_[j].data(); }
  double *Centroid() { return rows_[n_ + 1].data(); }
  double *Trial() { return rows_[n_ + 2].data(); }
  double *Trial2() { return rows_[n_ + 3].data(); }
  double *Spare() { return rows_[n_ + 4].data(); }
  // f[0] of a row.
  double Value(const double *row) const { return row[n_]; }

  int Evaluate(double *row) { return fn_(n_, row, m_, row + n_, data_, &par_.nfev); }
  void Copy(double *dst, const double *src) const { std::memcpy(dst, src, (n_ + m_) * sizeof(double)); }

  // One trace line: the parameters and the values after the first, then the
  // negated first value; lines inside the loop add the simplex size, and
  // there a point without a value ends its line with " not comp".
  void Trace(const char *step, const double *x, const double *f, const double *size) const {
    if (!par_.label) return;
    MessageFormatBegin("%s  it %2lu  %-5s  #f %3lu ", par_.label, static_cast<unsigned long>(par_.iter), step,
                       static_cast<unsigned long>(par_.nfev));
    for (std::size_t i = 0; i < n_; ++i) MessageFormatPrint(" %9.6f", x[i]);
    if (size && NoValue(f[0])) {
      MessageFormatEnd(" not comp\n");
      return;
    }
    for (std::size_t i = 1; i < m_; ++i) MessageFormatPrint(" %9.6f", f[i]);
    if (size) {
      MessageFormatEnd("   %9.6f;  %-9.3g\n", -f[0], *size);
    } else {
      MessageFormatEnd("   %9.6f\n", -f[0]);
    }
  }

  std::size_t n_, m_;

 private:
  NMminFn fn_;
  void *data_;
  NMminParam &par_;
  std::array<std::array<double, kRow>, NMminMaxParam + 5> rows_{};
};

int Minimise(std::size_t n, const double *x0, NMminFn fn, void *data, NMminParam &par, double *x, std::size_t m,
             double *f) {
  const double tol = Setting(par.tol, 1e-5);
  const double alpha = Setting(par.alpha, 1.0);
  const double beta = Setting(par.beta, 0.5);
  const double gamma = Setting(par.gamma, 2.0);

  Simplex s(n, m, fn, data, par);
  if (n > 0) std::memmove(x, x0, n * sizeof(double));
  double *v0 = s.Vertex(0);
  if (n > 0) std::memcpy(v0, x0, n * sizeof(double));
  if (int status = s.Evaluate(v0)) return status;
  s.Trace("init", v0, v0 + n, nullptr);

  const double f_init = s.Value(v0);
  if (NoValue(f_init)) {
    std::memcpy(f, v0 + n, m * sizeof(double));
    return E_NMMIN_FAIL;
  }
  const double thr = (tol + std::fabs(f_init)) * tol;

  // Initial simplex: vertex j moves parameter j-1 by its step. A step lost in
  // rounding grows tenfold until it changes the parameter; one that cannot
  // (the sum or the step is no longer finite) leaves the vertex at x0.
  double size = 0;
  for (std::size_t j = 1; j <= n; ++j) {
    double *vj = s.Vertex(j);
    s.Copy(vj, v0);
    double step = par.step[j - 1];
    if (!(step > 0)) continue;
    double sum = x0[j - 1] + step;
    while (sum == x0[j - 1] && std::isfinite(step) && std::isfinite(sum)) {
      step *= 10;
      sum = x0[j - 1] + step;
    }
    if (!std::isfinite(step) || !std::isfinite(sum) || sum == x0[j - 1]) continue;
    vj[j - 1] = sum;
    size += 10 * step;
  }
  double ref_size = size;

  const char *step_name = "bld";
  std::size_t lo = 0;
  bool evaluate_all = true;
  bool failed = false;
  int status = 0;

  for (;;) {
    ++par.iter;
    if (evaluate_all) {
      for (std::size_t j = 0; j <= n && status == 0; ++j) {
        if (j != lo) status = s.Evaluate(s.Vertex(j));
      }
      if (status != 0) break;
    }

    double f_lo = s.Value(s.Vertex(lo));
    double f_hi = f_lo;
    std::size_t hi = lo;
    for (std::size_t j = 0; j <= n; ++j) {
      if (j == lo) continue;
      const double fj = s.Value(s.Vertex(j));
      if (fj < f_lo) {
        lo = j;
        f_lo = fj;
      }
      if (fj > f_hi) {
        hi = j;
        f_hi = fj;
      }
    }
    s.Trace(step_name, s.Vertex(lo), s.Vertex(lo) + n, &size);
    if (failed || f_lo + thr >= f_hi) break;

    // Centroid of every vertex but the worst.
    double *c = s.Centroid();
    const double *x_hi = s.Vertex(hi);
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0;
      for (std::size_t j = 0; j <= n; ++j) sum += s.Vertex(j)[i];
      c[i] = (sum - x_hi[i]) / static_cast<double>(n);
    }

    double *xr = s.Trial();
    for (std::size_t i = 0; i < n; ++i) xr[i] = (1 + alpha) * c[i] - alpha * x_hi[i];
    if ((status = s.Evaluate(xr)) != 0) break;
    const double fr = s.Value(xr);

    if (fr < f_lo) {
      double *xe = s.Trial2();
      for (std::size_t i = 0; i < n; ++i) xe[i] = (1 - gamma) * c[i] + gamma * xr[i];
      if ((status = s.Evaluate(xe)) != 0) break;
      if (s.Value(xe) < fr) {
        s.Copy(s.Vertex(hi), xe);
        step_name = "ext";
      } else {
        s.Copy(s.Vertex(hi), xr);
        step_name = "rfl";
      }
      evaluate_all = false;
      continue;
    }

    step_name = "hi-rd";
    double *vh = s.Vertex(hi);
    if (fr < f_hi) {
      s.Copy(vh, xr);
      step_name = "lo-rd";
    }
    double *xc = s.Trial2();
    for (std::size_t i = 0; i < n; ++i) xc[i] = beta * c[i] + (1 - beta) * vh[i];
    if ((status = s.Evaluate(xc)) != 0) break;
    if (s.Value(xc) < s.Value(vh)) {
      s.Copy(vh, xc);
      evaluate_all = false;
      continue;
    }
    if (fr < f_hi) {
      evaluate_all = false;
      continue;
    }

    // Shrink towards the best vertex.
    const double *x_lo = s.Vertex(lo);
    double d = 0;
    for (std::size_t k = 0; k <= n; ++k) {
      if (k == lo) continue;
      double *xk = s.Vertex(k);
      for (std::size_t i = 0; i < n; ++i) {
        xk[i] = x_lo[i] + beta * (xk[i] - x_lo[i]);
        d += std::fabs(xk[i] - x_lo[i]);
      }
    }
    size = d;
    if (!(ref_size > 0) || d / ref_size >= 0.99999) {
      failed = true;
      step_name = "shr-f";
    } else {
      ref_size = d;
      step_name = "shr";
    }
    evaluate_all = true;
  }

  const double *best = s.Vertex(lo);
  std::memcpy(f, best + n, m * sizeof(double));
  if (n > 0) std::memcpy(x, best, n * sizeof(double));
  if (status != 0) return status;
  const int result = s.Value(best) < f_init ? 0 : static_cast<int>(E_NMMIN_FAIL);

  // One more evaluation at the best point, so that an objective that keeps
  // state of its own ends on it; its values are not kept.
  double *spare = s.Spare();
  if ((status = fn(n, x, m, spare + n, data, &par.nfev)) != 0) return status;
  s.Trace("end", x, f, nullptr);
  return result;
}

}  // namespace

extern "C" {

int NMmin(size_t n, const double *x0, NMminFn fn, void *data, NMminParam *par, double *x, size_t m,
          double *f) {
  if (!par) return E_CORE_ARG;
  par->nfev = 0;
  par->iter = 0;
  if (m == 0 || m > NMminMaxValue || n > NMminMaxParam || !fn || !x || !f) return E_CORE_ARG;
  if (n > 0 && (!x0 || !par->step)) return E_CORE_ARG;
  return Minimise(n, x0, fn, data, *par, x, m, f);
}

int NMminModuleInit(void *) { return static_cast<int>(ExceptionRegister(kErrors, E_NMMIN, E_NMMIN + 2)); }

const ModuleDescriptor NMminModule = {"NMmin", "2.4.1476", CoreNotice, "201511121141", NMminModuleInit, nullptr,
                                      nullptr};

}  // extern "C"
