// The back-projection map of a tilt series: parameter reading, choice and
// extraction of the projections, their matrices, and the order in which the
// map library weights, sums and writes.
#include "y7/backproject.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "y7/recipemsg.h"
#include "y7/reciperead.h"

namespace {

const ExceptionRow kRows[] = {{"E_TOMOSERIESMAP", "internal error (tomoseriesmap)"}};

// The code of a failure that handed back NULL; when nothing is pending the
// failure still counts (pushed as our own).
uint32_t Pending() {
  const uint32_t code = ExceptionGet(1);
  return code != 0 ? code : ExceptionPush(E_TOMOSERIESMAP);
}

// An image whose projection the memory left cannot hold, under an
// address-space limit: said with the image and the limit.
void NameMemoryLimit(uint64_t number) {
  uint64_t limit = 0;
  // The limit comes back through the argument, with UINT64_MAX standing for no limit. The text is
  // added only when the pending failure is E_CORE_MEM, so other extraction failures keep their
  // message unchanged.
  const uint64_t left = MemoryLeft(&limit);
  if (ExceptionGet(1) != E_CORE_MEM || limit == UINT64_MAX) return;
  const std::string text = ", the projection of image " + std::to_string(number) + ", beyond the " +
                           std::to_string(left) + " bytes left of the address-space limit of " +
                           std::to_string(limit) + " bytes";
  ExceptionAppend(text.c_str());
}

// Zero already has a meaning in the remaining fields: a sampling of 0 takes the series' own, and
// null lists restrict nothing. A size of 0 is not usable and must be replaced by the reader.
TomoseriesmapParam Initial() {
  TomoseriesmapParam p{};
  p.area = 0.95;
  return p;
}

}  // namespace

