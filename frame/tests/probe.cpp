// A test-only program built with the frame the way an image tool is: the
// window-options group, an input and an output handle and a table like the
// cut program's. It prints what the frame handed it and, when the variable
// PROBE_ACTION asks, works on image files:
//   make    create the output (2 x 3 uint8) and keep it
//   copy    copy the input into a new output and keep it
//   fail    copy, then fail before the output is unmarked
//   update  open the output file for update, add 1 to every (one-byte) element,
//           keep it
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "y7/core.h"
#include "y7/imagefile.h"
#include "y7/imageio.h"
#include "y7/options.h"
#include "y7/windowoptions.h"

namespace {

// Error lines begin with this name, and it is the prefix of the program's own environment
// variables: y7crop_fmt is looked at before y7_fmt.
constexpr const char *kName = "y7crop";
constexpr const char *kVersion = "0.5.1349";

WindowOptions *gWindow;
ImageFile *gSrc;
ImageFile *gDst;

// Filled through the pointers in kTable while the options are parsed. Static storage starts it at
// zero, so a switch not given prints as 0 and a name not set is null, which Text turns into "-".
struct Record {
  char *names[2];
  uint64_t cyc;
  uint64_t clp;
} gRecord;

// Shared by the cyc and clp entries, which is what makes the two switches exclude each other: -cyc
// -clp ends in a conflict error.
int32_t gExclusive = OptionsRelConflict;
int32_t gMark = 0;

const OptionsEntry kTable[] = {
    {&gRecord.cyc, nullptr, nullptr, &gExclusive, "[ cyc ]"},
    {&gRecord.clp, nullptr, nullptr, &gExclusive, "[ clp ]"},
    {nullptr, &gRecord.names[0], nullptr, &gMark, " ARG String "},
    {nullptr, &gRecord.names[1], nullptr, nullptr, " ARG String "},
    {nullptr, nullptr, nullptr, &gMark, nullptr},
};

// Each node points at the next by its index in this same array and the last has a null link, so
// inserting or moving a module means renumbering the links after it.
const CoreModuleNode kChain[] = {
    {nullptr, &kChain[1], &WindowOptionsModule, 0}, {nullptr, &kChain[2], &ImageFileModule, 0},
    {nullptr, &kChain[3], &OptionsModule, 0},       {nullptr, &kChain[4], &ImageioModule, 0},
    {nullptr, &kChain[5], &StringParseModule, 0},   {nullptr, nullptr, &BaseModule, 0},
};

// Handed to CoreInit. The usage text follows only errors found in this table; an error in the
// window group, such as a bad -dim, is reported without it.
int OptionsCallback(void **) {
  const int r = OptionsParse(kTable);
  if (r) OptionsUsage(kTable);
  return r;
}

const char *Text(const char *s) { return s ? s : "-"; }

// Tests compare this output literally, so any change of wording or order must be made there too.
// With -s 10 20 the size line reads "s 2: 10 20"; the loops stop at four values whatever the
// counts say.
void Print(int argc) {
  const WindowOptions &w = *gWindow;
  std::printf("dim %" PRIu64 " optionsdim %" PRIu64 "\n", w.dim, OptionsDim);
  std::printf("c %" PRIu64 " z %" PRIu64 " dimcount %" PRIu64 "\n", w.countc, w.countz, w.countdim);
  std::printf("s %" PRIu64 ":", w.counts);
  for (uint64_t i = 0; i < w.counts && i < 4; ++i) std::printf(" %" PRIu64, w.size[i]);
  std::printf("\no %" PRIu64 ":", w.counto);
  for (uint64_t i = 0; i < w.counto && i < 4; ++i) std::printf(" %" PRId64, w.origin[i]);
  std::printf("\ncyc %" PRIu64 " clp %" PRIu64 "\n", gRecord.cyc, gRecord.clp);
  std::printf("in %s out %s\n", Text(gRecord.names[0]), Text(gRecord.names[1]));
  std::printf("fmtin %s capin %u fmt %s cap %u\n", Text(ImageFileParamIn.format), ImageFileParamIn.capability,
              Text(ImageFileParamOut.format), ImageFileParamOut.capability);
  std::printf("argc %d\n", argc);
}

int Make() {
  uint64_t size[2] = {2, 3};
  ImageMeta meta{2, size, nullptr, TypeUint8, 0};
  if (ImageFileCreate(gDst, gRecord.names[1], &meta)) return 1;
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  if (ImageioWrite(gDst->io, 0, 6, data)) return 1;
  return ImageFileDel(gDst, false) ? 1 : 0;
}

// The input is opened first, so a missing one fails before any output is created, and its metadata
// then describes the output. A 2 x 3 image gives count 6, multiplied by the element size for the
// buffer.
int Copy(bool fail) {
  ImageMeta in{};
  if (ImageFileOpenReadOnly(gSrc, gRecord.names[0], &in)) return 1;
  if (ImageFileCreate(gDst, gRecord.names[1], &in)) return 1;
  uint64_t count = 1;
  for (uint64_t i = 0; i < in.dim; ++i) count *= in.size[i];
  std::vector<unsigned char> buf(count * TypeSize(in.type));
  if (ImageioRead(gSrc->io, 0, count, buf.data()) || ImageioWrite(gDst->io, 0, count, buf.data())) return 1;
  std::printf("written, marked %d\n", (gDst->state & 0x2) != 0);
  // Returning here skips the ImageFileDel call that clears the 0x2 mark, so the output is still
  // marked for deletion when the program ends.
  if (fail) {
    ExceptionPushMsg(E_CORE_TEXT, "probe failure after writing", nullptr);
    return 1;
  }
  if (ImageFileDel(gDst, false)) return 1;
  std::printf("kept, marked %d\n", (gDst->state & 0x2) != 0);
  return 0;
}

// Works on the second name; the first must still be given, because the table demands two, but is
// never opened.
int Update() {
  ImageMeta meta{};
  if (ImageFileOpenReadWrite(gDst, gRecord.names[1], &meta)) return 1;
  uint64_t count = 1;
  for (uint64_t i = 0; i < meta.dim; ++i) count *= meta.size[i];
  // The buffer below has one byte per element, so a wider type would overrun it on reading.
  if (TypeSize(meta.type) != 1)
    return static_cast<int>(ExceptionPushMsg(E_CORE_TEXT, "not a one-byte type", nullptr)) ? 1 : 0;
  std::vector<uint8_t> buf(count);
  if (ImageioRead(gDst->io, 0, count, buf.data())) return 1;
  // Unsigned bytes wrap, so 255 becomes 0.
  for (auto &v : buf) ++v;
  if (ImageioWrite(gDst->io, 0, count, buf.data())) return 1;
  std::printf("updated %" PRIu64 "\n", count);
  return ImageFileDel(gDst, false) ? 1 : 0;
}

// Handle constructors with exactly the core's types.
int MakeHandle(void **slot) { return ImageFileAlloc(reinterpret_cast<ImageFile **>(slot)); }
int ReleaseHandle(void *handle) { return ImageFileFree(static_cast<ImageFile *>(handle)); }

}  // namespace

