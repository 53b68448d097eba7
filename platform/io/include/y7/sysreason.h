// The reason of a failed system call as messages show it: the system's text
// for err with a small first letter ("permission denied", "no space left on
// device"); a disk too full for a reservation that the blocks kept for root
// would have held says so (ReserveNote).
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "y7/update.h"

namespace y7::io {

inline std::string SysReason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  if (err == ENOSPC) text += ReserveNote();
  return text;
}

}  // namespace y7::io
