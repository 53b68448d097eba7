// The options of y7view and the display record they give.
#pragma once

#include <array>
#include <cstdint>

#include "y7/guigtk.h"
#include "y7/options.h"

namespace y7::view {

// The options record, in the order the option table fills it.
struct ViewOptions {
  double zoom = 0;
  double r[2] = {0, 0};
  char *pos = nullptr;
  char *second = nullptr;
  char *file = nullptr;
  uint64_t log = 0, det = 0, zoom_count = 0, r_count = 0, pos_count = 0, second_count = 0;
};

// The option table over one record, ended by its terminator row.
std::array<OptionsEntry, 8> OptionTable(ViewOptions &o);

// The display record: zoom 1, range (DBL_MAX, 0) and flags 0 unless the
// options say otherwise; param is the parameter record for opening the files.
DisplayParam ViewDisplayParam(const ViewOptions &o, const ImageioParam *param);

}  // namespace y7::view
