// Forward real transforms of a 2048 x 2048 image and a 256^3 volume through
// liby7fourier (plan cache, new-array execute) against a bare fftwf_execute
// of an FFTW_ESTIMATE plan made for the same arrays.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstdint>
#include <vector>

#include "y7/fourier.h"

namespace {

// Owns one real input and one complex output for an out-of-place transform. Both come from FFTW's
// allocator and so must go back through fftwf_free. The size list must not be empty, because its
// first entry is read as the fastest axis.
struct Buffers {
  explicit Buffers(const std::vector<uint64_t> &size) {
    uint64_t n = 1;
    for (uint64_t v : size) n *= v;
    real = fftwf_alloc_real(n);
    // A real transform keeps only size[0] / 2 + 1 complex values along the fastest axis: 2048 x
    // 2048 needs 2048 * 1025 = 2099200 elements.
    cmplx = fftwf_alloc_complex(n / size[0] * (size[0] / 2 + 1));
    for (uint64_t i = 0; i < n; ++i) real[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
  }
  ~Buffers() {
    fftwf_free(real);
    fftwf_free(cmplx);
  }
  float *real;
  fftwf_complex *cmplx;
};

std::vector<uint64_t> Size(const benchmark::State &state) {
  return state.range(1) == 0 ? std::vector<uint64_t>{static_cast<uint64_t>(state.range(0)),
                                                      static_cast<uint64_t>(state.range(0))}
                             : std::vector<uint64_t>(3, static_cast<uint64_t>(state.range(0)));
}

void BareExecute(benchmark::State &state) {
  const auto size = Size(state);
  Buffers b(size);
  // FFTW expects the slowest axis first and halves the last one, so the list is reversed to make
  // size[0] the halved axis, as Buffers assumes.
  std::vector<int> n(size.rbegin(), size.rend());
  // FFTW_ESTIMATE leaves the arrays untouched while planning, so the input filled by Buffers is
  // still there for the first execution.
  fftwf_plan plan = fftwf_plan_dft_r2c(static_cast<int>(n.size()), n.data(), b.real, b.cmplx, FFTW_ESTIMATE);
  for (auto _ : state) fftwf_execute(plan);
  fftwf_destroy_plan(plan);
}

void Library(benchmark::State &state) {
  const auto size = Size(state);
  Buffers b(size);
  FourierPlan *plan = nullptr;
  if (FourierPlanReal(size.size(), size.data(), 1, &plan) != 0) {
    state.SkipWithError("no plan");
    return;
  }
  for (auto _ : state) FourierRealTransf(plan, b.real, b.cmplx, 0);
  FourierPlanDestroy(plan);
}

// {edge, 0 = square image / 1 = cube}
BENCHMARK(BareExecute)->Args({2048, 0})->Args({256, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Library)->Args({2048, 0})->Args({256, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
