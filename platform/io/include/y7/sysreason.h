// The reason of a failed system call as messages show it: the system's text
// for err with a small first letter ("permission denied", "no space left on
// device").
#pragma once

#include <cstring>
#include <string>

namespace y7::io {

inline std::string SysReason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace y7::io
