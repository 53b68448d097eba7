// Shared pieces of liby7core's own sources (not installed).
#pragma once

#include <locale.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "y7/exception.h"

namespace y7::core {

// Version and build date carried by every module descriptor of the core.
inline constexpr const char kVersion[] = "2.4.1400";
inline constexpr const char kBuildDate[] = "201511121142";

// The "C" locale, for number parsing and printing that must not follow the
// process's locale (the GUI toolkit sets one).
locale_t CLocale();

// Runs once at process end: the registered destructors, then the report of
// pending errors. Installed by CorePreinit and CoreInit.
void InstallExitHandler();
// Registers the tables of the base, matrix and transform modules.
void RegisterCoreTables();
// Writes every pending entry to standard error regardless of a report hook.
void ReportToStderr();

// Text as a message shows it: every byte that is not printable text (a
// control character, CR and LF among them, a byte that is no part of a UTF-8
// character) and every byte of a character that prints as nothing or as a
// false blank, written as \xNN; other characters as they are.
std::string ShownText(std::string_view text);

// Registers several separate code ranges of one module; the first non-zero
// status is returned.
template <size_t N>
uint32_t RegisterRows(const ExceptionRow (&rows)[N], uint32_t first) {
  return ExceptionRegister(rows, first, first + static_cast<uint32_t>(N));
}

}  // namespace y7::core
