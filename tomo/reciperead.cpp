// Module "reciperead": the topic readers. Each enters its section, reads its
// parameters in a fixed order into locals, leaves one error entry for every
// bad parameter and copies the locals into its record only when all of them
// were good.
#include "y7/reciperead.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>

#include "reciperead_frame.h"

namespace y7::recon {
// RecipeReadPush puts the returned text in brackets behind its message about a missing section and
// takes an empty string as nothing to add. Building the string may throw std::bad_alloc, which the
// call there catches.
std::string UnreadSections(const Recipe *r, std::string_view parent);  // reciperead_names.cpp
}

using y7::recon::CopyArray;
using y7::recon::Got;
using y7::recon::ReaderFrame;
using y7::recon::Text;

namespace {

// The readers store angles in radians and lengths in metres, while the parameters come in degrees,
// nanometres and millimetres. These factors convert them: 180 * kDeg is pi, and a defocus of 2000
// is stored as 2e-6.
constexpr double kDeg = 0.017453292519943295;
constexpr double kNano = 1e-9;
constexpr double kMilli = 0.001;

const ExceptionRow kErrors[] = {
    {"E_RECIPEREAD", "internal error (reciperead)"}, {"E_RECIPEREAD_ERROR", "parameter read error"},
    {"E_RECIPEREAD_SEC", "invalid section"},         {"E_RECIPEREAD_PAR", "invalid parameter"},
    {"E_RECIPEREAD_VAL", "invalid value"},           {"E_RECIPEREAD_CONFL", "parameter conflict"},
};
// RecipeReadModuleInit registers the rows for the codes from E_RECIPEREAD up to, but not
// including, E_RECIPEREAD_MAXCODE. A new code therefore needs a new row, or the build stops here.
static_assert(std::size(kErrors) == E_RECIPEREAD_MAXCODE - E_RECIPEREAD);

struct CCFMode {
  uint32_t code;
  const char *name;
};
// The first row is what RecipeCCF returns when its section gives no mode. The last row must stay
// last: the search stops before it, so the word "undefined" in a recipe is refused like an unknown
// one.
constexpr CCFMode kModes[] = {{1, "xcf"}, {2, "mcf"}, {3, "pcf"}, {4, "dbl"}, {0, "undefined"}};

// Find looks a row up by its word, and OneOf recognises this kind of table by the member name
// `word`, so renaming the member changes which branch OneOf compiles.
struct Keyword {
  std::string_view word;
  uint32_t value;
};
constexpr Keyword kOrientations[] = {
    {"bottomleft", 0x00}, {"bottomright", 0x10}, {"topleft", 0x20}, {"topright", 0x30}};
constexpr Keyword kFilters[] = {{"min", 1}, {"max", 2}, {"mean", 3}, {"median", 4}, {"gauss", 5}};
constexpr Keyword kUnits[] = {{"pixel", RecipeMaskUnitPixel}, {"fract", RecipeMaskUnitFract}};

constexpr uint32_t kTiffInt = 0x1;
constexpr uint32_t kTiffFloat = 0x2;
// Covers the bits used by the values of kOrientations (0x00 to 0x30). Clearing this mask before
// setting a new value keeps the bits of an earlier orientation from mixing in.
constexpr uint32_t kTiffOrientation = 0x30;

// ASCII comparison without regard to case, independent of the locale.
bool EqualNoCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes are compared first because std::equal is given no end for b and would read past a
  // shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// "one of "a", "b" or "c"": the words a keyword parameter takes.
template <class Row, size_t N>
std::string OneOf(const Row (&table)[N], size_t n = N) {
  // Takes both kinds of table, choosing the member `word` or `name` at compile time. n may be
  // smaller than the table to leave out its last rows, as RecipeCCF does for "undefined". For
  // kUnits the result is: one of "pixel" or "fract".
  std::string text = "one of";
  for (size_t i = 0; i < n; ++i) {
    text += i == 0 ? " \"" : (i + 1 == n ? " or \"" : ", \"");
    if constexpr (requires { table[i].word; }) {
      text += table[i].word;
    } else {
      text += table[i].name;
    }
    text += '"';
  }
  return text;
}

template <size_t N>
const Keyword *Find(const Keyword (&table)[N], std::string_view text, bool ignore_case) {
  // A plain scan that returns the first match, or nullptr, which the callers report as a bad
  // value. The orientation is looked up without regard to case; filters and units must be written
  // exactly as in their tables.
  for (const Keyword &k : table)
    if (ignore_case ? EqualNoCase(k.word, text) : k.word == text) return &k;
  return nullptr;
}

bool AllAtLeast(const double *v, uint64_t n, double low) {
  // True for n = 0, where AnyPositive is false, so an empty list passes the range check but does
  // not switch a feature on.
  return std::all_of(v, v + n, [low](double x) { return x >= low; });  // NaN fails
}
bool AnyPositive(const double *v, uint64_t n) {
  return std::any_of(v, v + n, [](double x) { return x > 0; });
}

// The relativistic wavelength of electrons accelerated by volts U, metres:
// Planck's constant times the speed of light (J m) over the momentum term with
// twice the electron rest energy (J).
double ElectronWavelength(double volts) {
  // With energy eU in joules, the root is the electron's momentum times the speed of light, so the
  // quotient is h / p. For 300000 volts the energy is about 4.81e-14 J and the result about
  // 1.97e-12 m, which is the default of RecipeEM.
  const double energy = volts * 1.602176462e-19;
  return 1.9864454404374119e-25 / std::sqrt((1.6374208279482654e-13 + energy) * energy);
}

// What a selection is, for a message about one written wrongly.
constexpr char kSelectionForm[] =
    "image numbers and ranges in ascending order, not overlapping, such as \"1-20\" or \"1, 4, 6-9\", without "
    "blanks inside a range";

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// What is wrong in a selection's text as the selection parser reads it
// (numbers and ranges a-b, separated by a comma or blanks, going up and not
// overlapping), with the part that is wrong as written: "\";2\" after 1:
// numbers are separated by a comma or blanks". Empty when nothing is found.
std::string SelectionFault(std::string_view text) {
  // One pass over the text, with i as the shared position that the lambdas below advance. Each
  // turn of the loop reads a separator (except before the first item) and then one number or
  // range, and returns at the first fault. "1, 4, 6-9" runs to the end and gives an empty string.
  size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < text.size() && Blank(text[i])) ++i;
  };
  // The written piece from `from` to the next separator, in quotes.
  const auto piece = [&](size_t from) {
    size_t to = from;
    while (to < text.size() && !Blank(text[to]) && text[to] != ',') ++to;
    std::string quoted(1, '"');
    // Quotes at least one character, so that a separator standing where a number belongs is shown
    // itself: in "1,,2" the piece is the second comma. At the end of the text substr cuts the
    // length to nothing and the quotes are empty.
    quoted.append(text.substr(from, std::max<size_t>(to, from + 1) - from));
    quoted += '"';
    return quoted;
  };
  const auto number = [&](uint64_t &value) {
    const size_t from = i;
    value = 0;
    bool over = false;
    while (i < text.size() && Digit(text[i])) {
      const uint64_t d = static_cast<uint64_t>(text[i] - '0');
      // Tests before multiplying whether value * 10 + d still fits 64 bits. After
      // 1844674407370955161 a digit 5 fits and gives the largest number, while a 6 does not. Once
      // set, `over` stays set, and the remaining digits are still consumed so that i ends behind
      // the number.
      over = over || value > (UINT64_MAX - d) / 10;
      value = value * 10 + d;
      ++i;
    }
    return i > from && !over;
  };
  constexpr char kBeyond[] = " is beyond the largest number, 18446744073709551615";
  skip_blanks();
  uint64_t last = 0;
  for (bool first = true;; first = false) {
    if (!first) {
      skip_blanks();
      const bool comma = i < text.size() && text[i] == ',';
      if (comma) ++i;
      skip_blanks();
      // The end of the text is a good end only without a comma before it: "1, 2" followed by
      // blanks is accepted, "1, 2," is not.
      if (i >= text.size()) return comma ? "a comma at the end" : std::string();
      // Reached by "6 -9" or "6 - 9": the blank ended the number 6, so the minus sign appears
      // where the next item should start.
      if (text[i] == '-') return "a range is written without blanks, such as \"6-9\"";
    }
    if (i >= text.size() || !Digit(text[i])) return piece(i) + " is no image number or range";
    const size_t start = i;
    uint64_t lo = 0, hi = 0;
    if (!number(lo)) return piece(start) + kBeyond;
    hi = lo;
    // The minus sign is taken as a range only when a digit follows directly. In "6-" or "6- 9" it
    // stays unread and is reported below as a piece that follows 6 without a separator.
    if (i < text.size() && text[i] == '-' && i + 1 < text.size() && Digit(text[i + 1])) {
      ++i;
      if (!number(hi)) return piece(start) + kBeyond;
      // The message offers the two ends swapped: for "9-6" it suggests "6-9".
      if (hi < lo) return piece(start) + ": a range goes up, \"" + std::to_string(hi) + "-" + std::to_string(lo) + "\"";
    }
    if (i < text.size() && !Blank(text[i]) && text[i] != ',')
      return piece(i) + " after " + std::string(text.substr(start, i - start)) +
             ": numbers and ranges are separated by a comma or blanks";
    // `last` is the upper end of the previous item, so "1-5, 5" is a fault and "1-5, 6" is not.
    // The first item is exempt because `last` is still 0 then, which lets a selection start with
    // image 0.
    if (!first && lo <= last)
      return piece(start) + " after " + std::to_string(last) + ": the numbers go up and do not overlap";
    last = hi;
  }
}

