// Module "reciperead": the names that the suite's readers take in the
// sections its programs read, and the warning for every other parameter of
// those sections, so that a misspelled name is not silently left out.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "y7/anglefile.h"
#include "y7/message.h"
#include "y7/recipe.h"
#include "y7/reciperead.h"

namespace {

// A name that a reader takes in a section.
struct Name {
  std::string_view section, name;
};

// Each section that a program of the suite reads, with every name that one
// of its readers takes there: the series (liby7reconseries), the alignment's
// correlation and peak search, its window with the window's mask (with the
// transform of the mask) and preprocessing (liby7reconalign, through the
// topic readers of this library), and the map (liby7backproject with the map
// and transfer words of liby7reconmap and liby7recon).
constexpr std::string_view kSeries = "tiltseries", kAlign = "tiltseries.align", kWindow = "tiltseries.window",
                           kMask = "tiltseries.window.mask", kPreproc = "tiltseries.window.preproc", kMap = "map";
constexpr Name kNames[] = {
    {kSeries, "tiltfile"}, {kSeries, "outbase"}, {kSeries, "sampling"}, {kSeries, "binning"},
    {kSeries, "select"}, {kSeries, "exclude"},
    {kAlign, "mode"}, {kAlign, "height"}, {kAlign, "radius"}, {kAlign, "cmdiameter"}, {kAlign, "cmwidth"},
    {kWindow, "size"}, {kWindow, "area"}, {kWindow, "median"}, {kWindow, "filter"},
    {kMask, "inv"}, {kMask, "mean"}, {kMask, "width"}, {kMask, "diameter"}, {kMask, "sigma"},
    {kMask, "apodization"}, {kMask, "unit"}, {kMask, "value"}, {kMask, "A"}, {kMask, "b"}, {kMask, "D"},
    {kMask, "rot"},
    {kPreproc, "logging"}, {kPreproc, "filter"}, {kPreproc, "gradient"}, {kPreproc, "iter"}, {kPreproc, "thr"},
    {kPreproc, "clip"}, {kPreproc, "grow"}, {kPreproc, "radius"}, {kPreproc, "kernel"},
    {kMap, "size"}, {kMap, "binning"}, {kMap, "sampling"}, {kMap, "area"}, {kMap, "select"}, {kMap, "exclude"},
    {kMap, "mode"}, {kMap, "type"}, {kMap, "threads"}, {kMap, "body"}, {kMap, "bwid"}, {kMap, "bthr"},
    {kMap, "slab"},
};

// The sections whose whole tree the suite reads: a parameter in a section of
// theirs that no reader enters (a misspelled section) is not read either.
constexpr std::string_view kRoots[] = {"tiltseries", "map"};

bool Known(std::string_view section, std::string_view name) {
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](const Name &n) { return n.section == section && n.name == name; });
}

bool InTree(std::string_view section) {
  return std::any_of(std::begin(kRoots), std::end(kRoots), [&](std::string_view root) {
    return section == root || (section.size() > root.size() && section.substr(0, root.size()) == root &&
                               section[root.size()] == '.');
  });
}

// A section that a reader enters: one that holds a name of the table.
bool Entered(std::string_view section) {
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const Name &n) { return n.section == section; });
}

// The outermost section of section's path that no reader enters, or the
// empty view when every one is entered.
std::string_view Unentered(std::string_view section) {
  for (size_t dot = section.find('.'); ; dot = section.find('.', dot + 1)) {
    const std::string_view prefix = section.substr(0, dot);
    if (!Entered(prefix)) return prefix;
    if (dot == std::string_view::npos) return {};
  }
}

// The value of a variable as a parameter of it would be written.
std::string Written(const Recipe *r, const RecipeVar &v) {
  if (v.ndim != 0) return "{...}";
  switch (v.type) {
    case RecipeTypeUint: return std::to_string(v.value);
    case RecipeTypeInt: return std::to_string(static_cast<int64_t>(v.value));
    case RecipeTypeBool: return (v.value & 0xff) != 0 ? "true" : "false";
    case RecipeTypeString:
      if (r->strings && v.value < StringTableSize(r->strings)) return "\"" + std::string(r->strings->pool + v.value) + "\"";
      return "\"...\"";
    default: {
      char text[32];
      const auto end = std::to_chars(text, text + sizeof text, std::bit_cast<double>(v.value),
                                     std::chars_format::general, 16);
      return std::string(text, end.ec == std::errc() ? end.ptr : text);
    }
  }
}

// A warning of the running program on the message log; the bytes of a file
// name that are not text are shown \xNN, as in the error messages.
void Warn(const std::string &text) {
  const std::string program = Main && *Main ? std::string(Main) + ": " : std::string();
  std::unique_ptr<char, decltype(&std::free)> shown(ParseShownText(text.data(), text.size()), &std::free);
  MessageString(program.c_str(), "warning: ", shown ? shown.get() : text.c_str(), "\n", nullptr);
}

}  // namespace