int main(int argc, char **argv) {
#ifdef PROBE_REQUIRED
  WindowOptionsRegisterReq(nullptr, &gWindow);
#else
  WindowOptionsRegisterDfl(nullptr, &gWindow);
#endif
  CoreRegisterAfter("y7crop_src", kVersion, CoreNotice, MakeHandle, ReleaseHandle,
                    reinterpret_cast<void **>(&gSrc));
  CoreRegisterAfter("y7crop_dst", kVersion, CoreNotice, MakeHandle, ReleaseHandle,
                    reinterpret_cast<void **>(&gDst));
  CoreArgv = argv;
  // The address is passed so that parsing can lower the count: Print shows 1 once both names are
  // consumed, 2 if an end mark "--" stays.
  CoreArgc = &argc;
  CorePreinit(kName, kVersion, CoreNotice, "probe1");
  void *record = nullptr;
  if (CoreInit(kName, kChain, OptionsCallback, 0, &record)) return 1;
  Print(argc);
  const char *action = std::getenv("PROBE_ACTION");
  int status = 0;
  // An unset or unrecognised action leaves the status at 0 and touches no image.
  if (!action) {
    status = 0;
  } else if (!std::strcmp(action, "make")) {
    status = Make();
  } else if (!std::strcmp(action, "copy")) {
    status = Copy(false);
  } else if (!std::strcmp(action, "fail")) {
    status = Copy(true);
  } else if (!std::strcmp(action, "update")) {
    status = Update();
  }
  std::free(gWindow);
  return status;
}