// The fault of the selection that the record v of r holds.
std::string SelectionFault(const Recipe *r, const RecipeVar &v) {
  // Only a scalar string whose offset lies inside the string table is examined. Anything else
  // gives an empty text, and RecipeReadErrorAt then shows just the general form of a selection.
  if (v.type != RecipeTypeString || v.ndim != 0 || r->strings == nullptr || v.value >= StringTableSize(r->strings))
    return std::string();
  const char *pool = r->strings->pool + v.value;
  // The scan for the terminating zero is limited to the bytes the table holds from this offset on,
  // so it cannot run past the pool's used part.
  return SelectionFault(std::string_view(pool, strnlen(pool, StringTableSize(r->strings) - v.value)));
}

// The frame's entry: the record gets its initial value, the section is
// entered; a missing optional section leaves the initial value and succeeds.
constexpr bool kRequired = true;
constexpr bool kOptional = false;

template <class Record, class Body>
uint32_t Read(Recipe *r, const char *section, bool required, Record *out, const Record &initial, Body body) {
  // Without a record to fill, the section is not entered. In the other cases the record is reset
  // before anything can fail, so after an error the caller finds the initial value and not what
  // the record held before. Arrays that it owned must be released beforehand, since their pointers
  // are overwritten here.
  if (out == nullptr) return ExceptionPush(E_CORE_ARG);
  *out = initial;
  ReaderFrame f(r, section, required);
  if (f.status() != 0) return f.status();
  if (f.missing()) return 0;
  // The body owns the rest of the work: it reads into locals, ends through f.Finish() or f.Leave()
  // on each of its paths, and writes to *out only after Finish has returned 0.
  return body(f);
}

// Frees the arrays of a record and empties it; NULL does nothing.
template <class Record, class... Arrays>
uint32_t Release(Record *p, Arrays Record::*...arrays) {
  // The member pointers name the arrays to free, and the fold frees them in turn. Emptying the
  // record afterwards means that a second call finds null pointers, which std::free ignores. The
  // record itself is not freed.
  if (p == nullptr) return 0;
  (std::free(p->*arrays), ...);
  *p = Record{};
  return 0;
}

}  // namespace

