// Corrections of a view (pending, committed to the view, committed to the
// image's record) and the view's resampling transform and display matrix.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "y7/mat.h"

namespace {

// Shared absolute tolerance: a shift or angle no larger than this counts as no change, and no
// pending flag is set for it.
constexpr double kEps = 1e-6;

// Takes the leading 2x2 block of a 3x3 array, keeping the storage order: entries 0, 1, 3, 4 become
// 0, 1, 2, 3.
void Block2(const double a[9], double out[4]) {
  out[0] = a[0];
  out[1] = a[1];
  out[2] = a[3];
  out[3] = a[4];
}

bool Tiny(double x, double y) { return std::fabs(x) <= kEps && std::fabs(y) <= kEps; }

// X := matrix, times the pending rotation when there is one.
void Current(const TomoGUIView *v, double X[4]) {
  std::memcpy(X, v->matrix, 4 * sizeof(double));
  if (v->protset) Mat2Mul(X, v->prot, X);
}

}  // namespace

using y7::seriesreg::Inv2;

extern "C" {

// Adds a displacement to the pending shift and answers 1 if it counted. The shift is stored after
// mapping through the current matrix, so a rotation made later does not invalidate it;
// TomoGUIareaMatrix maps it back with the inverse.
int TomoGUIviewShift(TomoGUIView *v, const double d[2]) {
  if (Tiny(d[0], d[1])) return 0;
  double X[4];
  Current(v, X);
  const double e[2] = {X[0] * d[0] + X[2] * d[1], X[1] * d[0] + X[3] * d[1]};
  if (Tiny(e[0], e[1])) return 0;
  if (v->pshiftset) {
    v->pshift[0] += e[0];
    v->pshift[1] += e[1];
  } else {
    v->pshift[0] = e[0];
    v->pshift[1] = e[1];
    v->pshiftset = 1;
  }
  return 1;
}

int TomoGUIviewRotate(TomoGUIView *v, double angle) {
  if (std::fabs(angle) <= kEps) return 0;
  double r[4];
  Mat2Rot(&angle, r);
  if (v->protset) {
    Mat2Mul(v->prot, r, v->prot);
  } else {
    std::memcpy(v->prot, r, sizeof r);
    v->protset = 1;
  }
  v->transformed = 0;
  return 1;
}

// Moves the pending corrections into rot and shift, starting from identity or zero when those are
// unset. The product order matches the preview's, matrix times prot. A view with nothing pending
// keeps its resampled and transformed flags.
void TomoGUIviewFold(TomoGUIView *v) {
  if (v->protset) {
    if (!v->rotset) {
      Mat2Unit(v->rot);
      v->rotset = 1;
    }
    Mat2Mul(v->rot, v->prot, v->rot);
    v->protset = v->resampled = v->transformed = 0;
  }
  if (v->pshiftset) {
    if (!v->shiftset) {
      v->shift[0] = v->shift[1] = 0;
      v->shiftset = 1;
    }
    v->shift[0] += v->pshift[0];
    v->shift[1] += v->pshift[1];
    v->pshiftset = v->resampled = v->transformed = 0;
  }
}

int TomoGUIviewCommit(TomoGUISeries *s, TomoGUIView *v) {
  if (!v->loaded || s == nullptr || s->align == nullptr || s->tomoseries == nullptr ||
      v->index >= s->tomoseries->tilt->nimages)
    return 0;
  // Folding first makes corrections that are still pending part of the commit.
  TomoGUIviewFold(v);
  TomoGUIImageAlign &a = s->align[v->index];
  int changed = 0;
  if (v->rotset) {
    Mat2Mul(a.R, v->rot, a.R);
    a.rotchanged = 1;
    s->rotmodified = 1;
    // Cleared because TomoGUIviewTransform multiplies by both a.R and rot; leaving it set would
    // apply the rotation twice.
    v->rotset = 0;
    changed = 1;
  }
  if (v->shiftset) {
    a.s[0] += v->shift[0];
    a.s[1] += v->shift[1];
    a.shiftchanged = 1;
    s->shiftmodified = 1;
    v->shiftset = 0;
    changed = 1;
  }
  return changed;
}

// Computes matrix, display and origin from the image's record plus the folded corrections.
// Corrections still pending are not included and are discarded at the end, so fold them
// beforehand. Each error return comes before the first write to the view, which then keeps its old
// values.
uint32_t TomoGUIviewTransform(TomoGUIState *st, TomoGUIView *v, TomoGUIView *w) {
  TomoGUISeries *s = st->series;
  if (s == nullptr || !s->loaded) return ExceptionPush(0x116);
  const uint64_t n = s->tomoseries->tilt->nimages;
  if (v->index >= n) return ExceptionPush(0x116);
  const bool rotate = st->alignmode == TomoGUIAlignRotate;
  // The anchor view uses its own P: the image view in rotate mode, the reference view otherwise.
  // The other view is expressed through its partner.
  const bool anchor = rotate ? v == v->img : v == v->ref;
  // Rotate mode ignores the stretch setting.
  const bool stretching = !rotate && st->stretch;
  const TomoGUIImageAlign &a = s->align[v->index];
  const TomogeomImage &b = s->tomoseries->geom[v->index];

  double X[4], M2a[4];
  Block2(a.M, M2a);
  if (stretching) {
    std::memcpy(X, M2a, sizeof X);
  } else if (anchor || (st->flags & TomoGUIOwnFrame)) {
    Block2(a.P, X);
  } else {
    if (w == nullptr || !w->loaded || w->index >= n) return ExceptionPush(0x116);
    const TomoGUIImageAlign &c = s->align[w->index];
    double P2c[4], M2c[4], Mi[4];
    Block2(c.P, P2c);
    Block2(c.M, M2c);
    if (uint32_t code = Inv2(M2c, Mi)) return code;
    // X = P of the partner, times its inverse M, times this image's M. If both views show the same
    // image, this reduces to that image's P.
    Mat2Mul(P2c, Mi, X);
    Mat2Mul(X, M2a, X);
  }
  Mat2Mul(X, a.R, X);
  if (v->rotset) Mat2Mul(X, v->rot, X);

  double disp[4];
  if (stretching) {
    std::memcpy(disp, a.Q, sizeof disp);
  } else {
    double Xi[4];
    if (uint32_t code = Inv2(X, Xi)) return code;
    // The display matrix is the inverse transpose of X times D, taken before zoom enters X.
    Mat2Transp(Xi, Xi);
    Mat2Mul(Xi, a.D, disp);
  }
  v->origin[0] = a.s[0] + b.shift[0];
  v->origin[1] = a.s[1] + b.shift[1];
  if (v->shiftset) {
    v->origin[0] += v->shift[0];
    v->origin[1] += v->shift[1];
  }
  // Zoom scales the two matrices oppositely: at zoom 2 an entry of 1 becomes 2 in matrix and 0.5
  // in display. Values of 1 or less change nothing here.
  if (st->zoom > 1) {
    const double z = static_cast<double>(st->zoom);
    for (int k = 0; k < 4; ++k) {
      X[k] *= z;
      disp[k] /= z;
    }
  }
  std::memcpy(v->matrix, X, sizeof X);
  std::memcpy(v->display, disp, sizeof disp);
  v->protset = v->pshiftset = 0;
  return 0;
}

void TomoGUIviewCoord(TomoGUIState *st, const double p[2]) {
  // Stays empty when no usable image is shown or the matrix is singular, which blanks the pointer
  // report.
  char text[128] = "";
  TomoGUIView *v = st->img;
  TomoGUISeries *s = st->series;
  if (v != nullptr && s != nullptr && s->loaded && v->loaded && v->textured && v->visible &&
      v->index < s->tomoseries->tilt->nimages) {
    const unsigned number = s->tomoseries->tilt->images[v->index].number;
    const double *m = v->matrix;
    if (st->viewmode == TomoGUIViewTransform) {
      // Dividing by the window size gives cycles per pixel: 128 in a 512 window is 0.25.
      const double u = p[0] / static_cast<double>(v->windesc->size[0]);
      const double w = p[1] / static_cast<double>(v->windesc->size[1]);
      const double fx = m[0] * u + m[2] * w, fy = m[1] * u + m[3] * w;
      std::snprintf(text, sizeof text, "image %u spatial frequency x=%.4lf y=%.4lf r=%.4lf", number, fx, fy,
                    std::hypot(fx, fy));
    } else {
      double X[4], Xi[4];
      Current(v, X);
      if (Mat2Inv(X, Xi, nullptr) == 0) {
        // q = transpose(inverse(X)) p
        const double qx = Xi[0] * p[0] + Xi[2] * p[1], qy = Xi[1] * p[0] + Xi[3] * p[1];
        // A correlation position is a displacement, so the origin is left out.
        if (st->viewmode == TomoGUIViewCorrelation)
          std::snprintf(text, sizeof text, "image %u x=%.1lf y=%.1lf r=%.1lf", number, qx, qy, std::hypot(qx, qy));
        else
          std::snprintf(text, sizeof text, "image %u x=%.1lf y=%.1lf", number, qx + v->origin[0],
                        qy + v->origin[1]);
      }
    }
  }
  TomoGUIstatusPointer(st, text);
}

uint32_t TomoGUIareaMatrix(const TomoGUIState *st, const TomoGUIView *v, double M[16]) {
  // Indices 0, 5, 10 and 15 are the diagonal. Setting the identity first gives the early returns a
  // valid result.
  for (int k = 0; k < 16; ++k) M[k] = k % 5 == 0 ? 1.0 : 0.0;
  if (st->viewmode != TomoGUIViewOverlay && st->viewmode != TomoGUIViewImage) return 0;
  if (!v->protset && !v->pshiftset) return 0;
  double X[4], K[4];
  Current(v, X);
  if (int code = Mat2Inv(X, K, nullptr)) return static_cast<uint32_t>(code);
  if (v->protset) {
    double P[4];
    // Matrix times the inverse of the rotated matrix yields the change relative to the texture as
    // already drawn.
    Mat2Mul(v->matrix, K, P);
    M[0] = P[0];
    M[1] = P[1];
    M[4] = P[2];
    M[5] = P[3];
  }
  if (v->pshiftset && st->series != nullptr && st->series->tomoseries != nullptr) {
    const double sampling = st->series->tomoseries->sampling;
    // v = transpose(K) pshift, in window pixels across the quad's 2 units
    const double x = K[0] * v->pshift[0] + K[2] * v->pshift[1], y = K[1] * v->pshift[0] + K[3] * v->pshift[1];
    // With sampling 1 and a 512 window, x = 64 moves the quad by -0.25.
    M[12] = -2 * x / (sampling * static_cast<double>(v->windesc->size[0]));
    M[13] = -2 * y / (sampling * static_cast<double>(v->windesc->size[1]));
  }
  return 0;
}

}  // extern "C"
