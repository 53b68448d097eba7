// The reason of a failed system call as messages show it: the system's text
// for err with a small first letter ("permission denied", "no space left on
// device"), and where the user's file-size limit is what refused a write,
// the limit ("file too large (the file-size limit is 2048 bytes)"); where
// the blocks kept for root would have held what a full disk refused, the
// room (ReserveNote, update.h).
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "y7/update.h"

namespace y7::io {

// For a failure err that the user's file-size limit causes (EFBIG under a
// limit), the limit as every writer names it: " (the file-size limit is
// 2048 bytes)"; else "". The limit is read where the rest of the suite
// reads it (SizeLimit, update.h).
std::string SizeLimitNote(int err);

// The system's text for err as it stands after a colon in the messages
// that begin with the failure's name ("File too large (the file-size limit
// is 2048 bytes)").
inline std::string SysText(int err) {
  return std::strerror(err) + SizeLimitNote(err) + (err == ENOSPC ? ReserveNote() : std::string());
}

inline std::string SysReason(int err) {
  std::string text = SysText(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace y7::io