extern "C" {

int RecipeReadModuleInit(void *) {
  return static_cast<int>(ExceptionRegister(kErrors, E_RECIPEREAD, E_RECIPEREAD_MAXCODE));
}

const ModuleDescriptor RecipeReadModule = {"reciperead",         "2.4.740", CoreNotice, "201511121142",
                                           RecipeReadModuleInit, nullptr,   nullptr};

// ---------------------------------------------------------------------------
// Frame.

uint32_t RecipeReadPush(Recipe *r, const char *section, char **path, bool required) {
  // `entered` stays null when RecipePush succeeds without finding the section. An optional section
  // is then reported as success with *path set to null, and the caller tells the two cases apart
  // by that pointer.
  char *entered = nullptr;
  if (int s = RecipePush(r, section, &entered); s != 0) return ExceptionPush(static_cast<uint32_t>(s));
  if (path != nullptr) *path = entered;
  if (!required || entered != nullptr) return 0;
  uint32_t status = ExceptionPush(E_RECIPE_UNSEC);
  // The status of the push is kept and returned at the end; what follows only lengthens the
  // message. A required section must not be a null pointer, since its first character is read
  // here.
  if (section[0] == '\0') return status;
  // The section's full path: at the top level its own name.
  const char *current = RecipeSname(r);
  ExceptionAppend(", ");
  // Inside another section the name is joined to its path with a dot: "size" looked for within
  // "window" is reported as "window.size".
  if (current != nullptr && current[0] != '\0') {
    ExceptionAppend(current);
    ExceptionAppend(".");
  }
  ExceptionAppend(section);
  // A section of the file that no program reads is most likely this one
  // misspelled.
  try {
    if (const std::string others = y7::recon::UnreadSections(r, current != nullptr ? current : ""); !others.empty())
      ExceptionAppend((" (" + others + ")").c_str());
  } catch (const std::bad_alloc &) {
    // Only the note is lost.
  }
  return status;
}

uint32_t RecipeReadError(const char *path, const char *name, uint32_t code) {
  // A selection that the reader refused says what one looks like.
  return RecipeReadErrorNote(path, name, code, code == E_RECIPE_SEL ? kSelectionForm : nullptr);
}

namespace {

// The parameter name of the current section of r, NULL when r does not give it.
const RecipeVar *Given(const Recipe *r, const char *name) {
  // A failed lookup simply means that there is no record to point at, so callers can pass a null r
  // or an empty name and get a message without a line number.
  RecipeVar *found = nullptr;
  if (r == nullptr || name == nullptr || *name == '\0' || RecipeLookup(r, name, &found) != 0) return nullptr;
  return found;
}

// ", line <n>" after the latest error, for a parameter that the file gives.
void AppendLine(const RecipeVar *v) {
  // A line of 0 marks a record without a line in the file, and nothing is added for it.
  if (v != nullptr && v->line != 0) ExceptionAppend((", line " + std::to_string(v->line)).c_str());
}

}  // namespace

uint32_t RecipeReadErrorAt(const Recipe *r, const char *path, const char *name, uint32_t code, const char *note,
                           const char *wanted) try {
  if (code == 0) return 0;
  const RecipeVar *v = Given(r, name);
  // These three codes say that the value has the wrong type, number of dimensions or length. Only
  // for them does the description in `wanted` help; for other codes it is ignored.
  const bool shape = code == E_RECIPE_DAT || code == E_RECIPE_DIM || code == E_RECIPE_LEN;
  std::string text;
  // At most one explanation goes into the entry, in this order: the wanted shape, the fault in a
  // selection, then the caller's note. If none applies, the text stays empty and
  // RecipeReadErrorNote leaves out the brackets.
  if (shape && wanted != nullptr && *wanted != '\0') {
    text = std::string("wanted: ") + wanted;
  } else if (code == E_RECIPE_SEL) {
    // What is wrong in the selection as written, then what one looks like.
    const std::string fault = v != nullptr ? SelectionFault(r, *v) : std::string();
    // For the selection "9-6" the text starts with "9-6": a range goes up, "6-9", and the general
    // form follows after the semicolon.
    text = fault.empty() ? std::string(kSelectionForm) : fault + "; a selection is " + kSelectionForm;
  } else if (note != nullptr) {
    text = note;
  }
  const uint32_t status = RecipeReadErrorNote(path, name, code, text.c_str());
  // A parameter that the file gives is named with its line.
  AppendLine(v);
  return status;
} catch (const std::bad_alloc &) {
  // The entry without what is wrong in it.
  return RecipeReadErrorNote(path, name, code, note);
}

uint32_t RecipeReadErrorWanted(const char *path, const char *name, uint32_t code, const char *wanted) {
  const bool shape = code == E_RECIPE_DAT || code == E_RECIPE_DIM || code == E_RECIPE_LEN;
  // Falls back to the plain entry when the code is not about the shape or no description is given;
  // that path still explains a refused selection.
  if (!shape || wanted == nullptr || wanted[0] == '\0') return RecipeReadError(path, name, code);
  return RecipeReadErrorNote(path, name, code, (std::string("wanted: ") + wanted).c_str());
}

uint32_t RecipeReadErrorNote(const char *path, const char *name, uint32_t code, const char *note) {
  // Code 0 means success: nothing is pushed, so a caller may hand over the result of a read
  // unchecked.
  if (code == 0) return 0;
  uint32_t status = ExceptionPush(code);
  // The parts are appended in a fixed order: note in brackets, parameter, section. With everything
  // given the entry ends like " (note), pixel, section ctf"; without a parameter name the
  // section's path follows the comma directly.
  if (note != nullptr && note[0] != '\0') {
    ExceptionAppend(" (");
    ExceptionAppend(note);
    ExceptionAppend(")");
  }
  const bool named = name != nullptr && name[0] != '\0';
  if (named) {
    ExceptionAppend(", ");
    ExceptionAppend(name);
  }
  if (path != nullptr && path[0] != '\0') {
    ExceptionAppend(named ? ", section " : ", ");
    ExceptionAppend(path);
  }
  return status;
}

uint32_t RecipeReadErrorConflict(const char *path, const char *name, const char *other) {
  // Without a recipe the parameter's record cannot be looked up, so this entry carries no line
  // number.
  return RecipeReadErrorConflictAt(nullptr, path, name, other, nullptr);
}

uint32_t RecipeReadErrorConflictAt(const Recipe *r, const char *path, const char *name, const char *other,
                                   const char *note) try {
  uint32_t status = ExceptionPush(E_RECIPEREAD_CONFL);
  // The note, the names and the section are added only when the parameter is known; otherwise the
  // bare entry stands.
  if (name == nullptr || name[0] == '\0') return status;
  if (note != nullptr && note[0] != '\0') {
    ExceptionAppend(" (");
    ExceptionAppend(note);
    ExceptionAppend(")");
  }
  ExceptionAppend(", ");
  ExceptionAppend(name);
  // `other` may be empty when the parameter clashes with something the section does not name, as
  // in RecipePreproc, where the filter can come from the start record. The " with " part is then
  // dropped.
  if (other != nullptr && other[0] != '\0') {
    ExceptionAppend(" with ");
    ExceptionAppend(other);
  }
  if (path != nullptr && path[0] != '\0') {
    ExceptionAppend(", ");
    ExceptionAppend(path);
  }
  AppendLine(Given(r, name));
  return status;
} catch (const std::bad_alloc &) {
  return E_RECIPEREAD_CONFL;  // pushed; only the line is lost
}

// Reads one angle or three, in degrees, and writes radians to rad, which must have room for three
// values. *mode is the dimension: 0 on entry lets the count decide, 2 demands one angle and 3
// demands three. Failures are returned as codes without pushing an entry, and leave rad and *mode
// unchanged.
uint32_t RecipeReadRot(const Recipe *r, const char *name, double *rad, uint64_t *mode) {
  uint64_t ndim = 0, count = 0;
  double *read = nullptr;
  if (int s = RecipeReadCoord(r, name, &ndim, nullptr, &read, &count); s != 0) return static_cast<uint32_t>(s);
  // Takes over the array that RecipeReadCoord allocated, so each return below frees it.
  std::unique_ptr<double, y7::recon::FreeDeleter> values(read);
  if (ndim > 1) return E_RECIPE_DIM;
  if (count != 1 && count != 3) return E_RECIPE_LEN;
  if (mode == nullptr) return E_RECIPE;
  uint64_t m = *mode;
  if (m == 0) {
    // One angle describes a rotation in the plane and three a rotation in space, so a single value
    // sets the mode to 2 and three values set it to 3.
    m = count == 1 ? 2 : 3;
  } else if (m == 2 || m == 3) {
    if (count != (m == 2 ? 1u : 3u)) return E_RECIPE_LEN;
  } else {
    return E_RECIPE_DIM;
  }
  if (rad != nullptr)
    for (uint64_t i = 0; i < count; ++i) rad[i] = values.get()[i] * kDeg;
  *mode = m;
  return 0;
}

// ---------------------------------------------------------------------------
// Correlation, contrast transfer, electron optics, image I/O.

uint32_t RecipeCCF(Recipe *r, const char *section, RecipeCCFParam *out) {
  return Read(r, section, kOptional, out, RecipeCCFParam{0, nullptr}, [&](ReaderFrame &f) -> uint32_t {
    // A section without "mode" yields the first row, code 1 and "xcf". A missing section instead
    // leaves code 0 and a null name from the initial record. The name handed out points into the
    // static table and must not be freed.
    const CCFMode *mode = &kModes[0];
    Text text;
    if (f.String("mode", text) == Got::ok) {
      auto last = std::end(kModes) - 1;  // the "undefined" row ends the table
      mode = std::find_if(std::begin(kModes), last,
                          [&](const CCFMode &m) { return std::strcmp(m.name, text.get()) == 0; });
      if (mode == last) f.Error("mode", E_RECIPEREAD_VAL, OneOf(kModes, std::size(kModes) - 1).c_str());
    }
    // Finish is called before the record is written, because an unknown mode leaves `mode` on the
    // "undefined" row and that must not reach the caller.
    if (uint32_t s = f.Finish(); s != 0) return s;
    *out = RecipeCCFParam{mode->code, mode->name};
    return 0;
  });
}

uint32_t RecipeCtf(Recipe *r, const char *section, RecipeCtfParam *out) {
  return Read(r, section, kRequired, out, RecipeCtfParam{}, [&](ReaderFrame &f) -> uint32_t {
    RecipeCtfParam v{};
    double x = 0;
    switch (f.Real("pixel", x)) {
      case Got::absent: f.Error("pixel", E_RECIPE_UNDEF); break;
      case Got::ok:
        // Written as x > 0 so that NaN, for which each such comparison is false, lands in the
        // error branch too.
        if (x > 0) {
          v.pixel = x * kNano;
        } else {
          f.Error("pixel", E_RECIPEREAD_VAL);
        }
        break;
      case Got::bad: break;
    }
    // Set only by a usable "ca". A bad one has already left its own entry, and "za" is then still
    // evaluated instead of adding a conflict on top.
    bool ca_given = false;
    if (f.Real("ca", x) == Got::ok) {
      if (x > 0) {
        v.ca = x;
        ca_given = true;
      } else {
        f.Error("ca", E_RECIPEREAD_VAL);
      }
    }
    if (f.Real("phia", x) == Got::ok) v.phia = x;
    bool za_given = false;
    double za[2];
    if (f.Pair("za", za) == Got::ok) {
      if (ca_given) {
        f.Conflict("za", "ca");
      } else {
        // A pair around zero has no mean defocus to relate the difference to.
        const double mean = (za[0] + za[1]) * 0.5;
        // The pair stands for both the defocus and "ca": its mean is the defocus and its relative
        // difference is ca. For za = {1000, 3000} the mean is 2000, stored as 2e-6 m, and ca is
        // 2000 / 2000 = 1. A mean of 0 gives infinity or NaN here, which the next line turns into
        // an error.
        const double ratio = std::fabs((za[1] - za[0]) / mean);
        if (mean == 0 || !std::isfinite(mean) || !std::isfinite(ratio)) {
          f.Error("za", E_RECIPEREAD_VAL);
        } else {
          v.defocus = mean * kNano;
          v.ca = ratio;
          za_given = true;
        }
      }
    }
    switch (f.Real("defocus", x)) {
      case Got::ok:
        // "defocus" is read after "za" because it is required only when no good pair supplied it,
        // and is a conflict when one did. If the pair was bad, a missing "defocus" is reported as
        // well.
        if (za_given) {
          f.Conflict("defocus", "za");
        } else {
          v.defocus = x * kNano;
        }
        break;
      case Got::absent:
        if (!za_given) f.Error("defocus", E_RECIPE_UNDEF);
        break;
      case Got::bad: break;
    }
    if (f.Real("amplcontrast", x) == Got::ok) v.amplcontrast = x;
    if (uint32_t s = f.Finish(); s != 0) return s;
    *out = v;
    return 0;
  });
}

uint32_t RecipeEM(Recipe *r, const char *section, RecipeEMParam *out) {
  return Read(r, section, kRequired, out, RecipeEMParam{}, [&](ReaderFrame &f) -> uint32_t {
    // The defaults are the wavelength at 300 kV and a cs of 2 mm. They stay in force for
    // parameters that the section leaves out; divergence and focusspread start at 0.
    RecipeEMParam v{ElectronWavelength(300e3), 2.0 * kMilli, 0, 0};
    double x = 0;
    bool lambda_given = false;
    if (f.Real("lambda", x) == Got::ok) {
      if (x > 0) {
        v.lambda = x * kNano;
        lambda_given = true;
      } else {
        v.lambda = 0;
        f.Error("lambda", E_RECIPEREAD_VAL);
      }
    }
    if (f.Real("U", x) == Got::ok) {
      // The value is checked before the conflict, so a bad "U" is reported as a bad value even
      // when "lambda" is given too. The negated comparison also catches NaN.
      if (!(x > 0)) {
        f.Error("U", E_RECIPEREAD_VAL);
      } else if (lambda_given) {
        f.Conflict("U", "lambda");
      } else {
        v.lambda = ElectronWavelength(x);
      }
    }
    if (f.Real("cs", x) == Got::ok) {
      if (x > 0) {
        v.cs = x * kMilli;
      } else {
        v.cs = 0;
        f.Error("cs", E_RECIPEREAD_VAL);
      }
    }
    if (f.Real("divergence", x) == Got::ok) v.divergence = x * kMilli;
    if (f.Real("focusspread", x) == Got::ok) v.focusspread = x * kNano;
    if (uint32_t s = f.Finish(); s != 0) return s;
    *out = v;
    return 0;
  });
}

uint32_t RecipeImageio(Recipe *r, const char *section, ImageioParam *out) {
  return Read(r, section, kOptional, out, ImageioParamDefault, [&](ReaderFrame &f) -> uint32_t {
    ImageioParam v = ImageioParamDefault;
    // `format` keeps the accepted name while `text` is reused for the other string parameters.
    // Until the very end the name belongs to this local, so it is freed when a later parameter
    // turns out bad.
    Text format, text;
    if (f.String("format", text) == Got::ok) {
      if (ImageioFormatCheck(text.get()) != 0) {
        f.Error("format", E_RECIPEREAD_VAL);
      } else {
        format = std::move(text);
      }
    }
    // A section that exists starts from no capability instead of the default's. ImageioCapCheck
    // answers 0 for a word it refuses, so a 0 in the result means that "cap" was not given.
    v.capability = 0;
    if (f.String("cap", text) == Got::ok) {
      if (uint32_t cap = ImageioCapCheck(text.get()); cap != 0) {
        v.capability = cap;
      } else {
        f.Error("cap", E_RECIPEREAD_VAL);
      }
    }
    // The "tiff" options are process-wide words of the image I/O library; a
    // build without that format cannot honour them.
    bool b = false;
    if (f.Bool("tiff_int", b) == Got::ok && b) {
      // Sets the integer bit and clears the float bit, leaving the other options in the word
      // alone. A false "tiff_int" does not touch the word.
      if (int32_t *word = ImageioGetFormatOpt("tiff"); word != nullptr) {
        *word = static_cast<int32_t>((static_cast<uint32_t>(*word) | kTiffInt) & ~kTiffFloat);
      } else {
        f.Error("tiff_int", E_RECIPEREAD_PAR);
      }
    }
    if (f.String("tiff_orientation", text) == Got::ok) {
      const Keyword *k = Find(kOrientations, text.get(), true);
      if (k == nullptr) {
        f.Error("tiff_orientation", E_RECIPEREAD_VAL, OneOf(kOrientations).c_str());
      } else if (!f.failed()) {
        // The word is shared by the whole process and Finish cannot take a change back, so the
        // orientation is written only when no parameter has failed so far. With a word of 0x12,
        // "topleft" clears 0x30 and sets 0x20, which gives 0x22.
        if (int32_t *word = ImageioGetFormatOpt("tiff"); word != nullptr) {
          *word = static_cast<int32_t>((static_cast<uint32_t>(*word) & ~kTiffOrientation) | k->value);
        } else {
          f.Error("tiff_orientation", E_RECIPEREAD_PAR);
        }
      }
    }
    if (uint32_t s = f.Finish(); s != 0) return s;
    // Ownership passes to the record here, and RecipeImageioFinal frees the name later. Without a
    // "format" parameter the default's pointer stays.
    if (format) v.format = format.release();
    *out = v;
    return 0;
  });
}

uint32_t RecipeImageioFinal(ImageioParam *p) {
  if (p == nullptr) return 0;
  std::free(const_cast<char *>(p->format));
  *p = ImageioParamDefault;
  return 0;
}

// ---------------------------------------------------------------------------
// Mask, wedge, peak and preprocessing.

uint32_t RecipeMask(Recipe *r, const char *section, uint64_t *n, RecipeMaskParam *out, uint32_t caller_flags) {
  if (n == nullptr) return ExceptionPush(E_CORE_ARG);
  return Read(r, section, kOptional, out, RecipeMaskParam{}, [&](ReaderFrame &f) -> uint32_t {
    // Bits of caller_flags narrow what the section may say. Bit 0x4 forbids "mean", "width",
    // "value" and the shift "b" of the transform; either of 0x1 and 0x2 forbids "inv", and 0x2
    // also forces the inverted mask.
    const bool restricted = (caller_flags & 0x4) != 0;
    uint32_t flags = 0;
    double value = 0;
    uint64_t len = *n;
    bool b = false;
    if (f.Bool("inv", b) == Got::ok) {
      if (caller_flags & 0x3) {
        f.Error("inv", E_RECIPEREAD_PAR);
      } else if (b) {
        flags |= RecipeMaskInv;
      }
    }
    if (caller_flags & 0x2) flags |= RecipeMaskInv;
    bool mean_given = false;
    if (f.Bool("mean", b) == Got::ok) {
      if (restricted) {
        f.Error("mean", E_RECIPEREAD_PAR);
      } else {
        mean_given = true;
        if (b) flags |= RecipeMaskMean;
      }
    }
    uint32_t shape = 0;
    const char *shape_name = nullptr;
    double extent[3] = {}, apodization[3] = {}, v[3];
    // Reads one of the three ways to give the extent; the first with a positive element wins and a
    // later one conflicts with it. A list of zeros counts as not given, so width = 0 beside
    // diameter = 10 selects the diameter. The values go through v so that a rejected list does not
    // disturb the extent already chosen.
    auto read_shape = [&](const char *name, uint32_t code) {
      if (f.Reals(name, v, len) != Got::ok) return;
      if (code == RecipeMaskWidth && restricted) {
        f.Error(name, E_RECIPEREAD_PAR);
      } else if (shape != 0) {
        f.Conflict(name, shape_name);
      } else if (!AllAtLeast(v, len, 0)) {
        f.Error(name, E_RECIPEREAD_VAL);
      } else if (AnyPositive(v, len)) {
        shape = code;
        shape_name = name;
        std::copy(v, v + len, extent);
      }
    };
    read_shape("width", RecipeMaskWidth);
    read_shape("diameter", RecipeMaskDiameter);
    read_shape("sigma", RecipeMaskSigma);
    if (f.Reals("apodization", v, len) == Got::ok) {
      // Has to come after the three shape reads, since it depends on their outcome: an apodization
      // makes no sense without a shape and is not accepted with "sigma".
      if (shape == 0 || shape == RecipeMaskSigma) {
        f.Error("apodization", E_RECIPEREAD_PAR);
      } else if (!AllAtLeast(v, len, 0)) {
        f.Error("apodization", E_RECIPEREAD_VAL);
      } else if (AnyPositive(v, len)) {
        flags |= RecipeMaskApod;
        std::copy(v, v + len, apodization);
      }
    }
    Text text;
    if (f.String("unit", text) == Got::ok) {
      if (const Keyword *k = Find(kUnits, text.get(), false); k != nullptr) {
        flags |= k->value;
      } else {
        f.Error("unit", E_RECIPEREAD_VAL, OneOf(kUnits).c_str());
      }
    }
    double x = 0;
    if (f.Real("value", x) == Got::ok) {
      if (mean_given) {
        f.Conflict("value", "mean");
      } else if (restricted) {
        f.Error("value", E_RECIPEREAD_PAR);
      } else {
        flags |= RecipeMaskValue;
        value = x;
      }
    }
    RecipeTransformParam t{};
    // The null section makes the transform's parameters part of the mask's own section. It shares
    // len, so the matrix and the extents must agree in dimension. On failure t has received no
    // arrays, and only the frame has to be left.
    if (uint32_t s = RecipeTransform(r, nullptr, &len, &t, !restricted); s != 0) {
      f.Leave();
      return s;
    }
    // From here on m owns the transform's arrays. Each way out below either frees them through
    // RecipeMaskFinal or hands them over with the record.
    RecipeMaskParam m{t.A, t.b, nullptr, nullptr, value, flags | shape};
    if (uint32_t s = f.Finish(); s != 0) {
      RecipeMaskFinal(&m);
      return s;
    }
    // Without a shape there is no mask: the section succeeds, but *out keeps its empty initial
    // value and *n is not changed, even if flags or a transform were read.
    if (len == 0 || shape == 0) {
      RecipeMaskFinal(&m);
      return 0;
    }
    m.size = CopyArray(extent, len);
    if (m.size != nullptr && (flags & RecipeMaskApod)) m.apodization = CopyArray(apodization, len);
    // One test covers both copies. The apodization counts as failed only when its flag asked for
    // it, and RecipeMaskFinal copes with whichever of the arrays is still null.
    if (m.size == nullptr || ((flags & RecipeMaskApod) && m.apodization == nullptr)) {
      RecipeMaskFinal(&m);
      return ExceptionPush(E_CORE_MEM);
    }
    *out = m;
    *n = len;
    return 0;
  });
}

uint32_t RecipeMaskWedge(Recipe *r, const char *section, uint64_t *n, RecipeMaskParam *out, uint32_t caller_flags) {
  if (n == nullptr) return ExceptionPush(E_CORE_ARG);
  return Read(r, section, kOptional, out, RecipeMaskParam{}, [&](ReaderFrame &f) -> uint32_t {
    uint64_t d = *n;
    // A wedge exists only in three dimensions, so the caller passes either 3 or 0 for a dimension
    // that is not yet fixed.
    if (d != 0 && d != 3) {
      uint32_t s = RecipeReadError(f.path(), nullptr, E_RECIPEREAD_SEC);
      f.Leave();
      return s;
    }
    const bool restricted = (caller_flags & 0x4) != 0;
    uint32_t flags = 0;
    double value = 0, apod = 0, range[2] = {};
    bool shape = false, mean_given = false, b = false;
    if (f.Bool("inv", b) == Got::ok) {
      if (caller_flags & 0x3) {
        f.Error("inv", E_RECIPEREAD_PAR);
      } else {
        if (b) flags |= RecipeMaskInv;
        // Any accepted wedge parameter fixes the dimension at 3, so that the transform read
        // further down has to match it even if the caller left it open.
        d = 3;
      }
    }
    if (f.Bool("mean", b) == Got::ok) {
      if (restricted) {
        f.Error("mean", E_RECIPEREAD_PAR);
      } else {
        mean_given = true;
        if (b) flags |= RecipeMaskMean;
        d = 3;
      }
    }
    if (f.Pair("range", range) == Got::ok) {
      // The two angles are degrees and must rise within -90 to 90. Equal ends would describe an
      // empty wedge and are refused, and so is NaN, because its comparisons are false.
      if (range[0] >= -90 && range[1] <= 90 && range[0] < range[1]) {
        shape = true;
        d = 3;
      } else {
        f.Error("range", E_RECIPEREAD_VAL);
      }
    }
    double x = 0;
    if (f.Real("apodization", x) == Got::ok) {
      if (x >= 0) {
        flags |= RecipeMaskApod;
        apod = x;
        d = 3;
      } else {
        f.Error("apodization", E_RECIPEREAD_VAL);
      }
    }
    if (f.Real("value", x) == Got::ok) {
      if (mean_given) {
        f.Conflict("value", "mean");
      } else if (restricted) {
        f.Error("value", E_RECIPEREAD_PAR);
      } else {
        flags |= RecipeMaskValue;
        value = x;
        d = 3;
      }
    }
    RecipeTransformParam t{};
    if (uint32_t s = RecipeTransform(r, nullptr, &d, &t, !restricted); s != 0) {
      f.Leave();
      return s;
    }
    RecipeMaskParam m{t.A,     t.b,   nullptr,
                      nullptr, value, flags | (shape ? static_cast<uint32_t>(RecipeMaskWedgeShape) : 0u)};
    if (uint32_t s = f.Finish(); s != 0) {
      RecipeMaskFinal(&m);
      return s;
    }
    if (d == 0 || !shape) {
      RecipeMaskFinal(&m);
      return 0;
    }
    // The three size elements hold the lower angle, the upper angle and the apodization. A range
    // of {-60, 60} is stored as about {-1.047, 1.047} radians.
    const double size[3] = {range[0] * kDeg, range[1] * kDeg, apod};
    m.size = CopyArray(size, 3);
    if (m.size == nullptr) {
      RecipeMaskFinal(&m);
      return ExceptionPush(E_CORE_MEM);
    }
    *out = m;
    *n = d;
    return 0;
  });
}

uint32_t RecipePeak(Recipe *r, const char *section, uint64_t *n, RecipePeakParam *out) {
  if (n == nullptr) return ExceptionPush(E_CORE_ARG);
  return Read(r, section, kOptional, out, RecipePeakParam{}, [&](ReaderFrame &f) -> uint32_t {
    uint64_t len = *n;
    // The two words differ in the bit 0x10, which is set when the size came from "cmdiameter".
    // "height" adds 0x20 to both: 0x116 becomes 0x136 and 0x106 becomes 0x126.
    uint32_t with_diameter = 0x116, without = 0x106;
    bool b = false;
    if (f.Bool("height", b) == Got::ok && b) {
      with_diameter = 0x136;
      without = 0x126;
    }
    double radius[3], cm[3];
    const bool radius_read = f.Reals("radius", radius, len) == Got::ok;
    const bool diameter_read = f.Reals("cmdiameter", cm, len) == Got::ok;
    bool cm_read = diameter_read;
    // Uses the same buffer as "cmdiameter" and may overwrite it. That does no harm, because giving
    // both is a conflict and Finish then ends the read before cm is copied.
    if (f.Reals("cmwidth", cm, len) == Got::ok) {
      if (diameter_read) {
        f.Conflict("cmwidth", "cmdiameter");
      } else {
        cm_read = true;
      }
    }
    if (uint32_t s = f.Finish(); s != 0) return s;
    if (len == 0) return 0;
    RecipePeakParam p{nullptr, nullptr, nullptr, diameter_read ? with_diameter : without};
    // This is the first allocation, so a failure has nothing to free; the next one must release
    // the radius first.
    if (radius_read && (p.radius = CopyArray(radius, len)) == nullptr) return ExceptionPush(E_CORE_MEM);
    if (cm_read && (p.cm = CopyArray(cm, len)) == nullptr) {
      RecipePeakFinal(&p);
      return ExceptionPush(E_CORE_MEM);
    }
    *out = p;
    *n = len;
    return 0;
  });
}

uint32_t RecipePreproc(Recipe *r, const char *section, const RecipePreprocParam *start, uint64_t *n,
                       RecipePreprocParam *out) {
  if (n == nullptr) return ExceptionPush(E_CORE_ARG);
  return Read(r, section, kOptional, out, RecipePreprocParam{}, [&](ReaderFrame &f) -> uint32_t {
    RecipePreprocParam v = start != nullptr ? *start : RecipePreprocParam{};
    // The start record was copied whole, pointers included. They are cleared so that the result
    // never shares arrays with it, since RecipePreprocFinal on both records would free them twice.
    v.kernel = nullptr;
    v.radius = nullptr;
    const uint64_t start_len = *n;
    uint64_t len = *n;
    bool b = false;
    if (f.Bool("logging", b) == Got::ok && b) v.flags |= RecipePreprocLogging;
    // A section names one filter: it replaces the start record's filter, since
    // the codes are not bits (min | max would read as mean).
    bool filter_read = false;
    Text text;
    if (f.String("filter", text) == Got::ok) {
      if (const Keyword *k = Find(kFilters, text.get(), false); k != nullptr) {
        v.flags = (v.flags & ~static_cast<uint32_t>(RecipePreprocFilter)) | k->value;
        filter_read = true;
      } else {
        f.Error("filter", E_RECIPEREAD_VAL, OneOf(kFilters).c_str());
      }
    }
    text.reset();
    if (f.Bool("gradient", b) == Got::ok && b) v.flags |= RecipePreprocGradient;
    if (f.Bool("iter", b) == Got::ok && b) v.flags |= RecipePreprocIter;
    if (f.Pair("thr", v.thr) == Got::ok) v.flags |= RecipePreprocThr;
    if (f.Pair("clip", v.clip) == Got::ok) v.flags |= RecipePreprocClip;
    uint64_t grow = 0;
    if (f.Unsigned("grow", grow) == Got::ok) v.grow = grow;
    double radius[3];
    bool radius_read = false;
    if (f.Reals("radius", radius, len) == Got::ok) {
      // A radius belongs to the gauss filter only, and the filter may come from this section or
      // from the start record. In the second case the section has no "filter" to blame, so the
      // conflict is reported without a partner.
      if ((v.flags & RecipePreprocFilter) != RecipePreprocGauss) {
        f.Conflict("radius", filter_read ? "filter" : "");
      } else {
        radius_read = true;
      }
    }
    uint64_t kernel[3];
    bool kernel_read = false;
    if (f.Sizes("kernel", kernel, len) == Got::ok) {
      if (std::all_of(kernel, kernel + len, [](uint64_t k) { return k >= 3; })) {
        kernel_read = true;
      } else {
        f.Error("kernel", E_RECIPEREAD_VAL);
      }
    }
    if (uint32_t s = f.Finish(); s != 0) return s;
    // The start record's arrays hold start_len elements: they are copied only
    // when the length is still theirs.
    const bool from_start = start != nullptr && start_len != 0;
    // Values read here take precedence over the start record's arrays. With an unknown length no
    // arrays are made, yet the flags, pairs and grow count are still handed over, unlike in
    // RecipePeak, which then leaves its record empty.
    if (len != 0) {
      const double *radius_src = radius_read ? radius : from_start ? start->radius : nullptr;
      const uint64_t *kernel_src = kernel_read ? kernel : from_start ? start->kernel : nullptr;
      if (radius_src != nullptr && (v.radius = CopyArray(radius_src, len)) == nullptr) return ExceptionPush(E_CORE_MEM);
      if (kernel_src != nullptr && (v.kernel = CopyArray(kernel_src, len)) == nullptr) {
        RecipePreprocFinal(&v);
        return ExceptionPush(E_CORE_MEM);
      }
    }
    *out = v;
    *n = len;
    return 0;
  });
}

uint32_t RecipeMaskFinal(RecipeMaskParam *m) {
  return Release(m, &RecipeMaskParam::A, &RecipeMaskParam::b, &RecipeMaskParam::size, &RecipeMaskParam::apodization);
}

uint32_t RecipeMaskParamFinal(RecipeMaskParam *array) {
  if (array == nullptr) return 0;
  // Walks the array up to the first element without a shape bit, so the array must end with such
  // an element. The flags are tested before the release because that clears them. Only what the
  // elements own is freed, not the array itself.
  for (RecipeMaskParam *m = array; (m->flags & RecipeMaskShape) != 0; ++m) RecipeMaskFinal(m);
  return 0;
}

uint32_t RecipePeakFinal(RecipePeakParam *p) {
  return Release(p, &RecipePeakParam::p, &RecipePeakParam::radius, &RecipePeakParam::cm);
}

uint32_t RecipePreprocFinal(RecipePreprocParam *p) {
  return Release(p, &RecipePreprocParam::kernel, &RecipePreprocParam::radius);
}

// ---------------------------------------------------------------------------
// Transfer, transform and window.

uint32_t RecipeTransfer(Recipe *r, const char *section, RecipeTransferParam *out) {
  return Read(r, section, kOptional, out, RecipeTransferParam{}, [&](ReaderFrame &f) -> uint32_t {
    RecipeTransferParam v{};
    if (f.Pair("thr", v.thr) == Got::ok) v.flags |= 0x3;
    double x = 0;
    const bool bias_read = f.Real("bias", x) == Got::ok;
    if (bias_read) {
      v.bias = x;
      v.flags |= 0x4;
    }
    const bool scale_read = f.Real("scale", x) == Got::ok;
    if (scale_read) {
      v.scale = x;
      v.flags |= 0x8;
    }
    // "in" and "out" give bias and scale by the two points they map.
    auto conflicts = [&](const char *name) {
      if (bias_read) f.Conflict(name, "bias");
      if (scale_read) f.Conflict(name, "scale");
      return bias_read || scale_read;
    };
    double in[2], to[2];
    // The full outcome is kept because an absent "in" and a bad one are treated differently below:
    // only an absent one is reported as undefined, since a bad one already has its entry.
    const Got in_got = f.Pair("in", in);
    const bool in_ok = in_got == Got::ok && !conflicts("in");
    if (f.Pair("out", to) == Got::ok && !conflicts("out")) {
      if (in_got == Got::absent) {
        f.Error("in", E_RECIPE_UNDEF);
      } else if (in_ok) {
        const double d = in[1] - in[0];
        if (d != 0) {
          // The result maps x to scale * (x - bias). For in = {10, 30} and out = {0, 1} the scale
          // is 1 / 20 = 0.05 and the bias is (40 - 1 / 0.05) * 0.5 = 10, so 10 goes to 0 and 30
          // goes to 1.
          v.scale = (to[1] - to[0]) / d;
          if (v.scale != 0) v.bias = ((in[1] + in[0]) - (to[1] + to[0]) / v.scale) * 0.5;
        }
        v.flags |= 0xc;
      }
    }
    if (uint32_t s = f.Finish(); s != 0) return s;
    *out = v;
    return 0;
  });
}

uint32_t RecipeTransform(Recipe *r, const char *section, uint64_t *n, RecipeTransformParam *out, bool allow_b) {
  if (n == nullptr) return ExceptionPush(E_CORE_ARG);
  return Read(r, section, kOptional, out, RecipeTransformParam{0, nullptr, nullptr}, [&](ReaderFrame &f) -> uint32_t {
    // d is the dimension shared by all parameters. It starts from the caller's *n, where 0 leaves
    // it open, and a read can settle it: a single "rot" angle turns 0 into 2 and three angles turn
    // it into 3. *n receives it only on success.
    uint64_t d = *n;
    double M[9], b[3], v[3];
    bool have_matrix = false, b_kept = false;
    const bool a_given = f.Check("A", RecipeReadMatn(r, "A", M, 3, &d), "a square matrix of numbers, {{a, b}, {c, d}}") == Got::ok;
    have_matrix = a_given;
    if (f.Reals("b", b, d) == Got::ok) {
      // A caller that has no use for a shift passes allow_b as false, and "b" is then reported as
      // an invalid parameter instead of being dropped silently.
      if (allow_b) {
        b_kept = true;
      } else {
        f.Error("b", E_RECIPEREAD_PAR);
      }
    }
    bool d_given = false;
    if (f.Reals("D", v, d) == Got::ok) {
      // "A", "D" and "rot" are three ways to give the same matrix, and they share M. They are
      // tried in this order, and a later one beside an accepted earlier one is a conflict and
      // leaves M as it is.
      if (a_given) {
        f.Conflict("D", "A");
      } else {
        MatnDiag(d, v, M);
        have_matrix = d_given = true;
      }
    }
    double angles[3];
    if (f.Check("rot", RecipeReadRot(r, "rot", angles, &d), "one angle, or three in braces") == Got::ok) {
      if (a_given) {
        f.Conflict("rot", "A");
      } else if (d_given) {
        f.Conflict("rot", "D");
      } else {
        if (d == 3) {
          Mat3Rot(angles, M);
        } else {
          Mat2Rot(angles, M);
        }
        have_matrix = true;
      }
    }
    if (uint32_t s = f.Finish(); s != 0) return s;
    // Nothing in the section settled a dimension, so there is nothing to copy and the caller keeps
    // the empty record.
    if (d == 0) return 0;
    RecipeTransformParam t{d, nullptr, nullptr};
    // M holds d * d elements, 4 in the plane and 9 in space. Without a matrix t.A stays null,
    // which tells the caller that none was given.
    if (have_matrix && (t.A = CopyArray(M, d * d)) == nullptr) return ExceptionPush(E_CORE_MEM);
    if (b_kept && (t.b = CopyArray(b, d)) == nullptr) {
      RecipeTransformFinal(&t);
      return ExceptionPush(E_CORE_MEM);
    }
    *out = t;
    *n = d;
    return 0;
  });
}

uint32_t RecipeTransform3(Recipe *r, const char *section, RecipeTransformParam *out) {
  // A fixed dimension makes the section's parameters fit it: "rot" must then hold three angles
  // here and a single one in RecipeTransform2. The value written back to n is not needed.
  uint64_t n = 3;
  return RecipeTransform(r, section, &n, out, false);
}

uint32_t RecipeTransform2(Recipe *r, const char *section, RecipeTransformParam *out) {
  uint64_t n = 2;
  return RecipeTransform(r, section, &n, out, false);
}

uint32_t RecipeTransformFinal(RecipeTransformParam *t) {
  return Release(t, &RecipeTransformParam::A, &RecipeTransformParam::b);
}

uint32_t RecipeWindow(Recipe *r, const char *section, uint64_t *n, uint64_t size[3], RecipeWindowParam *out) {
  if (n == nullptr || size == nullptr) return ExceptionPush(E_CORE_ARG);
  return Read(r, section, kRequired, out, RecipeWindowParam{nullptr, -1.0}, [&](ReaderFrame &f) -> uint32_t {
    uint64_t len = *n, sizes[3];
    switch (f.Sizes("size", sizes, len)) {
      case Got::absent: f.Error("size", E_RECIPE_UNDEF); break;
      case Got::ok:
        // Only the first len elements of sizes have been filled, and a single zero among them
        // makes the window invalid.
        if (std::find(sizes, sizes + len, 0u) != sizes + len) f.Error("size", E_RECIPEREAD_VAL);
        break;
      case Got::bad: break;
    }
    // -1 stands for an area that was not given, since 0 is itself an accepted value.
    double area = -1.0, x = 0;
    if (f.Real("area", x) == Got::ok) {
      if (x >= 0 && x <= 1) {
        area = x;
      } else {
        f.Error("area", E_RECIPEREAD_VAL);
      }
    }
    if (uint32_t s = f.Finish(); s != 0) return s;
    // The record's pointer is already null from the initial value, so only the area has to be set.
    // The sizes go to the caller's own array, which stays untouched when any parameter was bad.
    out->area = area;
    std::copy(sizes, sizes + len, size);
    *n = len;
    return 0;
  });
}

uint32_t RecipeWindowFinal(RecipeWindowParam *w) {
  if (w == nullptr) return 0;
  // Not done through Release, because an emptied window must have an area of -1, while a
  // value-initialized record would hold 0, a valid area.
  std::free(w->p);
  *w = RecipeWindowParam{nullptr, -1.0};
  return 0;
}

}  // extern "C"
