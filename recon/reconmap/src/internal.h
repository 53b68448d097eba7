// Private state of the map objects and computations of liby7reconmap.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

#include "y7/reconmap.h"

struct Tomomap {
  // A projection after weighting, kept only over the area the map reads
  // and the interpolation margin, in a frame of rows: frame point (u, w)
  // stands for the projection position of + u du + w dw (a resampled frame
  // starts at the projection's origin and holds cubic spline samples). Row r (frame row w0 + r)
  // holds the samples u in [lo[r], hi[r]) from data[start[r]] on. In an
  // aligned frame du is the step of sub voxels along map x, so a row of
  // voxels walks along one frame row at a constant fraction (sub 1), or at
  // fractions that repeat every eight voxels (sub 2, 4 or 8, where map x
  // is short in the projection); otherwise the frame is the projection's
  // own pixel grid (all rows alike) and a row of voxels may cross frame
  // rows. An aligned frame's data runs on for kFramePad samples, so that
  // sixteen samples can be loaded from any sample the summing reads.
  struct Weighted {
    std::vector<float> data;
    std::vector<uint64_t> start;
    std::vector<int64_t> lo, hi;
    int64_t w0 = 0;
    double of[2] = {0, 0};
    double du[2] = {1, 0}, dw[2] = {0, 1};
    double inv[4] = {1, 0, 0, 1};  // (u, w) from a position's offset to of
    bool aligned = false;
    uint32_t sub = 1;  // voxels per frame sample along u (aligned frames)
    double origin[2] = {0, 0};  // the projection's origin
    double A[9] = {};
    uint64_t windows = 0;  // windows transformed to weight it; 0: the whole padded projection
    bool image = false;    // of those, the one near the projection an ordinary map's padded projection
    // A map that reaches beyond the projection further than the weight's
    // kernel: there each weighted value is that of a continued edge,
    // weighted along one axis, the same across the other. The frame then
    // holds only the part near the projection (the plane), and beside it a
    // line of values each voxel reads on its own: zone z holds the values
    // at the coordinates t in [a, a + v.size()) along y (left, right) or x
    // (bottom, top), in projection pixels. zone[]: x <= left, x >= right,
    // and between them y <= bottom, y >= top.
    struct Line {
      int64_t a = 0;
      std::vector<float> v;
    };
    bool lines = false;
    double zone[4] = {0, 0, 0, 0};
    double at[2] = {0, 0};  // the projection's origin, as the lines read it
    Line line[4];
  };
  TomomapParam setup{};
  uint64_t size[3] = {0, 0, 0};  // of the map to be summed; 0: not given
  std::vector<TomomapProj> proj;
  uint64_t count = 0;
  uint8_t *selected = nullptr;
  TomotransferElem *transfer = nullptr;
  std::vector<Weighted> weighted;
  bool ready = false;  // weighted
  // The threads that weighted, and the address-space limits that hold the
  // work on one, on those and on one more (0: none told).
  uint64_t threads = 0;
  uint64_t limits[3] = {0, 0, 0};
  // The map's axes in the order of the summing: its rows run along the
  // map's axis order[0] (x, unless the map is narrow along x and long along
  // another axis). The frames are laid in that order: their voxel axis a
  // is the map's axis order[a], so that a row of the summing walks along a
  // frame's rows.
  uint8_t order[3] = {0, 1, 2};
};

struct Tomocomp {
  Tomomap *map = nullptr;
  uint64_t size[3] = {0, 0, 0};
  uint32_t type = TypeReal32;
  Imageio *file = nullptr;       // file output
  TomomapImage *image = nullptr; // memory output
  bool summed = false;
};

namespace y7::reconmap {

// a + b, or the most a count holds.
inline uint64_t Add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// The processors this process may run on (its affinity), at least 1.
unsigned Processors();
// The axis the summing's rows run along for the map's size (its order).
void ChooseOrder(Tomomap &map);
// The projection matrix of projection index with the map's axes in the
// summing's order (A's column a that of the map's axis order[a]), as the
// frames are laid and summed.
TomotransferElem Laid(const Tomomap &map, uint64_t index);
// The threads to use for a map: its thread word, else one per processor
// the process may run on.
unsigned Threads(const Tomomap &map);
// Whether the processor has AVX2, and AVX-512 (never off x86-64).
bool HasAvx2();
bool HasAvx512();

// The items [0, n), handed out one at a time to the threads that ask.
class NextItem {
 public:
  explicit NextItem(uint64_t n) : n_(n) {}
  // The next item not yet taken; false when none is left.
  bool operator()(uint64_t &item) {
    item = next_.fetch_add(1, std::memory_order_relaxed);
    return item < n_;
  }

