// Module "reciperead": the names that the suite's readers take in the
// sections its programs read, and the warning for every other parameter of
// those sections, so that a misspelled name is not silently left out.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" uint64_t RecipeWarnUnknown(const Recipe *r, const char *path) {
  if (!r || !r->idents || !r->idents->pool) return 0;
  const uint64_t size = StringTableSize(r->idents);
  uint64_t warned = 0;
  for (uint64_t i = 0; i < r->nvars; ++i) {
    const RecipeVar &v = r->vars[i];
    if (!v.is_param || v.key >= size) continue;
    const std::string_view full(r->idents->pool + v.key, strnlen(r->idents->pool + v.key, size - v.key));
    const size_t dot = full.rfind('.');
    if (dot == std::string_view::npos) continue;  // the top level: no reader's
    const std::string_view section = full.substr(0, dot), name = full.substr(dot + 1);
    if (!InTree(section) || Known(section, name)) continue;
    const std::string where =
        (path && *path ? std::string(path) : std::string("stdin")) + " line " + std::to_string(v.line);
    const std::string program = Main && *Main ? std::string(Main) + ": " : std::string();
    MessageString(program.c_str(), "warning: unknown parameter ", std::string(name).c_str(), ", section ",
                  std::string(section).c_str(), ", file ", where.c_str(), "\n", nullptr);
    ++warned;
  }
  return warned;
}
