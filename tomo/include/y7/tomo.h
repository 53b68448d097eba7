/* Base module of liby7recon: its descriptor and error table. */
#ifndef Y7_TOMO_H
#define Y7_TOMO_H

#include "y7/core.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_TOMO = 0x2000100, /* internal error (tomo) */
  E_TOMO_MAXCODE = 0x2000101
};

extern const ModuleDescriptor TomoModule;
int TomoModuleInit(void *arg);

#ifdef __cplusplus
}
#endif
#endif
