/* liby7reconpy: a library without functions; its module has no error rows. */
#ifndef Y7_RECONPY_H
#define Y7_RECONPY_H

#include "y7/exception.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const ModuleDescriptor ReconpyModule;

#ifdef __cplusplus
}
#endif
#endif
