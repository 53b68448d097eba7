/*
 * Binds the command line options to a ViewOptions record and turns the filled record into display
 * parameters.
 */
#include "viewoptions.h"

#include <cfloat>

namespace y7::view {

std::array<OptionsEntry, 8> OptionTable(ViewOptions &o) {
  // The rows hold addresses inside o, so o must stay in place while the table is used.
  return {{
      {&o.log, nullptr, nullptr, nullptr, "[ log ]"},
      {&o.det, nullptr, nullptr, nullptr, "[ det ]"},
      {&o.zoom_count, &o.zoom, nullptr, nullptr, "[ zoom Coord+ ]"},
      {&o.r_count, o.r, nullptr, nullptr, "[ r [2] Coord< ]"},
      {&o.pos_count, &o.pos, nullptr, nullptr, "[ pos String ]"},
      {nullptr, &o.file, nullptr, nullptr, "  ARG String  "},
      {&o.second_count, &o.second, nullptr, nullptr, "[ ARG String ]"},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  }};
}

DisplayParam ViewDisplayParam(const ViewOptions &o, const ImageioParam *param) {
  DisplayParam p{1.0, DBL_MAX, 0, DisplayParamVersion, 0, param};
  if (o.log) p.flags |= DisplayFlagLog;
  if (o.det) p.flags |= DisplayFlagDetail;
  if (o.zoom_count) p.zoom = o.zoom;
  // The count decides, not the values, so a given bound of 0 is kept.
  if (o.r_count) {
    p.low = o.r[0];
    p.high = o.r[1];
  }
  return p;
}

}  // namespace y7::view