 private:
  uint64_t n_;
  std::atomic<uint64_t> next_{0};
};

// Runs fn(next) on up to `threads` threads (no more than n); each takes the
// items [0, n) from next until none is left, so a thread that meets cheap
// items takes more of them. Each item must be computed the same way by any
// thread, so that results never depend on the thread count. A thread that
// the system does not start leaves its items to those that run.
void ParallelFor(uint64_t n, unsigned threads, const std::function<void(NextItem &)> &fn);

// What k threads take whose work takes `each` bytes on each beside `shared`
// bytes once: the work, and what all but the calling thread take when
// started.
uint64_t ThreadsNeed(uint64_t k, uint64_t each, uint64_t shared);
// What the plans of transforms of these shapes keep, those of both
// directions (a shape {n, 0}: a line of n points).
uint64_t PlansKept(std::span<const std::array<uint64_t, 2>> shapes);
inline uint64_t PlansKept(std::initializer_list<std::array<uint64_t, 2>> shapes) {
  return PlansKept(std::span(shapes.begin(), shapes.size()));
}
// The most threads, from 1 to wanted, whose work fits the address space
// left under the process's limit: each takes `each` bytes for its work and
// the others what a started thread takes, beside `shared` bytes that the
// work takes once. Without a limit: wanted.
unsigned FittingThreads(unsigned wanted, uint64_t each, uint64_t shared);
// The same within `left` bytes.
unsigned FittingThreads(unsigned wanted, uint64_t each, uint64_t shared, uint64_t left);

// The rows of a padded array that a frame reads, from y0 on, and in each
// the columns [lo, hi) (none where hi <= lo).
struct Reads {
  int64_t y0 = 0;
  std::vector<int64_t> lo, hi;
  void Add(int64_t y, int64_t a, int64_t b) {
    const auto r = static_cast<uint64_t>(y - y0);
    lo[r] = std::min(lo[r], a), hi[r] = std::max(hi[r], b);
  }
};

// Work arrays of the weighting, kept by each thread from one projection to
// the next.
// What the weight of a line beside a projection was made for.
struct LineWeightKey {
  const void *map = nullptr;
  uint64_t index = 0, n = 0;
  bool column = false, aligned = false;
  uint32_t sub = 0;
  bool operator==(const LineWeightKey &) const = default;
};

struct WeightScratch {
  std::vector<float> padded;
  std::vector<float> spectrum;
  std::vector<double> h;
  std::vector<float> row;
  std::vector<float> weight;  // of a line
  LineWeightKey line_weight;  // what weight holds (map null: nothing)
  std::vector<float> kept;    // what the frame reads of the windows
  std::vector<int64_t> off;   // row offsets of the weighted projection
  std::vector<double> ramp;   // the ramp's table, made for a kernel of ramp_reach
  uint64_t ramp_reach = UINT64_MAX;
  Reads reads;                // what the frame reads of the padded array
  Tomomap::Weighted measured; // a frame laid out only to tell what it takes
};

// How each projection is kept after weighting, decided for the whole map
// before the weighting starts.
struct FramePlan {
  bool aligned = false;
  uint32_t sub = 1;  // voxels per frame sample along u
};

// Samples after the end of an aligned frame's data.
constexpr uint64_t kFramePad = 16;

// Frames for every projection within a memory budget: aligned frames (fast
// summing) cost 1 / |step of sub voxels along map x| times the projection's
// area, so the projections whose step is longest get them first while the
// total stays bounded.
std::vector<FramePlan> PlanFrames(const Tomomap &map, const double axis[3]);
// Pixels of projection index that the weighting keeps for the summing: the
// area where the map's voxels project, with a margin.
uint64_t KeptArea(const Tomomap &map, uint64_t index, const double axis[3]);
// What weighting projection index (axis: the tilt axis of the ramp mode)
// and keeping it as planned takes: bytes of the work arrays of one thread,
// and of the kept frame.
struct WeightBytes {
  uint64_t scratch = 0, kept = 0;  // scratch: with what the transforms take of their own
  // The transform shapes used (x, y; y 0 for a line; x 0 for none), whose
  // plans stay held: the padded projection or the plane's window, and the
  // lines.
  std::array<std::array<uint64_t, 2>, 9> shapes{};
};
// Where a map reaches beside projection index further than the weight's
// kernel (and the frame's margin) beyond it: its frame is kept over the
// plane, the box near the projection, and the voxels beyond read lines.
struct Zones {
  bool lines = false;
  double bound[4] = {0, 0, 0, 0};  // as Tomomap::Weighted::zone
  int64_t box[4] = {0, 0, 0, 0};   // the plane with the frame's margin: x0, x1, y0, y1, inclusive
  int64_t a[4] = {0, 0, 0, 0}, b[4] = {-1, -1, -1, -1};  // each line's coordinates [a, b] (none where b < a)
};
Zones LineZones(const Tomomap &map, uint64_t index, const double axis[3]);
WeightBytes WeightNeeds(const Tomomap &map, uint64_t index, const double axis[3], const FramePlan &plan,
                        WeightScratch &scratch);
// What weighting projection index takes at most, told before its frame is
// laid out: the work arrays of one thread (scratch), and the plans of its
// transforms (kept; its frame not counted).
WeightBytes WeightBound(const Tomomap &map, uint64_t index, const double axis[3], const FramePlan &plan);
// A first estimate of the bytes of the kept frame of projection index (its
// samples and row offsets), before the frame is laid out.
uint64_t FrameBytes(const Tomomap &map, uint64_t index, const double axis[3], const FramePlan &plan);

// How the weighting transforms a projection: the whole of it padded as far
// as the map's voxels project, in one transform; or in windows, only where
// the map reads it: one window of the plane around the reads near the
// projection, and where the reads' neighbourhoods hold only its continued
// edges (the same column or row of values throughout), the transforms of
// those columns and rows. Chosen by what costs less, the window near the
// projection as well (where it would cost more, an ordinary map's padded
// projection serves instead); the tests ask for the whole transform or for
// the windows as laid.
enum class Transforms { Chosen, Whole, Windows };

// Weighting of one projection: pads, transforms, multiplies by the mode's
// weight and transforms back. Unpushed status.
uint32_t WeightProjection(const Tomomap &map, uint64_t index, const std::vector<double> &ramp_dtheta,
                          const double axis[3], const FramePlan &plan, Tomomap::Weighted &out,
                          WeightScratch &scratch, Transforms how = Transforms::Chosen);
// Per-projection angular weights of the ramp mode and the common tilt axis.
void RampGeometry(const Tomomap &map, std::vector<double> &dtheta, double axis[3]);

// The vector units the summing may use: the widest the processor has, at
// most AVX2 with fused multiply-add, or the plain loops. Each choice falls
// back to a narrower one the processor has.
enum class SumUnits { Widest, Avx2, Plain };

// Of a row of n voxels from v along the frame's voxel axis x through a
// frame with lines: adds what the lines give to the voxels beside the
// plane, and tells the voxels [lo, hi) that lie in the plane, which its
// frame holds.
void SumBeside(const Tomomap::Weighted &w, const double v[3], int64_t n, float *out, int64_t &lo, int64_t &hi);
// Position (u0, v0) in the frame of the voxel v.
[[gnu::always_inline]] inline void FramePosition(const Tomomap::Weighted &w, const double v[3], double &u0,
                                                 double &v0) {
  const double *A = w.A;
  const double px = A[0] * v[0] + A[3] * v[1] + A[6] * v[2] + w.origin[0] - w.of[0];
  const double py = A[1] * v[0] + A[4] * v[1] + A[7] * v[2] + w.origin[1] - w.of[1];
  u0 = w.inv[0] * px + w.inv[1] * py, v0 = w.inv[2] * px + w.inv[3] * py;
}
// The sum of the weighted projections over sections [k0, k1) of an
// nx x ny x nz map; out receives those sections, x fastest.
void SumSlab(const Tomomap &map, const uint64_t size[3], uint64_t k0, uint64_t k1, float *out, unsigned threads,
             SumUnits units = SumUnits::Widest);

}  // namespace y7::reconmap