extern "C" {

// The two bounds differ by one, which is also the number of rows in kRows, so a new code changes
// the enum and the table together.
int TomoseriesmapModuleInit(void *) {
  return static_cast<int>(ExceptionRegister(kRows, E_TOMOSERIESMAP, E_TOMOSERIESMAP_MAXCODE));
}

const ModuleDescriptor TomoseriesmapModule = {"tomoseriesmap", "2.4.648", CoreNotice, "201511121143",
                                              TomoseriesmapModuleInit, nullptr, nullptr};

uint32_t TomoseriesmapGetParam(Recipe *r, const char *section, const TomoseriesmapDefaults *d,
                               TomoseriesmapParam *out) {
  if (!out) return ExceptionPush(E_CORE_ARG);
  *out = Initial();
  // By now the record holds the initial values, so a caller sees defaults rather than stale fields
  // after this and the later failures.
  if (!r) return ExceptionPush(E_CORE_ARG);
  char *path = nullptr;
  if (section) {
    // If the section cannot be entered there is nothing to pop, hence the direct return.
    if (uint32_t st = RecipeReadPush(r, section, &path, true); st != 0) return st;
  }
  TomoseriesmapParam v = Initial();
  // Bad values are collected instead of ending the read at the first one, so a single call can
  // report several parameters. The values gather in v, and the caller's record is written only on
  // success.
  bool failed = false;
  // A value of the wrong type or shape is told what was wanted, a value out
  // of its range what the range is; both with the parameter's line.
  auto report = [&](const char *name, uint32_t code, const char *wanted, const char *range = nullptr) {
    RecipeReadErrorAt(r, path, name, code, range, wanted);
    failed = true;
  };

  constexpr char kSizes[] = "a size is above 0 in x, y and z";
  if (int st = RecipeReadArraySize(r, "size", v.size, 3, nullptr); st != 0) {
    report("size", static_cast<uint32_t>(st), "three whole numbers, {x, y, z}",
           st == static_cast<int>(E_RECIPE_NEG) ? kSizes : nullptr);
  } else if (v.size[0] == 0 || v.size[1] == 0 || v.size[2] == 0) {
    // An array of the right shape can still hold a zero, as in {8, 0, 8}, which the array reader
    // accepts.
    report("size", E_RECIPEREAD_VAL, nullptr, kSizes);
  }

  bool binning = false;
  if (int st = RecipeReadScalarBool(r, "binning", &binning); st == 0) {
    if (binning) v.flags |= TomoseriesmapBinning;
  } else if (st == static_cast<int>(E_RECIPE_UNDEF)) {
    // The caller's default counts only when the parameter is absent, so an explicit "binning:
    // false" overrides it. Just the binning bit is taken; other bits in the caller's word are
    // dropped.
    if (d) v.flags |= d->flags & TomoseriesmapBinning;
  } else {
    report("binning", static_cast<uint32_t>(st), "true or false");
  }

  double x = 0;
  if (int st = RecipeReadScalarCoord(r, "sampling", &x); st == 0) {
    // Written as a negated comparison so that NaN fails too; the second test turns away infinity.
    if (!(x >= 1) || !std::isfinite(x))
      report("sampling", E_RECIPEREAD_VAL, nullptr, "image pixels per voxel, at least 1");
    else
      v.sampling = x;
  } else if (st == static_cast<int>(E_RECIPE_UNDEF)) {
    // A caller's sampling of 0 or less stands for none.
    v.sampling = d && d->sampling > 0 ? d->sampling : 0;
  } else {
    report("sampling", static_cast<uint32_t>(st), "a number");
  }

  if (int st = RecipeReadScalarCoord(r, "area", &x); st == 0) {
    // There is no lower bound here: -0.5 is stored as given. NaN needs its own test because it
    // compares false with 1.
    if (x > 1 || std::isnan(x))
      report("area", E_RECIPEREAD_VAL, nullptr, "the fraction of each image used, at most 1");
    else
      v.area = x;
  } else if (st != static_cast<int>(E_RECIPE_UNDEF)) {
    report("area", static_cast<uint32_t>(st), "a number");
  }

  for (auto [name, list] : {std::pair{"select", &v.select}, std::pair{"exclude", &v.exclude}}) {
    uint64_t *l = nullptr;
    const int st = RecipeReadSelection(r, name, &l);
    // The first element is the number of ranges: one range from 100 to 200 is {1, 100, 200}. A
    // list with no ranges is freed and treated as if the parameter had been left out.
    if (st == 0 && l && l[0] == 0) {
      std::free(l);
      l = nullptr;
    }
    if (st == 0)
      *list = l;
    else if (st != static_cast<int>(E_RECIPE_UNDEF))
      report(name, static_cast<uint32_t>(st), "a selection in double quotes, such as \"1-20\"");
  }

  TomomapParam map{};
  if (TomomapGetParam(r, nullptr, &map, 0) != 0) {
    failed = true;
  } else {
    // The words are copied into v before the temporary record is ended below. The flags are merged
    // with OR because v.flags may already carry the binning bit.
    std::memcpy(v.words, map.words, sizeof v.words);
    v.flags |= map.flags;
  }
  TomomapParamFinal(&map);

  uint32_t result = 0;
  if (section) {
    // The section is left even after bad values, so the recipe returns to where the caller had it.
    // A failure here outranks E_RECIPEREAD_ERROR in the result.
    if (int st = RecipePop(r, nullptr); st != 0) result = ExceptionPush(static_cast<uint32_t>(st));
  }
  if (failed || result != 0) {
    std::free(v.select);
    std::free(v.exclude);
    return result != 0 ? result : static_cast<uint32_t>(E_RECIPEREAD_ERROR);
  }
  *out = v;
  return 0;
}

// Frees the two lists, not the record itself. Clearing the pointers makes a second call harmless.
uint32_t TomoseriesmapParamFinal(TomoseriesmapParam *p) {
  if (!p) return 0;
  std::free(p->select);
  std::free(p->exclude);
  p->select = nullptr;
  p->exclude = nullptr;
  return 0;
}

Tomomap *TomoseriesmapCreate(Tomoseries *s, const TomoseriesmapParam *p) {
  if (!s || !p || !s->tilt || !s->geom) {
    ExceptionPush(E_CORE_ARG);
    return nullptr;
  }
  // The comparison is exact, and a sampling of 0 skips it. With a series sampling of 1, a map
  // sampling of 1 passes and 2 is refused.
  if (p->sampling > 0 && p->sampling != s->sampling) {
    const std::string text = ", map sampling " + y7::recon::ValueText(p->sampling) + " differs from the series' " +
                             y7::recon::ValueText(s->sampling);
    ExceptionPushMsg(E_CORE_ARG, text.c_str(), nullptr);
    return nullptr;
  }
  // A shallow copy: message bits can be changed without touching the caller's series, but tilt and
  // geom are still the caller's and must not be released through it.
  Tomoseries copy = *s;
  const uint32_t flags = p->flags | (s->flags & TomoseriesMsgProgress);
  if (!(flags & TomoseriesmapMsgSeries)) copy.flags &= ~static_cast<uint32_t>(TomoseriesMsgProgress);

  const uint64_t nimages = s->tilt->nimages;
  TomomapParam setup{};
  setup.outname = TomoseriesOutName(s, "_bck");
  if (!setup.outname) {
    Pending();
    return nullptr;
  }
  // The choice of images is not made yet, so the map is created for the whole series;
  // TomomapSetCount later gives the number actually taken.
  setup.nproj = nimages;
  setup.sampling = p->sampling > 0 ? p->sampling : s->sampling;
  std::memcpy(setup.words, p->words, sizeof setup.words);
  setup.flags = flags;
  Tomomap *map = TomomapCreate(&setup);
  if (!map) {
    Pending();
    TomomapParamFinal(&setup);
    return nullptr;
  }
  // Common exit for failures once the map exists. It reports nothing itself, so the error should
  // be pending by then; TomoseriesmapFile and TomoseriesmapMem use Pending() for the case where
  // none is.
  auto fail = [&]() -> Tomomap * {
    TomomapDestroy(map);
    TomomapParamFinal(&setup);
    return nullptr;
  };

  // At least one byte is requested because calloc may return NULL for zero bytes, which would look
  // like exhausted memory. Zeroed flags mean not taken.
  auto *selected = static_cast<uint8_t *>(std::calloc(nimages ? nimages : 1, 1));
  if (!selected) {
    ExceptionPush(E_CORE_MEM);
    return fail();
  }
  TomomapSetSelected(map, selected);
  TomomapProj *proj = TomomapGetProj(map);
  if (!proj) return fail();
  if (flags & TomoseriesmapMsg) MessageString("extracting projections...", "\n", nullptr);

  // Three reserved words and the area; the first word carries the binning
  // bit so that the extraction averages boxes when the map asks for it.
  TomoseriesExtractCtx ctx{};
  ctx.reserved[0] = flags & TomoseriesmapBinning;
  ctx.area = p->area;
  uint64_t count = 0;
  for (uint64_t k = 0; k < nimages; ++k) {
    const uint64_t number = s->tilt->images[k].number;
    // An image must pass the series' lists and the map's. If the series excludes 2 and the map
    // selects 1-4, the flags start 1, 0, 1, 1 and images 1, 3 and 4 fill proj[0] to proj[2]
    // without a gap.
    const bool take = SelectExclude(s->select, s->exclude, number) && SelectExclude(p->select, p->exclude, number);
    selected[k] = take ? 1 : 0;
    if (!take) continue;
    TomomapProj &pr = proj[count];
    uint64_t shift[2] = {0, 0};
    if (TomoseriesExtract(&copy, &ctx, k, &pr.data, pr.origin, &pr, shift, pr.size, &pr.count) != 0) {
      NameMemoryLimit(number);
      return fail();
    }
    // The extraction may crop the image, so the origin is moved into the cropped frame: an origin
    // of 20 with a crop offset of 10 becomes 10. Without this the projection would be summed
    // displaced.
    pr.origin[0] -= static_cast<double>(shift[0]);
    pr.origin[1] -= static_cast<double>(shift[1]);
    ++count;
  }
  if (count == 0) {
    ExceptionPushMsg(E_TOMOSERIESMAP, ", no projection selected", nullptr);
    return fail();
  }
  if (TomomapSetCount(map, count) != 0 || TomomapSetSize(map, p->size) != 0) return fail();
  // The extraction is over, so the progress bit, possibly cleared for it, is set again from the
  // merged flags; TomoseriesmapInitBck reads it from the series it is given.
  copy.flags = (copy.flags & ~static_cast<uint32_t>(TomoseriesMsgProgress)) | (flags & TomoseriesMsgProgress);

  int mode = 0;
  uint32_t status = TomomapGetMode(&mode, map);
  if (status == 0) {
    if (mode == TomomapModeTransfer || mode == TomomapModeRamp)
      status = TomoseriesmapInitBck(map, &copy);
    else
      status = ExceptionPush(E_TOMOMAP_MODE);
  }
  if (status != 0) return fail();
  // On success only the setup record is ended. The map passes to the caller, who releases it with
  // TomomapDestroy.
  TomomapParamFinal(&setup);
  return map;
}

uint32_t TomoseriesmapInitBck(Tomomap *map, Tomoseries *s) {
  if (!map || !s || !s->tilt || !s->geom) return ExceptionPush(E_CORE_ARG);
  int mode = 0;
  if (uint32_t st = TomomapGetMode(&mode, map); st != 0) return st;
  if (mode != TomomapModeTransfer && mode != TomomapModeRamp)
    return ExceptionPushMsg(E_CORE_ARG, ", map mode", nullptr);
  // The flag bytes and the matrix pairs are sized by the map's projection
  // count: a series of another length would run past both.
  uint64_t nproj = 0;
  if (uint32_t st = TomomapGetSize(map, &nproj); st != 0) return st;
  // The count compared is that of the whole series, not of the images taken: a map using 3 of 21
  // images still matches its series of 21.
  if (nproj != s->tilt->nimages)
    return ExceptionPushMsg(E_CORE_ARG, ", series and map differ in their image count", nullptr);
  TomotransferElem *transfer = TomobackprojGetTransfer(map);
  const uint8_t *flags = TomomapGetSelected(map);
  if (!transfer || !flags) return Pending();
  // Advances only for images taken, so the matrix pairs follow the same packed order as the
  // projections filled in TomoseriesmapCreate. Flags 1, 0, 1, 1 put geom[0], geom[2] and geom[3]
  // into the first three elements.
  TomotransferElem *next = transfer;
  for (uint64_t k = 0; k < s->tilt->nimages; ++k) {
    if (!flags[k]) continue;
    std::memcpy(next->A, s->geom[k].A, sizeof next->A);
    if (int st = Mat3Inv(next->A, next->Ainv, nullptr, 0); st != 0) {
      if (uint32_t pushed = ExceptionPush(static_cast<uint32_t>(st)); pushed != 0) return pushed;
    }
    ++next;
  }
  if (s->flags & TomoseriesMsgProgress) MessageString("computing weighted projections...", "\n", nullptr);
  // Runs last, when the matrix pairs of the images taken are in place.
  return TomobackprojWeight(map, 0);
}

uint32_t TomoseriesmapFile(const char *path, const void *outarg, Tomoseries *s, const TomoseriesmapParam *p) {
  if (!path) path = "";
  if (!p) return ExceptionPush(E_CORE_ARG);
  // What the output will refuse is refused before the extraction and the
  // weighting, which take most of the time.
  if (!*path) {
    // The default name is built from the series, so a null series has to be caught here; with a
    // path given, TomoseriesmapCreate catches it.
    if (!s) return ExceptionPush(E_CORE_ARG);
    char *name = TomoseriesOutName(s, "_bck");
    if (!name) return Pending();
    const uint32_t st = TomocompCheckFile(path, outarg, name, p);
    std::free(name);
    if (st != 0) return st;
  } else if (uint32_t st = TomocompCheckFile(path, outarg, nullptr, p); st != 0) {
    return st;
  }
  Tomomap *map = TomoseriesmapCreate(s, p);
  if (!map) return Pending();
  Tomocomp *comp = TomocompBeginFile(path, outarg, map, p);
  if (!comp) {
    // The code is read before the map is destroyed, so the cleanup cannot affect what is returned.
    const uint32_t code = Pending();
    TomomapDestroy(map);
    return code;
  }
  const auto mode = static_cast<uint32_t>(p->words[TomomapWordMode]);
  const uint32_t status = mode == TomomapModeTransfer || mode == TomomapModeRamp ? TomobackprojSum(comp)
                                                                                   : ExceptionPush(E_TOMOMAP_MODE);
  // The status is handed over even when the sum failed, so the output is ended on both paths, and
  // before the map it was begun on is destroyed.
  const uint32_t result = TomocompEndFile(comp, status);
  TomomapDestroy(map);
  return result;
}

TomomapImage *TomoseriesmapMem(Tomoseries *s, const TomoseriesmapParam *p) {
  if (!p) {
    ExceptionPush(E_CORE_ARG);
    return nullptr;
  }
  if (TomocompCheckMem(p) != 0) return nullptr;
  // The weighting counts the map's block beside the weighted projections.
  TomoseriesmapParam in_memory = *p;
  // Set on a copy so that the caller's parameters stay as they were. The copy shares the selection
  // lists with p and must not be finalised.
  in_memory.flags |= TomoseriesmapInMemory;
  Tomomap *map = TomoseriesmapCreate(s, &in_memory);
  if (!map) {
    Pending();
    return nullptr;
  }
  Tomocomp *comp = TomocompBeginMem(map, p);
  if (!comp) {
    Pending();
    TomomapDestroy(map);
    return nullptr;
  }
  const auto mode = static_cast<uint32_t>(p->words[TomomapWordMode]);
  const uint32_t status = mode == TomomapModeTransfer || mode == TomomapModeRamp ? TomobackprojSum(comp)
                                                                                   : ExceptionPush(E_TOMOMAP_MODE);
  // The image outlives the map destroyed next; the caller frees it with TomomapImageFree.
  TomomapImage *image = TomocompEndMem(comp, status);
  TomomapDestroy(map);
  return image;
}

}  // extern "C"
