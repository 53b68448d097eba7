// Weighting of the projections: each one padded, transformed, multiplied by
// the weight of its mode and transformed back; and what that takes of
// memory, told before it starts.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <vector>

#include "weighting.h"
#include "y7/fourier.h"

namespace y7::reconmap {
namespace {

// How projection index is weighted and kept: its padded array, its frame
// (all but the samples), and the windows where they cost less than the
// transform of the whole padded array -- a thin map that runs across the
// projections reads a strip of an array whose sides grow with its length
// -- or where that array would be too large to transform; count 0: the
// whole array.
// The frame and the reads are laid out in arrays that the caller keeps:
// the frame kept for the summing, or one laid out only to be measured, and
// the reads, in the arrays of the thread's work, which serve one
// projection after another (they hold this projection's only where it
// takes windows).
struct Layout {
  Tomomap::Weighted &frame;
  Reads &reads;
  uint64_t px = 0, py = 0, ox = 0, oy = 0;
  FrameSource source;
  Windows windows;
  Zones zones;
};

Layout Lay(const Tomomap &map, uint64_t index, const double axis[3], const FramePlan &plan, Transforms how,
           Tomomap::Weighted &frame, Reads &reads) {
  const TomomapProj &p = map.proj[index];
  Layout lay{frame, reads, 0, 0, 0, 0, {}, {}, LineZones(map, index, axis)};
  PaddedSize(map, index, axis, lay.px, lay.py);
  lay.ox = (lay.px - p.size[0]) / 2, lay.oy = (lay.py - p.size[1]) / 2;
  lay.source = LayFrame(p, Laid(map, index), plan, KeptRegion(map, index, axis), lay.px, lay.py, lay.ox, lay.oy,
                        lay.frame);
  if (how == Transforms::Whole) return lay;
  const uint64_t whole = lay.px * lay.py;
  const bool fits = whole <= static_cast<uint64_t>(INT32_MAX);
  // Windows never pay where the frame takes a good part of the array.
  if (how == Transforms::Chosen && fits && whole <= 8 * lay.source.samples) return lay;
  FrameReads(lay.frame, lay.source, lay.px, lay.py, lay.reads);
  // (Where lines serve beyond the plane, the frame reaches the plane's
  // edge, where an ordinary map's padded projection would wrap round: the
  // window reaches as far again as the kernel.)
  lay.windows = LayWindows(map, index, axis, static_cast<int64_t>(lay.ox), static_cast<int64_t>(lay.oy), lay.reads,
                           how == Transforms::Chosen && !lay.zones.lines);
  if (how == Transforms::Chosen && fits && lay.windows.cost >= whole) {
    lay.windows = Windows{};
  }
  return lay;
}

// What one thread's work arrays take to weight projection index.
struct WorkBytes {
  bool transfer;
  uint64_t table;
  WorkBytes(const Tomomap &map, uint64_t index, const double axis[3])
      : transfer(static_cast<uint32_t>(map.setup.words[TomomapWordMode]) == TomomapModeTransfer),
        table(transfer ? 0 : RampTable::Bytes(KernelReach(map, index, axis))) {}
  // A padded grid of gx x gy, its transform, a row of weights and the
  // transfer function's sums and sine tables; and what the transform takes
  // of its own.
  uint64_t Grid(uint64_t gx, uint64_t gy) const {
    uint64_t work = UINT64_MAX;
    const uint64_t shape[2] = {gx, gy};
    FourierRealNeeds(gy > 1 ? 2 : 1, shape, 1, &work, nullptr);
    return Add((gx * gy + (gx + 2) * gy) * sizeof(float) + (gx / 2 + 1) * sizeof(float) +
                   (transfer ? ((gx / 2 + 1) * gy + 2 * (gx / 2 + 1 + gy)) * sizeof(double) : 0),
               work);
  }
  // A line of n points (a column's transfer function has a value for each
  // of its points).
  uint64_t Line(uint64_t n, bool column) const {
    return Add(Grid(n, 1), transfer && column ? n * sizeof(double) : 0);
  }
  // The whole padded array px x py.
  uint64_t Whole(uint64_t px, uint64_t py) const { return Add(Grid(px, py), py * sizeof(int64_t) + table); }
  // Windows whose work takes `most` one after the other, in the same work
  // arrays, and what the frame reads of them: `read` samples in `rows`
  // rows, each with its offset and its range of columns.
  uint64_t Windows(uint64_t most, uint64_t read, uint64_t rows) const {
    return Add(most, read * sizeof(float) + rows * 3 * sizeof(int64_t) + table);
  }
};

}  // namespace

uint64_t PlansKept(std::span<const std::array<uint64_t, 2>> shapes) {
  uint64_t kept = 0;
  for (const auto &s : shapes) {
    uint64_t plans = UINT64_MAX;
    FourierRealNeeds(s[1] ? 2 : 1, s.data(), 1, nullptr, &plans);
    kept = Add(kept, plans);
  }
  return kept;
}

WeightBytes WeightNeeds(const Tomomap &map, uint64_t index, const double axis[3], const FramePlan &plan,
                        WeightScratch &scratch) {
  const Layout lay = Lay(map, index, axis, plan, Transforms::Chosen, scratch.measured, scratch.reads);
  const WorkBytes work(map, index, axis);
  WeightBytes b;
  b.kept = lay.source.samples * sizeof(float) +
           lay.frame.start.size() * (sizeof(uint64_t) + 2 * sizeof(int64_t));
  // The lines beyond the plane, made after it in the same work arrays.
  uint64_t lines = 0;
  for (int z = 0; z < 4; ++z)
    if (const uint64_t n = SummedLine(map, index, axis, lay.zones, z)) {
      b.kept = Add(b.kept, LineBytes(lay.zones, z));
      lines = std::max(lines, work.Line(n, z < Windows::Bottom));
      b.shapes[5 + z] = {n, 0};
    }
  if (lay.windows.count == 0) {
    b.scratch = std::max(work.Whole(lay.px, lay.py), lines);
    b.shapes[0] = {lay.px, lay.py};
    return b;
  }
  uint64_t read = 0;
  for (uint64_t r = 0; r < lay.reads.lo.size(); ++r)
    read += static_cast<uint64_t>(std::max<int64_t>(lay.reads.hi[r] - lay.reads.lo[r], 0));
  const Windows &w = lay.windows;
  uint64_t most = 0;
  if (w.wx) {
    most = work.Grid(w.wx, w.wy);
    b.shapes[0] = {w.wx, w.wy};
  }
  for (int z = 0; z < 4; ++z)
    if (const uint64_t n = w.lines[z].n) {
      most = std::max(most, work.Line(n, z < Windows::Bottom));
      b.shapes[1 + z] = {n, 0};
    }
  b.scratch = work.Windows(std::max(most, lines), read, lay.reads.lo.size());
  return b;
}

WeightBytes WeightBound(const Tomomap &map, uint64_t index, const double axis[3], const FramePlan &plan) {
  const TomomapProj &p = map.proj[index];
  const WorkBytes work(map, index, axis);
  uint64_t px = 0, py = 0;
  PaddedSize(map, index, axis, px, py);
  // The windows at most: the plane's, around the projection and as far as
  // the kernel reaches beyond it, twice; lines as long as the padded array;
  // the frame reading the kept area with the reach of the interpolation
  // around it.
  const Region r = KeptRegion(map, index, axis);
  const auto w = static_cast<uint64_t>(r.x1 - r.x0 + 1), h = static_cast<uint64_t>(r.y1 - r.y0 + 1);
  const auto [mx, my] = WindowReach(map, index, axis);
  const uint64_t wx = WindowLength(std::min(px, p.size[0] + 2 * static_cast<uint64_t>(mx)) + 2 * static_cast<uint64_t>(mx));
  const uint64_t wy = WindowLength(std::min(py, p.size[1] + 2 * static_cast<uint64_t>(my)) + 2 * static_cast<uint64_t>(my));
  const uint64_t column = LineLength(py + 2 * static_cast<uint64_t>(my));
  const uint64_t row = LineLength(px + 2 * static_cast<uint64_t>(mx));
  // Or, in the plane's place, an ordinary map's padded projection as far
  // as the plane reaches.
  const auto [ix, iy] = PlaneImage(map, index, axis, mx, my);
  WeightBytes b;
  b.scratch = work.Windows(
      std::max({work.Grid(wx, wy), work.Grid(ix, iy), work.Line(column, true), work.Line(row, false)}),
      r.Area() + 8 * (w + h), std::min(py, h + 8));
  b.kept = Add(std::max(PlansKept({{wx, wy}}), PlansKept({{ix, iy}})), PlansKept({{column, 0}, {row, 0}}));
  // The lines beyond the plane: their work and plans.
  const Zones zones = LineZones(map, index, axis);
  uint64_t lines = 0, lined = 0;
  for (int z = 0; z < 4; ++z)
    if (const uint64_t n = SummedLine(map, index, axis, zones, z)) {
      lines = std::max(lines, work.Line(n, z < Windows::Bottom));
      lined = Add(lined, PlansKept({{n, 0}}));
    }
  b.scratch = std::max(b.scratch, lines);
  b.kept = Add(b.kept, lined);
  // The whole array is taken where the frame holds an eighth of it (a
  // frame's samples at least its area, at its step along map x), else
  // where the windows would cost more; where it is too large, windows.
  if (px * py > static_cast<uint64_t>(INT32_MAX)) return b;
  const uint64_t whole = std::max(work.Whole(px, py), lines), plans = Add(PlansKept({{px, py}}), lined);
  if (px * py <= 8 * (FrameBytes(map, index, axis, plan) / sizeof(float))) return {whole, plans, {}};
  return {std::max(whole, b.scratch), std::max(plans, b.kept), {}};
}

uint64_t FrameBytes(const Tomomap &map, uint64_t index, const double axis[3], const FramePlan &plan) {
  const Region r = KeptRegion(map, index, axis);
  const TomotransferElem laid = Laid(map, index);
  const double *A = laid.A;
  const auto width = static_cast<double>(r.x1 - r.x0 + 1), height = static_cast<double>(r.y1 - r.y0 + 1);
  // A frame on the projection's grid holds the box; an aligned one the
  // area at a sample per step of map x, in rows across that step.
  double samples = width * height, rows = height;
  if (plan.aligned && !(A[0] == 1.0 && A[1] == 0.0)) {
    const double ax = A[0] * plan.sub, ay = A[1] * plan.sub, step = std::hypot(ax, ay);
    samples = static_cast<double>(r.Area()) / step;
    rows = (std::abs(ay) * width + std::abs(ax) * height) / step + 2;
  }
  // Each row keeps its offset and its range; and the lines beyond the plane.
  const Zones zones = LineZones(map, index, axis);
  double lines = 0;
  for (int z = 0; z < 4; ++z) lines += static_cast<double>(LineBytes(zones, z));
  const double bytes = samples * sizeof(float) + rows * (sizeof(uint64_t) + 2 * sizeof(int64_t)) + lines;
  return bytes >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

uint32_t WeightProjection(const Tomomap &map, uint64_t index, const std::vector<double> &dtheta,
                          const double axis[3], const FramePlan &plan, Tomomap::Weighted &out,
                          WeightScratch &scratch, Transforms how) {
  const TomomapProj &p = map.proj[index];
  out = Tomomap::Weighted{};
  Layout lay = Lay(map, index, axis, plan, how, out, scratch.reads);
  const auto ox = static_cast<int64_t>(lay.ox), oy = static_cast<int64_t>(lay.oy);
  std::vector<float> &padded = scratch.padded, &spectrum = scratch.spectrum;
  const RampTable table = static_cast<uint32_t>(map.setup.words[TomomapWordMode]) == TomomapModeTransfer
                              ? RampTable()
                              : RampTable(KernelReach(map, index, axis), scratch);
  if (lay.windows.count == 0) {
    const uint64_t px = lay.px, py = lay.py;
    if (px * py > static_cast<uint64_t>(INT32_MAX)) return E_CORE_OVERFLOW;
    Grow(padded, px * py);
    Pad(p, ox, oy, 0, 0, px, py, padded.data());
    Grow(spectrum, 2 * (px / 2 + 1) * py);
    const uint64_t size[2] = {px, py};
    if (uint32_t st = FourierReal(2, size, padded.data(), spectrum.data(), 1, FourierNorm)) return st;
    Multiply(Weigher(map, index, dtheta, axis, plan, table, px, py, scratch.h), py, spectrum, scratch.row);
    if (uint32_t st = FourierInvReal(2, size, spectrum.data(), padded.data(), 1, 0)) return st;
    scratch.off.resize(py);
    for (uint64_t y = 0; y < py; ++y) scratch.off[y] = static_cast<int64_t>(y * px);
    FillFrame(lay.source, Plane{padded.data(), scratch.off.data(), 0}, lay.frame);
  } else {
    // Only what the frame reads is kept of each window.
    const Windows &w = lay.windows;
    const Reads &reads = lay.reads;
    scratch.off.resize(reads.lo.size());
    uint64_t total = 0;
    for (uint64_t r = 0; r < reads.lo.size(); ++r) {
      scratch.off[r] = static_cast<int64_t>(total) - reads.lo[r];
      total += static_cast<uint64_t>(std::max<int64_t>(reads.hi[r] - reads.lo[r], 0));
    }
    std::vector<float> &kept = scratch.kept;
    Grow(kept, total);
    // Copies what the frame reads in a zone from the window that serves it:
    // from(y, x) is the weighted value at (x, y), x in [a, b).
    auto keep = [&](Windows::Zone zone, auto from) {
      for (uint64_t r = 0; r < reads.lo.size(); ++r) {
        const int64_t y = reads.y0 + static_cast<int64_t>(r);
        w.Split(y, reads.lo[r], reads.hi[r], [&](Windows::Zone z, int64_t a, int64_t b) {
          if (z == zone) from(y, a, b, kept.data() + (scratch.off[r] + a));
        });
      }
    };
    if (w.wx) {
      const uint64_t size[2] = {w.wx, w.wy};
      Grow(padded, w.wx * w.wy);
      Pad(p, ox, oy, w.x0, w.y0, w.wx, w.wy, padded.data());
      Grow(spectrum, 2 * (w.wx / 2 + 1) * w.wy);
      if (uint32_t st = FourierReal(2, size, padded.data(), spectrum.data(), 1, FourierNorm)) return st;
      Multiply(Weigher(map, index, dtheta, axis, plan, table, w.wx, w.wy, scratch.h), w.wy, spectrum, scratch.row);
      if (uint32_t st = FourierInvReal(2, size, spectrum.data(), padded.data(), 1, 0)) return st;
      keep(Windows::Plane, [&](int64_t y, int64_t a, int64_t b, float *to) {
        const float *at = padded.data() + (y - w.y0) * static_cast<int64_t>(w.wx) + (a - w.x0);
        std::copy(at, at + (b - a), to);
      });
    }
    for (int z = 0; z < 4; ++z) {
      const Windows::Line &line = w.lines[z];
      if (line.n == 0) continue;
      // A column of the continued edge beside the projection (a function of
      // y), or a row above or below it (of x).
      const bool column = z < Windows::Bottom;
      if (uint32_t st = WeighEdgeLine(map, index, dtheta, axis, plan, table, z, line.a - (column ? oy : ox), line.n,
                                      scratch))
        return st;
      keep(static_cast<Windows::Zone>(z), [&](int64_t y, int64_t a, int64_t b, float *to) {
        if (column)
          std::fill(to, to + (b - a), padded[static_cast<uint64_t>(y - line.a)]);
        else
          std::copy(padded.data() + (a - line.a), padded.data() + (b - line.a), to);
      });
    }
    FillFrame(lay.source, Plane{kept.data(), scratch.off.data(), reads.y0}, lay.frame);
  }
  out.windows = lay.windows.count;
  out.image = lay.windows.image;
  if (const Zones &z = lay.zones; z.lines) {
    out.lines = true;
    std::copy(z.bound, z.bound + 4, out.zone);
    std::copy(p.origin, p.origin + 2, out.at);
    for (int side = 0; side < 4; ++side)
      if (z.b[side] >= z.a[side])
        if (uint32_t st = WeighLine(map, index, dtheta, axis, table, side, z.a[side], z.b[side], scratch,
                                    out.line[side]))
          return st;
  }
  return 0;
}

uint32_t WeighEdgeLine(const Tomomap &map, uint64_t index, const std::vector<double> &dtheta, const double axis[3],
                       const FramePlan &plan, const RampTable &table, int z, int64_t first, uint64_t n,
                       WeightScratch &scratch) {
  const TomomapProj &p = map.proj[index];
  const bool column = z < Windows::Bottom;
  const auto nx = static_cast<int64_t>(p.size[0]), ny = static_cast<int64_t>(p.size[1]);
  const uint64_t hn = n / 2 + 1;
  std::vector<float> &padded = scratch.padded, &spectrum = scratch.spectrum;
  Grow(padded, n);
  for (uint64_t k = 0; k < n; ++k) {
    const int64_t at = first + static_cast<int64_t>(k);
    const int64_t x = column ? (z == Windows::Left ? 0 : nx - 1) : std::clamp<int64_t>(at, 0, nx - 1);
    const int64_t y = column ? std::clamp<int64_t>(at, 0, ny - 1) : (z == Windows::Bottom ? 0 : ny - 1);
    padded[k] = p.data[y * nx + x];
  }
  Grow(spectrum, 2 * hn);
  if (uint32_t st = FourierReal(1, &n, padded.data(), spectrum.data(), 1, FourierNorm)) return st;
  // The weight on the line of zero frequency along the other axis: the
  // same for the lines on either side of the projection, whose lengths
  // are mostly the same, and made once for both.
  std::vector<float> &weight = scratch.weight;
  const LineWeightKey key{&map, index, n, column, plan.aligned, plan.sub};
  if (!(scratch.line_weight == key)) {
    scratch.line_weight = LineWeightKey{};
    const Weigher weigher(map, index, dtheta, axis, plan, table, column ? 1 : n, column ? n : 1, scratch.h, hn);
    Grow(weight, hn);
    if (column)
      for (uint64_t k = 0; k < hn; ++k) weigher.Row(k, weight.data() + k);
    else
      weigher.Row(0, weight.data());
    scratch.line_weight = key;
  }
  for (uint64_t k = 0; k < hn; ++k) {
    spectrum[2 * k] *= weight[k];
    spectrum[2 * k + 1] *= weight[k];
  }
  return FourierInvReal(1, &n, spectrum.data(), padded.data(), 1, 0);
}

}  // namespace y7::reconmap
