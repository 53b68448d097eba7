// Fuzz target: an image file opened read-only, by detection (Y7_FUZZ_FORMAT
// empty) or with its format named, then a few sections read from its start
// and its end. The input lives in a memory file opened by its /proc name,
// so it is a regular file of exactly the input's length.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "y7/array.h"
#include "y7/core.h"
#include "y7/imageio.h"
#include "y7/io.h"

namespace {

constexpr uint64_t kReadMax = 4096;  // elements read from each end

int g_fd = -1;
std::string g_path;

void Start() {
  static char name[] = "y7fuzz";
  static char *argv[] = {name, nullptr};
  static int argc = 1;
  CoreArgv = argv;
  CoreArgc = &argc;
  static const CoreModuleNode n5{nullptr, nullptr, &BaseModule, 0};
  static const CoreModuleNode n4{nullptr, &n5, &ArrayModule, 0};
  static const CoreModuleNode n3{nullptr, &n4, &IOModule, 0};
  static const CoreModuleNode n2{nullptr, &n3, &FileioModule, 0};
  static const CoreModuleNode n1{nullptr, &n2, &ImageioExtraModule, 0};
  static const CoreModuleNode n0{nullptr, &n1, &ImageioModule, 0};
  if (CorePreinit(name, "1.0.0", CoreNotice, "000000") || CoreInit(name, &n0, nullptr, 0, nullptr)) std::abort();
  if (*Y7_FUZZ_FORMAT && ImageioFormatCheck(Y7_FUZZ_FORMAT) != 0) std::abort();  // plug-in not loaded
  g_fd = memfd_create("y7fuzz", MFD_CLOEXEC);
  if (g_fd < 0) std::abort();
  g_path = "/proc/self/fd/" + std::to_string(g_fd);
}

void ReadSection(Imageio *h, uint64_t first, uint64_t count) {
  if (count == 0) return;
  std::vector<unsigned char> buf(count * (h->meta.type & 0xff));
  ImageioRead(h, first, count, buf.data());
  if (void *p = ImageioBeginRead(h, first, count)) ImageioEndRead(h, first, count, p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_fd < 0) Start();
  if (ftruncate(g_fd, 0) != 0 || (size && pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size))) std::abort();
  ImageioParam p = ImageioParamDefault;
  p.format = *Y7_FUZZ_FORMAT ? Y7_FUZZ_FORMAT : nullptr;
  ImageMeta meta{};
  if (Imageio *h = ImageioOpenReadOnly(g_path.c_str(), &meta, &p)) {
    ImageioInfo info{};
    ImageioGetMeta(h, &info);
    const uint64_t n = h->count;
    ReadSection(h, 0, std::min(n, kReadMax));
    if (n > kReadMax) ReadSection(h, n - kReadMax, kReadMax);
    ImageioClose(h);
  }
  ExceptionClear();
  return 0;
}
