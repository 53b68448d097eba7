// Real-to-half-complex transforms on FFTW (single precision), with a process
// wide cache of plans.
#include "y7/fourier.h"

#include <fftw3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <tuple>
#include <vector>

#include "y7/moduletable.h"
#include "y7/types.h"

struct FourierPlan {
  std::vector<uint64_t> size;  // x first
  uint64_t count = 0;
  uint64_t rlen = 0;           // real elements of one transform
  uint64_t clen = 0;           // complex elements of one transform
};

namespace y7::fourier {
namespace {

enum class Direction { kForward, kInverse };

// Everything an FFTW plan depends on besides the data: the new-array execute
// calls demand the placement and alignment the plan was made with.
struct PlanKey {
  std::vector<uint64_t> size;
  uint64_t count;
  Direction dir;
  bool inplace;
  int align_src;
  int align_dst;
  auto Tie() const { return std::tie(size, count, dir, inplace, align_src, align_dst); }
  bool operator<(const PlanKey &o) const { return Tie() < o.Tie(); }
};

// FFTW's planner is not thread-safe; its execute calls are. Plans are made
// under the lock and executed outside it.
class PlanCache {
 public:
  ~PlanCache() {
    for (auto &entry : plans_) fftwf_destroy_plan(entry.second);
  }

  fftwf_plan Get(const FourierPlan &p, Direction dir, void *src, void *dst) {
    PlanKey key{p.size, p.count, dir, src == dst, fftwf_alignment_of(static_cast<float *>(src)),
                fftwf_alignment_of(static_cast<float *>(dst))};
    std::lock_guard lock(mutex_);
    if (auto it = plans_.find(key); it != plans_.end()) return it->second;
    // FFTW takes the slowest axis first.
    std::vector<int> n(p.size.rbegin(), p.size.rend());
    const int rank = static_cast<int>(n.size());
    const int howmany = static_cast<int>(p.count);
    const int rdist = static_cast<int>(p.rlen);
    const int cdist = static_cast<int>(p.clen);
    // FFTW_ESTIMATE neither measures nor touches the arrays, so the
    // caller's arrays serve for planning.
    fftwf_plan plan =
        dir == Direction::kForward
            ? fftwf_plan_many_dft_r2c(rank, n.data(), howmany, static_cast<float *>(src), nullptr, 1, rdist,
                                      static_cast<fftwf_complex *>(dst), nullptr, 1, cdist, FFTW_ESTIMATE)
            : fftwf_plan_many_dft_c2r(rank, n.data(), howmany, static_cast<fftwf_complex *>(src), nullptr, 1,
                                      cdist, static_cast<float *>(dst), nullptr, 1, rdist, FFTW_ESTIMATE);
    if (plan) plans_.emplace(std::move(key), plan);
    return plan;
  }

