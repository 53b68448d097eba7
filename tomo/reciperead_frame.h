// The frame that every topic reader of liby7recon shares: entering and
// leaving the section, one error entry per bad parameter, the summary status.
// Private to the library.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "y7/reciperead.h"

namespace y7::recon {

// Outcome of one parameter read. An absent parameter keeps its default; a bad
// one already has its entry on the error stack.
enum class Got { absent, ok, bad };

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

class ReaderFrame {
 public:
  // Enters section when one is named; without a name the current section is
  // read and messages name no section.
  ReaderFrame(Recipe *r, const char *section, bool required) : r_(r) {
    if (r == nullptr) {
      status_ = ExceptionPush(E_CORE_ARG);
      return;
    }
    if (section == nullptr) {
      // The current section, which messages name all the same.
      const char *current = RecipeSname(r);
      path_ = current != nullptr ? current : "";
      return;
    }
    char *path = nullptr;
    status_ = RecipeReadPush(r, section, &path, required);
    if (status_ != 0) return;
    if (path == nullptr) {
      missing_ = true;
    } else {
      entered_ = true;
      // A copy: entering a nested section reallocates the set's own path text.
      path_ = path;
    }
  }
  ReaderFrame(const ReaderFrame &) = delete;
  ReaderFrame &operator=(const ReaderFrame &) = delete;
  ~ReaderFrame() { Leave(); }

  // Non-zero: entering failed (already pushed); the reader returns it as it stands.
  uint32_t status() const { return status_; }
  // An optional section that does not exist.
  bool missing() const { return missing_; }
  bool failed() const { return failed_; }
  Recipe *recipe() const { return r_; }
  // The section path for messages, valid while the frame lives.
  const char *path() const { return path_.c_str(); }

  // One entry for a bad parameter, with its line; note (NULL: none) says
  // what it takes.
  void Error(const char *name, uint32_t code, const char *note = nullptr) {
    if (code == 0) return;
    RecipeReadErrorAt(r_, path_.c_str(), name, code, note, nullptr);
    failed_ = true;
  }
  // name, given with other, which it excludes; note (NULL: none) says why.
  void Conflict(const char *name, const char *other, const char *note = nullptr) {
    RecipeReadErrorConflictAt(r_, path_.c_str(), name, other, note);
    failed_ = true;
  }

  // Turns a typed reader's status into the outcome, reporting failures; a
  // value of the wrong type or shape is told what was wanted.
  Got Check(const char *name, int status, const std::string &wanted = std::string()) {
    if (status == 0) return Got::ok;
    if (status == static_cast<int>(E_RECIPE_UNDEF)) return Got::absent;
    RecipeReadErrorAt(r_, path_.c_str(), name, static_cast<uint32_t>(status), nullptr, wanted.c_str());
    failed_ = true;
    return Got::bad;
  }
  Got Bool(const char *name, bool &v) { return Check(name, RecipeReadScalarBool(r_, name, &v), "true or false"); }
  Got Real(const char *name, double &v) { return Check(name, RecipeReadScalarCoord(r_, name, &v), "a number"); }
  Got Unsigned(const char *name, uint64_t &v) {
    return Check(name, RecipeReadScalarSize(r_, name, &v), "a whole number, 0 or more");
  }
  Got String(const char *name, Text &text) {
    char *copy = nullptr;
    Got g = Check(name, RecipeReadScalarString(r_, name, &copy), "a text in double quotes");
    text.reset(copy);
    return g;
  }
  // A selection of images, in double quotes; NULL when it selects none.
  Got Selection(const char *name, uint64_t *&list) {
    return Check(name, RecipeReadSelection(r_, name, &list), "a selection in double quotes, such as \"1-20\"");
  }
  // A real vector of exactly two elements.
  Got Pair(const char *name, double (&v)[2]) {
    return Check(name, RecipeReadArrayCoord(r_, name, v, 2, nullptr), "two numbers, {x, y}");
  }
  // Vectors of at most three elements sharing the length n (0: set by the first read).
  Got Reals(const char *name, double (&v)[3], uint64_t &n) {
    const uint64_t want = n;
    return Check(name, RecipeReadArrayCoord(r_, name, v, 3, &n), Vector(want, "numbers"));
  }
  Got Sizes(const char *name, uint64_t (&v)[3], uint64_t &n) {
    const uint64_t want = n;
    return Check(name, RecipeReadArraySize(r_, name, v, 3, &n), Vector(want, "whole numbers"));
  }
  // What a vector reader of at most three elements wants, n of them (0: any).
  static std::string Vector(uint64_t n, std::string what) {
    static const char *const kForms[] = {"{x, y}", "{x}", "{x, y}", "{x, y, z}"};
    if (n == 1) what.pop_back();  // one number
    const std::string count = n == 0 ? "1 to 3" : std::to_string(n);
    return "a vector of " + count + " " + what + ", " + kForms[n < 4 ? n : 0];
  }

  // Leaves the section entered; a non-zero result (pushed) ends the reader.
  uint32_t Leave() {
    if (!entered_) return 0;
    entered_ = false;
    path_.clear();
    if (int s = RecipePop(r_, nullptr); s != 0) return ExceptionPush(static_cast<uint32_t>(s));
    return 0;
  }
  // Leaves the section and gives the reader's summary status.
  uint32_t Finish() {
    if (uint32_t s = Leave(); s != 0) return s;
    return failed_ ? E_RECIPEREAD_ERROR : 0;
  }

 private:
  Recipe *r_;
  std::string path_;
  uint32_t status_ = 0;
  bool entered_ = false;
  bool missing_ = false;
  bool failed_ = false;
};

// A malloc'd copy of n elements; NULL when memory runs out.
template <class T>
T *CopyArray(const T *src, uint64_t n) {
  auto *dst = static_cast<T *>(std::malloc(n * sizeof(T)));
  if (dst != nullptr) {
    for (uint64_t i = 0; i < n; ++i) dst[i] = src[i];
  }
  return dst;
}

}  // namespace y7::recon
