// The display plug-in module: hands a host the display of liby7gtk with the
// parameters of a plain view (range chosen by the display, status line on).
#include "y7/viewhook.h"

#include <cfloat>
#include <cstring>
#include <initializer_list>

#include "y7/graph.h"
#include "y7/guigtk.h"

#define Y7_EXPORT __attribute__((visibility("default")))

namespace {

const DisplayParam kParam = {1.0, DBL_MAX, 0, DisplayParamVersion, DisplayFlagDetail, nullptr};

// What the host hands over must describe something the display can show.
bool Acceptable(const ImageMeta *meta, const void *data) {
  if (!meta || !data || !meta->size || meta->dim < 1 || meta->dim > 3) return false;
  if (std::strcmp(TypeIdent(meta->type), "undefined") == 0) return false;
  for (uint64_t a = 0; a < meta->dim; ++a) {
    if (meta->size[a] == 0) return false;
  }
  return true;
}

int ViewhookDisplay(const char *title, const ImageMeta *meta, void *, const void *data, const char *pos,
                    uint64_t reserved) {
  if (!Acceptable(meta, data)) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  return GuigtkDisplayCreate(title, meta, &kParam, data, pos, reserved);
}

const ViewhookOps kOps = {ViewhookDisplay};

int ViewhookModuleInit(void *arg) {
  for (const ModuleDescriptor *d : {&GraphModule, &GuigtkModule, &GuigtkDisplayModule}) {
    if (int status = d->init(nullptr)) return status;
  }
  if (!arg) return static_cast<int>(ExceptionPush(E_CORE_NOTPOSSIBLE));
  *static_cast<const ViewhookOps **>(arg) = &kOps;
  return 0;
}

}  // namespace

extern "C" Y7_EXPORT const ModuleDescriptor ViewhookModule = {"viewhook", "2.4.177", CoreNotice, "201511121143",
                                                              ViewhookModuleInit, nullptr, nullptr};