namespace y7::recon {

// The sections directly inside parent (empty: the top level) that no program
// reads, as a note for the error about a section that is not there: a
// misspelled one is named. Empty when there is none.
std::string UnreadSections(const Recipe *r, std::string_view parent) {
  if (!r || !r->sections || !r->sections->pool) return {};
  const uint64_t size = StringTableSize(r->sections);
  std::vector<std::string_view> names;
  for (uint64_t at = 0; at < size;) {
    const std::string_view full(r->sections->pool + at, strnlen(r->sections->pool + at, size - at));
    at += full.size() + 1;
    const size_t dot = full.rfind('.');
    const std::string_view outer = dot == std::string_view::npos ? std::string_view() : full.substr(0, dot);
    if (outer != parent) continue;
    const bool read = parent.empty() ? std::find(std::begin(kRoots), std::end(kRoots), full) != std::end(kRoots)
                                     : !InTree(full) || Entered(full);
    if (!read) names.push_back(dot == std::string_view::npos ? full : full.substr(dot + 1));
  }
  if (names.empty()) return {};
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    list += i == 0 ? "" : i + 1 == names.size() ? " and " : ", ";
    list += names[i];
  }
  return names.size() == 1 ? "the file has a section " + list + ", which no program reads"
                           : "the file has the sections " + list + ", which no program reads";
}

}  // namespace y7::recon

extern "C" uint64_t RecipeWarnUnknown(const Recipe *r, const char *path) {
  if (!r || !r->idents || !r->idents->pool) return 0;
  const uint64_t size = StringTableSize(r->idents);
  const std::string file = path && *path ? std::string(path) : std::string("stdin");
  // The warnings with their lines, told in the order of the lines.
  struct Warning {
    uint64_t line;
    std::string text;
  };
  std::vector<Warning> warnings;
  std::map<std::string, size_t, std::less<>> sections;  // an unknown section's warning
  for (uint64_t i = 0; i < r->nvars; ++i) {
    const RecipeVar &v = r->vars[i];
    if (v.key >= size) continue;
    const std::string_view full(r->idents->pool + v.key, strnlen(r->idents->pool + v.key, size - v.key));
    const size_t dot = full.rfind('.');
    if (dot == std::string_view::npos) continue;  // the top level: no reader's
    const std::string_view section = full.substr(0, dot), name = full.substr(dot + 1);
    if (!InTree(section)) continue;
    const std::string where = ", file " + file + " line " + std::to_string(v.line);
    if (!v.is_param) {
      // A variable (=) named as a parameter of its section: most likely meant
      // as that parameter, which no program then reads.
      if (Known(section, name))
        warnings.push_back({v.line, "variable " + std::string(name) + " (=), section " + std::string(section) + where +
                                        ", is read by no program; a parameter is written " + std::string(name) +
                                        ": " + Written(r, v)});
      continue;
    }
    // In a section that no reader enters (a misspelled section), the section
    // is told once, at its first parameter.
    if (const std::string_view outer = Unentered(section); !outer.empty()) {
      const size_t last = outer.rfind('.');
      auto [at, added] = sections.try_emplace(std::string(outer), warnings.size());
      if (added)
        warnings.push_back({v.line, "unknown section " + std::string(outer.substr(last + 1)) + ", section " +
                                        std::string(outer.substr(0, last)) + where +
                                        " (none of its parameters is read)"});
      continue;
    }
    if (!Known(section, name))
      warnings.push_back({v.line, "unknown parameter " + std::string(name) + ", section " + std::string(section) + where});
  }
  std::stable_sort(warnings.begin(), warnings.end(), [](const Warning &a, const Warning &b) { return a.line < b.line; });
  for (const Warning &w : warnings) Warn(w.text);
  return warnings.size();
}

extern "C" uint64_t RecipeWarnNoImage(const Anglefile *t, const uint64_t *list, const char *name, const char *section,
                                      uint64_t line, const char *path) try {
  if (!t || !list || list[0] == 0 || t->nimages == 0 || !t->images) return 0;
  uint32_t low = UINT32_MAX, high = 0;
  for (uint64_t i = 0; i < t->nimages; ++i) {
    low = std::min(low, t->images[i].number);
    high = std::max(high, t->images[i].number);
  }
  std::string missed;
  uint64_t count = 0;
  for (uint64_t k = 0; k < list[0]; ++k) {
    const uint64_t lo = list[1 + 2 * k], hi = list[2 + 2 * k];
    const bool any = std::any_of(t->images, t->images + t->nimages,
                                 [&](const AnglefileImage &img) { return img.number >= lo && img.number <= hi; });
    if (any) continue;
    if (count++ > 0) missed += ", ";
    missed += std::to_string(lo);
    if (hi != lo) {
      missed += '-';
      missed += std::to_string(hi);
    }
  }
  if (count == 0) return 0;
  const std::string file = path && *path ? std::string(path) : std::string("stdin");
  std::string text = std::string(name ? name : "") + ", section " + (section ? section : "") + ", file " + file;
  if (line != 0) text += " line " + std::to_string(line);
  text += ", names no image of the series: " + missed;
  text += " (its images are numbered " + std::to_string(low) + " to " + std::to_string(high) + ")";
  Warn(text);
  return count;
} catch (const std::bad_alloc &) {
  return 0;  // a warning only
}
