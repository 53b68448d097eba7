// Errors about a parameter file pushed by the programs that read one: the
// library's codes name neither the file nor, for a whole set, the section or
// parameter looked for; the program knows both.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

#include "y7/exception.h"
#include "y7/reciperead.h"

namespace y7::recon {

// A value of the set as a message shows it: the shortest text that reads
// back as the same number, whatever the locale.
inline std::string ValueText(double v) {
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The line where the set gives the parameter of that full name
// ("map.type"), 0 when it does not.
inline uint64_t ParameterLine(const Recipe *set, const char *name) {
  RecipeVar *v = nullptr;
  return RecipeLookup(set, name, &v) == 0 && v != nullptr ? v->line : 0;
}

// Appends ", file <path>" to the latest error, which a reader of the set at
// path pushed; a NULL or empty path (a set read from standard input) adds
// nothing.
inline void NameFile(const char *path) {
  if (path && *path) {
    ExceptionAppend(", file ");
    ExceptionAppend(path);
  }
}

// A point of the error stack: the entries pushed after it are a reader's,
// one for each bad parameter.
struct ErrorMark {
  uint64_t at = ExceptionCount();
};

// Appends ", file <path>" to every entry pushed since mark; a NULL or empty
// path adds nothing.
inline void NameFile(const char *path, ErrorMark mark) {
  if (path && *path) {
    const std::string text = std::string(", file ") + path;
    ExceptionAppendFrom(mark.at, text.c_str());
  }
}

// Pushes code as "<message>, <name>, file <path>"; a NULL or empty name or
// path is left out. Returns code.
inline uint32_t PushForFile(uint32_t code, const char *name, const char *path) {
  ExceptionPush(code);
  if (name && *name) {
    ExceptionAppend(", ");
    ExceptionAppend(name);
  }
  NameFile(path);
  return code;
}

// The failure of entering the section of a parameter set read from path
// (RecipeSet's status), pushed as "<message>, <section>, file <path>"; a
// section that is not there is said as the readers say it, naming the
// file's sections beside it that no program reads. Returns the code.
inline uint32_t PushSectionForFile(Recipe *r, int status, const char *section, const char *path) {
  if (status != static_cast<int>(E_RECIPE_UNSEC) || r == nullptr || section == nullptr)
    return PushForFile(static_cast<uint32_t>(status), section, path);
  const uint32_t code = RecipeReadPush(r, section, nullptr, true);
  NameFile(path);
  return code;
}

// After a series failed to open: when the latest error is the read failure
// of the tilt file that the parameter file at path names (its "tiltfile"),
// says so, and that a relative name is taken from the working directory, not
// from the parameter file's.
inline void NameTiltFile(const char *tiltfile, const char *path) {
  if (!tiltfile || !*tiltfile || ExceptionGet(1) != E_CORE_READ) return;
  ExceptionAppend(", the tiltfile of ");
  ExceptionAppend(path && *path ? path : "stdin");
  if (tiltfile[0] != '/') ExceptionAppend(", looked for from the working directory");
}

// After the existing series failed to open: it is read from the series file
// "<outbase>.tlt" once that exists, else from the tiltfile (also without an
// outbase); only then was the failed read the tiltfile's, said as
// NameTiltFile says it.
inline void NameTiltFileOfOpen(const char *tiltfile, const char *outbase, const char *path) {
  if (outbase && *outbase) {
    struct stat series_file {};
    const std::string own = std::string(outbase) + ".tlt";
    if (::stat(own.c_str(), &series_file) == 0 || errno != ENOENT) return;
  }
  NameTiltFile(tiltfile, path);
}

}  // namespace y7::recon
