/* The window-options group (module "windowoptions"): five options that
 * describe a window of an image, taken on the program's behalf inside
 * CoreInit:
 *   -c, -z        switches (exclude each other and -o)
 *   -dim n        number of dimensions, at most 4 (sets OptionsDim)
 *   -s a [b c d]  window size, one value per dimension
 *   -o a [b c d]  window origin
 * A program registers the group in main before CoreInit:
 *   static WindowOptions *window;
 *   WindowOptionsRegisterDfl (NULL, &window);     (size optional)
 *   WindowOptionsRegisterReq (NULL, &window);     (size required)
 * and lists WindowOptionsModule in its module chain. After CoreInit the slot
 * holds a malloc'ed record that the program owns. */
#ifndef Y7_WINDOWOPTIONS_H
#define Y7_WINDOWOPTIONS_H

#include <stdint.h>
#include "y7/options.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_WINDOWOPTIONS = 0x20100   /* "internal error (windowoptions)" */
};

typedef struct WindowOptions {
  uint64_t dim;        /* OptionsDim when the record was copied */
  uint64_t size[4];    /* -s */
  int64_t origin[4];   /* -o */
  uint64_t countdim;   /* counts of -dim, -s, -o, -c and -z (0 when absent) */
  uint64_t counts;
  uint64_t counto;
  uint64_t countc;
  uint64_t countz;
} WindowOptions;

/* Module descriptor "windowoptions" (version "2.4.1373"). */
extern const ModuleDescriptor WindowOptionsModule;
int WindowOptionsModuleInit(void *arg);

OptionsGroup *WindowOptionsNewDfl(const OptionsGroupParam *param);
OptionsGroup *WindowOptionsNewReq(const OptionsGroupParam *param);
/* Registers the group under "windowoptions_dfl" / "windowoptions_req". */
void WindowOptionsRegisterDfl(const OptionsGroupParam *param, WindowOptions **slot);
int WindowOptionsRegisterReq(const OptionsGroupParam *param, WindowOptions **slot);

/* Group callbacks. */
void WindowOptionsInitDfl(void *data, uint64_t size, void **slot);
void WindowOptionsInitReq(void *data, uint64_t size, void **slot);
void *WindowOptionsCopy(void *chained, void *data, uint64_t size, void *old);

#ifdef __cplusplus
}
#endif
#endif
