// Window and alignment parameters.
#include <cstdlib>
#include <new>

#include "reciperead_frame.h"
#include "y7/reciperead.h"
#include "y7/reconalign.h"

namespace {

using y7::recon::Got;
using y7::recon::ReaderFrame;

// Reads the window and alignment subsections of a recipe into parameter structs that own heap
// records, and releases them again. Both readers clear the output, open a ReaderFrame, run the
// shared sub-readers while collecting failures in a flag, and fill the output only once everything
// has succeeded. Heap makes a shallow copy, so the pointers inside a record pass from the local
// variable to the heap copy and only one of the two may be finalised. It zeroes n elements and
// fills just the first.
template <class T>
T *Heap(const T &value, uint64_t n = 1) {
  auto *p = static_cast<T *>(std::calloc(n, sizeof(T)));
  if (p) *p = value;
  return p;
}

}  // namespace

extern "C" {

uint32_t TomowindowGetParam(const Recipe *r, const char *section, TomowindowParam *out) {
  if (!out) return ExceptionPush(E_CORE_ARG);
  *out = TomowindowParam{};
  out->area = -1.0;
  auto *rr = const_cast<Recipe *>(r);
  // The last argument makes the section required; the alignment reader passes false and accepts a
  // missing one.
  ReaderFrame f(rr, section, true);
  if (f.status() != 0) return f.status();
  bool failed = false;
  uint64_t n = 2, size[3] = {0, 0, 1};
  RecipeWindowParam win{};
  // A failure is only noted here, so the remaining parameters are still read and their errors
  // reported in the same call.
  failed |= RecipeWindow(rr, nullptr, &n, size, &win) != 0;
  const double area = win.area;
  RecipeWindowFinal(&win);
  uint64_t median = 0, filter = 0;
  f.Unsigned("median", median);
  f.Unsigned("filter", filter);
  // The subsection readers enter and leave sections, which replaces the
  // path text the frame's messages borrow: they come after its own reads.
  uint64_t nmask = 2;
  RecipeMaskParam mask{};
  failed |= RecipeMask(rr, "mask", &nmask, &mask, 0) != 0;
  uint64_t npre = 2;
  RecipePreprocParam pre{};
  failed |= RecipePreproc(rr, "preproc", nullptr, &npre, &pre) != 0;
  uint32_t status = f.Finish();
  // The sub-readers have already pushed their own entries, so the general code is returned without
  // another push.
  if (status == 0 && failed) status = E_RECIPEREAD_ERROR;
  RecipeMaskParam *masks = nullptr;
  RecipePreprocParam *preproc = nullptr;
  if (status == 0 && (mask.flags & RecipeMaskShape)) {
    masks = Heap(mask, 2);  // the record and its terminator
    if (!masks) status = ExceptionPush(E_CORE_MEM);
  }
  if (status == 0 && pre.flags != 0) {
    preproc = Heap(pre);
    if (!preproc) status = ExceptionPush(E_CORE_MEM);
  }
  if (status != 0) {
    // Only the copied array is freed here. What its record points to is shared with the local
    // mask, which the next call finalises. A preproc copy cannot exist at this point: it is
    // allocated last, and its success leaves status at 0.
    std::free(masks);
    RecipeMaskFinal(&mask);
    RecipePreprocFinal(&pre);
    return status;
  }
  out->area = area;
  out->size[0] = size[0];
  out->size[1] = size[1];
  out->size[2] = 1;
  out->median = median;
  out->filter = filter;
  out->mask = masks;
  out->preproc = preproc;
  return 0;
}

uint32_t TomowindowParamFinal(TomowindowParam *p) {
  if (!p) return 0;
  RecipeMaskParamFinal(p->mask);
  std::free(p->mask);
  RecipePreprocFinal(p->preproc);
  std::free(p->preproc);
  *p = TomowindowParam{};
  return 0;
}

uint32_t DudarizedGetParam(const Recipe *r, const char *section, DudarizedParam *out) {
  if (!out) return ExceptionPush(E_CORE_ARG);
  *out = DudarizedParam{};
  auto *rr = const_cast<Recipe *>(r);
  ReaderFrame f(rr, section, false);
  if (f.status() != 0) return f.status();
  RecipeCCFParam ccf{};
  RecipePeakParam peak{};
  uint64_t n = 2;
  bool failed = false;
  // With no section both records stay zero, so the caller gets mode 0 and an allocated, empty peak
  // record.
  if (!f.missing()) {
    failed |= RecipeCCF(rr, nullptr, &ccf) != 0;
    failed |= RecipePeak(rr, nullptr, &n, &peak) != 0;
  }
  uint32_t status = f.Finish();
  if (status == 0 && failed) status = E_RECIPEREAD_ERROR;
  RecipePeakParam *record = nullptr;
  if (status == 0) {
    record = Heap(peak);
    if (!record) status = ExceptionPush(E_CORE_MEM);
  }
  if (status != 0) {
    RecipePeakFinal(&peak);
    return status;
  }
  out->ccfmode = ccf.code;
  out->peak = record;
  return 0;
}

uint32_t DudarizedParamFinal(DudarizedParam *p) {
  if (!p) return 0;
  RecipePeakFinal(p->peak);
  std::free(p->peak);
  *p = DudarizedParam{};
  return 0;
}

}  // extern "C"
