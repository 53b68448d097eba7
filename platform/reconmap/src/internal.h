// Private state of the map objects and computations of liby7reconmap.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "y7/reconmap.h"

struct Tomomap {
  // A projection after weighting: the padded, filtered array and the place
  // of the specimen origin in it.
  struct Weighted {
    std::vector<float> data;
    uint64_t nx = 0, ny = 0;
    double origin[2] = {0, 0};
    double A[9] = {};
  };

  TomomapParam setup{};
  std::vector<TomomapProj> proj;
  uint64_t count = 0;
  uint8_t *selected = nullptr;
  TomotransferElem *transfer = nullptr;
  std::vector<Weighted> weighted;
  bool ready = false;  // weighted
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

// The threads to use for a map: its thread word, else one per processor.
unsigned Threads(const Tomomap &map);
// Runs fn(first, end) over [0, n) split into contiguous parts, one per
// thread; each part is computed the same way whatever the split, so results
// never depend on the thread count.
void ParallelFor(uint64_t n, unsigned threads, const std::function<void(uint64_t, uint64_t)> &fn);

// Work arrays of the weighting, kept by each thread from one projection to
// the next.
struct WeightScratch {
  std::vector<float> spectrum;
  std::vector<double> h;
  std::vector<float> row;
};

// Weighting of one projection: pads, transforms, multiplies by the mode's
// weight and transforms back. Unpushed status.
uint32_t WeightProjection(const Tomomap &map, uint64_t index, const std::vector<double> &ramp_dtheta,
                          const double axis[3], Tomomap::Weighted &out, WeightScratch &scratch);
// Per-projection angular weights and the common tilt axis of the ramp mode.
void RampGeometry(const Tomomap &map, std::vector<double> &dtheta, double axis[3]);

// Adds the weighted projections to sections [k0, k1) of an nx x ny x nz map;
// out holds those sections, x fastest.
void SumSlab(const Tomomap &map, const uint64_t size[3], uint64_t k0, uint64_t k1, float *out, unsigned threads);

}  // namespace y7::reconmap
