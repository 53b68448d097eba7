/* liby7graph (module "graph"): element types as OpenGL pixel formats, data
 * types and component counts, the OpenGL version and the OpenGL error state
 * as codes of the module. No function pushes; callers push what they want.
 *
 * The library names no library but the C library: its calls of OpenGL
 * (glGetString, glGetError) and of liby7core (ExceptionRegister,
 * StringParseUint64) are resolved against the libraries of the program that
 * links it, which must therefore link OpenGL and liby7core itself. */
#ifndef Y7_GRAPH_H
#define Y7_GRAPH_H

#include <stdint.h>
#include "y7/exception.h"
#include "y7/types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_GRAPH = 0x8000100,        /* "internal error (graph)" */
  E_GRAPH_ENUM = 0x8000101,   /* "invalid enum (GL error)" */
  E_GRAPH_VAL = 0x8000102,    /* "invalid value (GL error)" */
  E_GRAPH_OP = 0x8000103,     /* "invalid operation (GL error)" */
  E_GRAPH_OVFL = 0x8000104,   /* "stack overflow (GL error)" */
  E_GRAPH_UNFL = 0x8000105,   /* "stack underflow (GL error)" */
  E_GRAPH_MEM = 0x8000106,    /* "out of memory (GL error)" */
  E_GRAPH_TAB = 0x8000107,    /* "table too large (GL error)" */
  E_GRAPH_NOMSG = 0x8000108,  /* "GL error" */
  E_GRAPH_VERS = 0x8000109    /* "invalid version" */
};

/* Diagnostics flag for the programs that link the library; 0 at load. The
 * library itself never reads or writes it. */
extern uint8_t GraphLog;

/* OpenGL pixel format of an element type: GL_RGB for rgb8, GL_LUMINANCE for
 * the scalar, imaginary and complex types, 0 for any other code (also for
 * uint64 and int64). */
uint32_t GraphDataFormat(TypeCode type);
/* OpenGL data type of an element type's components; 0 for unknown codes. */
uint32_t GraphDataType(TypeCode type);
/* Components per element (rgb8 3, complex 2, others 1); 0 for unknown codes. */
uint32_t GraphDataLen(TypeCode type);

/* Version of the current context's OpenGL: 0, an OpenGL error code of the
 * module, or E_GRAPH_VERS when the version text is not "major.minor"
 * followed by its end, white space or ".". A pending error from before the
 * call is cleared first. */
int GraphGetVersion(uint64_t *major, uint64_t *minor);
/* Reads and discards one pending OpenGL error; returns its value. */
uint32_t GraphErrorClear(void);
/* One pending OpenGL error as a code of the module (0: none). */
int GraphError(void);

extern const ModuleDescriptor GraphModule;
int GraphModuleInit(void *arg);

#ifdef __cplusplus
}
#endif
#endif