 private:
  std::mutex mutex_;
  std::map<PlanKey, fftwf_plan> plans_;
};

PlanCache &Cache() {
  static PlanCache cache;
  return cache;
}

struct FftwfFree {
  void operator()(void *p) const { fftwf_free(p); }
};

bool Fits(uint64_t v) { return v <= static_cast<uint64_t>(INT_MAX); }

// Fills a plan record after checking the shape; every length, the batch
// count and the element counts of one transform must fit FFTW's int.
uint32_t Shape(uint64_t dim, const uint64_t *size, uint64_t count, FourierPlan &p) {
  if (dim == 0 || !size || count == 0) return E_CORE_ARG;
  std::span<const uint64_t> sz(size, dim);
  if (std::ranges::any_of(sz, [](uint64_t n) { return n == 0; })) return E_CORE_ARG;
  if (!Fits(dim) || !Fits(count)) return E_CORE_OVERFLOW;
  uint64_t rlen = 1;
  uint64_t clen = sz[0] / 2 + 1;
  for (uint64_t i = 0; i < dim; ++i) {
    if (!Fits(sz[i]) || MulSize(rlen, sz[i], &rlen) != 0) return E_CORE_OVERFLOW;
    if (i > 0 && MulSize(clen, sz[i], &clen) != 0) return E_CORE_OVERFLOW;
  }
  // With every factor within int, the byte counts of a batch fit 64 bits.
  if (!Fits(rlen) || !Fits(clen)) return E_CORE_OVERFLOW;
  p.size.assign(sz.begin(), sz.end());
  p.count = count;
  p.rlen = rlen;
  p.clen = clen;
  return 0;
}

// Whether n has no prime factor above 19.
bool SmallFactors(uint64_t n) {
  for (uint64_t f : {2, 3, 5, 7, 11, 13, 17, 19})
    while (n % f == 0) n /= f;
  return n == 1;
}

// What FFTW takes of its own for transforms of a plan's shape: work, at most
// while one is planned and carried out, and kept, at most what the plans of
// both directions keep. Neither grows with the batch or the elements: FFTW
// takes tables and buffers of the lengths, and a megabyte or so besides
// while it plans. A length of small factors takes up to about 20 bytes per
// point while planned and carried out and 17 kept; a length with a large
// prime factor up to about 80 (the most where it is not the fastest axis)
// and 52 kept. Bounds with a margin over what was seen for real transforms
// of one axis up to millions long and of two axes of up to tens of
// thousands.
struct Needs {
  uint64_t work = 0, kept = 0;
};

Needs NeedsOf(const FourierPlan &p) {
  uint64_t lengths = 0;
  bool small = true;
  for (uint64_t n : p.size) {
    lengths += n;
    small = small && SmallFactors(n);
  }
  constexpr uint64_t kPerLength = 128;
  const uint64_t per = small ? kPerLength / 4 : kPerLength;
  return {per * lengths + (uint64_t{2} << 20), per / 2 * lengths + (uint64_t{48} << 10)};
}

bool Overlap(const void *a, uint64_t abytes, const void *b, uint64_t bbytes) {
  const auto pa = reinterpret_cast<uintptr_t>(a);
  const auto pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + bbytes && pb < pa + abytes;
}

uint32_t Execute(const FourierPlan *p, Direction dir, const void *src, void *dst, uint32_t flags) {
  if (!p || !src || !dst || (flags & ~static_cast<uint32_t>(FourierNorm)) != 0) return E_CORE_ARG;
  const uint64_t rbytes = p->rlen * p->count * sizeof(float);
  const uint64_t cbytes = p->clen * p->count * 2 * sizeof(float);
  const uint64_t sbytes = dir == Direction::kForward ? rbytes : cbytes;
  const uint64_t dbytes = dir == Direction::kForward ? cbytes : rbytes;
  // FFTW's in-place real transforms want padded rows; our layouts are packed,
  // so overlapping arrays go through a temporary destination.
  std::unique_ptr<void, FftwfFree> tmp;
  void *out = dst;
  if (Overlap(src, sbytes, dst, dbytes)) {
    tmp.reset(fftwf_malloc(dbytes));
    if (!tmp) return E_CORE_MEM;
    out = tmp.get();
  }
  // FFTW ends the process where an allocation of its own fails: under an
  // address-space limit it is asked only where what it may take is left.
  if (MemoryLeft(nullptr) < NeedsOf(*p).work) return E_CORE_MEM;
  void *in = const_cast<void *>(src);  // forward plans preserve their input
  fftwf_plan plan = Cache().Get(*p, dir, in, out);
  if (!plan) return E_CORE_MEM;
  if (dir == Direction::kForward)
    fftwf_execute_dft_r2c(plan, static_cast<float *>(in), static_cast<fftwf_complex *>(out));
  else
    fftwf_execute_dft_c2r(plan, static_cast<fftwf_complex *>(in), static_cast<float *>(out));
  if (flags & FourierNorm) {
    // 1/N rounded once to single precision, then one product per value.
    const double n = static_cast<double>(p->rlen);
    const auto scale = static_cast<float>(1.0 / n);
    std::span<float> values(static_cast<float *>(out), dbytes / sizeof(float));
    for (float &v : values) v *= scale;
  }
  if (tmp) std::memcpy(dst, tmp.get(), dbytes);
  return 0;
}

uint32_t Once(uint64_t dim, const uint64_t *size, const void *src, void *dst, uint64_t count, uint32_t flags,
              Direction dir) {
  FourierPlan p;
  if (const uint32_t status = Shape(dim, size, count, p); status != 0) return status;
  return Execute(&p, dir, src, dst, flags);
}

const ExceptionRow kRows[] = {{"E_FOURIER", "internal error (fourier)"}};
constexpr y7::ErrorTable kTable{kRows, E_FOURIER, E_FOURIER + 1};

}  // namespace
}  // namespace y7::fourier

