// Module descriptors whose init hook registers one error table: the shape
// shared by the libraries' modules.
#pragma once

#include <cstdint>

#include "y7/exception.h"

namespace y7 {

// Rows for the codes [first, end).
struct ErrorTable {
  const ExceptionRow *rows;
  uint32_t first;
  uint32_t end;
};

template <const ErrorTable &T>
int RegisterErrorTable(void *) {
  return static_cast<int>(ExceptionRegister(T.rows, T.first, T.end));
}

// A descriptor whose init hook registers table T (idempotent).
template <const ErrorTable &T>
constexpr ModuleDescriptor TableModule(const char *name, const char *version, const char *builddate) {
  return ModuleDescriptor{name, version, CoreNotice, builddate, RegisterErrorTable<T>, nullptr, nullptr};
}

// The modules of one library, which share its version and build date:
// LibraryModules<kVersion, kBuildDate>::Table<kTable>("name").
template <const char *Version, const char *BuildDate>
struct LibraryModules {
  template <const ErrorTable &T>
  static constexpr ModuleDescriptor Table(const char *name) {
    return TableModule<T>(name, Version, BuildDate);
  }
};

}  // namespace y7
