// The OpenGL support module. It uses no C++ library facility, so that it
// needs nothing but the C library; OpenGL and liby7core come from the
// program that loads it.
#include "y7/graph.h"

#include <GL/gl.h>

#include "y7/strings.h"

namespace {

// A row's position decides its code, since GraphModuleInit passes only the first code and one past
// the last. Keep the rows in the order of the enum in graph.h: row 6, counted from 0, belongs to
// 0x8000106, E_GRAPH_MEM.
const ExceptionRow kErrors[] = {
    {"E_GRAPH", "internal error (graph)"},
    {"E_GRAPH_ENUM", "invalid enum (GL error)"},
    {"E_GRAPH_VAL", "invalid value (GL error)"},
    {"E_GRAPH_OP", "invalid operation (GL error)"},
    {"E_GRAPH_OVFL", "stack overflow (GL error)"},
    {"E_GRAPH_UNFL", "stack underflow (GL error)"},
    {"E_GRAPH_MEM", "out of memory (GL error)"},
    {"E_GRAPH_TAB", "table too large (GL error)"},
    {"E_GRAPH_NOMSG", "GL error"},
    {"E_GRAPH_VERS", "invalid version"},
};

// One row per element type the display code knows.
struct TypeRow {
  TypeCode type;
  uint32_t format, data, len;
};

// The 64-bit integer types have no row, so the lookups answer 0 for them. Imaginary types share
// the values of the real types; complex ones differ only in having two components.
constexpr TypeRow kTypes[] = {
    {TypeRGB8, GL_RGB, GL_UNSIGNED_BYTE, 3},
    {TypeUint8, GL_LUMINANCE, GL_UNSIGNED_BYTE, 1},
    {TypeUint16, GL_LUMINANCE, GL_UNSIGNED_SHORT, 1},
    {TypeUint32, GL_LUMINANCE, GL_UNSIGNED_INT, 1},
    {TypeInt8, GL_LUMINANCE, GL_BYTE, 1},
    {TypeInt16, GL_LUMINANCE, GL_SHORT, 1},
    {TypeInt32, GL_LUMINANCE, GL_INT, 1},
    {TypeReal32, GL_LUMINANCE, GL_FLOAT, 1},
    {TypeReal64, GL_LUMINANCE, GL_DOUBLE, 1},
    {TypeImag32, GL_LUMINANCE, GL_FLOAT, 1},
    {TypeImag64, GL_LUMINANCE, GL_DOUBLE, 1},
    {TypeCmplx32, GL_LUMINANCE, GL_FLOAT, 2},
    {TypeCmplx64, GL_LUMINANCE, GL_DOUBLE, 2},
};

// Linear search by exact code; the three accessors below turn the null result into 0.
constexpr const TypeRow *Find(TypeCode type) {
  for (const TypeRow &r : kTypes) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

// The terminating null counts as an end, so "2.1" passes, and the dot admits a third part as in
// "2.1.2".
bool EndsVersion(char c) {
  switch (c) {
    case '\0': case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': case '.':
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" {

uint8_t GraphLog = 0;

uint32_t GraphDataFormat(TypeCode type) {
  const TypeRow *r = Find(type);
  return r ? r->format : 0;
}

uint32_t GraphDataType(TypeCode type) {
  const TypeRow *r = Find(type);
  return r ? r->data : 0;
}

uint32_t GraphDataLen(TypeCode type) {
  const TypeRow *r = Find(type);
  return r ? r->len : 0;
}

uint32_t GraphErrorClear(void) { return glGetError(); }

// Reading the error also removes it, so a second call reports the next one or 0.
int GraphError(void) {
  switch (glGetError()) {
    case GL_NO_ERROR: return 0;
    case GL_INVALID_ENUM: return E_GRAPH_ENUM;
    case GL_INVALID_VALUE: return E_GRAPH_VAL;
    case GL_INVALID_OPERATION: return E_GRAPH_OP;
    case GL_STACK_OVERFLOW: return E_GRAPH_OVFL;
    case GL_STACK_UNDERFLOW: return E_GRAPH_UNFL;
    case GL_OUT_OF_MEMORY: return E_GRAPH_MEM;
    case 0x8031: return E_GRAPH_TAB;   // GL_TABLE_TOO_LARGE
    default: return E_GRAPH_NOMSG;
  }
}

// The order matters: clearing first keeps an older error from being taken for one of the version
// query. On E_GRAPH_VERS the outputs may be partly written, as with "2.x", where major is parsed
// before minor fails.
int GraphGetVersion(uint64_t *major, uint64_t *minor) {
  GraphErrorClear();
  const char *text = reinterpret_cast<const char *>(glGetString(GL_VERSION));
  if (int status = GraphError()) return status;
  if (!text) return E_GRAPH_VERS;
  const char *end = text;
  // For "2.1 Mesa", end stops at the dot after major; the second parse starts one past it and
  // stops at the space.
  if (StringParseUint64(text, &end, major, nullptr) != 0 || *end != '.') return E_GRAPH_VERS;
  if (StringParseUint64(end + 1, &end, minor, nullptr) != 0 || !EndsVersion(*end)) return E_GRAPH_VERS;
  return 0;
}

// The upper bound is exclusive, hence the + 1; a new last code must move it.
int GraphModuleInit(void *) { return static_cast<int>(ExceptionRegister(kErrors, E_GRAPH, E_GRAPH_VERS + 1)); }

const ModuleDescriptor GraphModule = {"graph", "2.4.315", CoreNotice, "201511121143", GraphModuleInit, nullptr,
                                      nullptr};

}  // extern "C"