using y7::fourier::Direction;

extern "C" {

const ModuleDescriptor FourierModule = y7::TableModule<y7::fourier::kTable>("fourier", "2.4.1400", "201511121142");

uint32_t FourierPlanReal(uint64_t dim, const uint64_t *size, uint64_t count, FourierPlan **plan) {
  if (!plan) return E_CORE_ARG;
  *plan = nullptr;
  auto p = std::unique_ptr<FourierPlan>(new (std::nothrow) FourierPlan);
  if (!p) return E_CORE_MEM;
  try {
    if (const uint32_t status = y7::fourier::Shape(dim, size, count, *p); status != 0) return status;
  } catch (const std::bad_alloc &) {
    return E_CORE_MEM;
  }
  *plan = p.release();
  return 0;
}

uint32_t FourierRealNeeds(uint64_t dim, const uint64_t *size, uint64_t count, uint64_t *work, uint64_t *kept) {
  FourierPlan p;
  try {
    if (const uint32_t status = y7::fourier::Shape(dim, size, count, p); status != 0) return status;
  } catch (const std::bad_alloc &) {
    return E_CORE_MEM;
  }
  const y7::fourier::Needs needs = y7::fourier::NeedsOf(p);
  if (work) *work = needs.work;
  if (kept) *kept = needs.kept;
  return 0;
}

uint32_t FourierPlanDestroy(FourierPlan *plan) {
  delete plan;
  return 0;
}

uint32_t FourierPlanShape(const FourierPlan *plan, uint64_t *dim, const uint64_t **size, uint64_t *count,
                          uint64_t *rcount, uint64_t *ccount) {
  if (!plan) return E_CORE_ARG;
  if (dim) *dim = plan->size.size();
  if (size) *size = plan->size.data();
  if (count) *count = plan->count;
  if (rcount) *rcount = plan->rlen * plan->count;
  if (ccount) *ccount = plan->clen * plan->count;
  return 0;
}

uint32_t FourierRealTransf(const FourierPlan *plan, const void *src, void *dst, uint32_t flags) {
  try {
    return y7::fourier::Execute(plan, Direction::kForward, src, dst, flags);
  } catch (const std::bad_alloc &) {
    return E_CORE_MEM;
  }
}

uint32_t FourierInvRealTransf(const FourierPlan *plan, const void *src, void *dst, uint32_t flags) {
  try {
    return y7::fourier::Execute(plan, Direction::kInverse, src, dst, flags);
  } catch (const std::bad_alloc &) {
    return E_CORE_MEM;
  }
}

uint32_t FourierReal(uint64_t dim, const uint64_t *size, const void *src, void *dst, uint64_t count,
                     uint32_t flags) {
  try {
    return y7::fourier::Once(dim, size, src, dst, count, flags, Direction::kForward);
  } catch (const std::bad_alloc &) {
    return E_CORE_MEM;
  }
}

uint32_t FourierInvReal(uint64_t dim, const uint64_t *size, const void *src, void *dst, uint64_t count,
                        uint32_t flags) {
  try {
    return y7::fourier::Once(dim, size, src, dst, count, flags, Direction::kInverse);
  } catch (const std::bad_alloc &) {
    return E_CORE_MEM;
  }
}

}  // extern "C"
