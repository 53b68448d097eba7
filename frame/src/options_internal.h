// Functions of the options module that only the module itself (and its unit
// tests) call: matching one argument, the environment fallback, value
// collection and the count and value checks.
#pragma once

#include <cstdint>

#include "y7/options.h"

namespace y7::options {

// Tries one argument element against a row; true when the element was taken
// (also when *status is then non-zero).
bool OptionsMatch(uint32_t *status, OptionsSpec *s, const OptionsEntry *row, int32_t *argc, char **element);
// The environment fallback of a row with an environment clause.
bool OptionsValuesEnv(uint32_t *status, OptionsSpec *s, const OptionsEntry *row);

// Values from the candidates beginning at first / from one text. Codes are
// returned unpushed, except E_OPTIONS_PARSE, which is pushed here.
uint32_t OptionsValuesArgv(OptionsSpec *s, const OptionsEntry *row, char **first);
uint32_t OptionsValuesString(OptionsSpec *s, const OptionsEntry *row, const char *text);
uint32_t OptionsCheckCount(const OptionsSpec *s, const uint64_t *count, uint64_t *shared, const char *final);
uint32_t OptionsCheckValues(const OptionsSpec *s, uint64_t count, const void *values);

// An element that begins with the prefix followed by neither NUL nor a digit,
// and is not the end mark.
bool OptionLike(const char *e);
// Exactly two prefix characters.
bool EndMark(const char *e);

}  // namespace y7::options
