// The core's module descriptors and their error tables.
#include "internal.h"
#include "y7/exception.h"

namespace y7::core {
namespace {

// Builds the error tables of the core modules and the descriptors that carry their init hooks. A
// table holds names and texts but no codes: an init hook passes it to RegisterRows with the code
// of its first row, and the rows after it take the codes that follow. Running a module's init
// therefore makes its error codes known, and a nonzero status from a registration is handed back
// to the caller.
const ExceptionRow kBase[] = {{"E_BASE", "internal error (base)"}};
// Row order is part of the meaning. The first row is 0x108, so the fourth is 0x10b and the tenth
// 0x111; a row inserted in the middle would shift the codes of those below it.
const ExceptionRow kBaseFile[] = {
    {"E_BASE_ARG", "missing or invalid argument"},  // 0x108
    {"E_BASE_MEM", "out of memory"},
    {"E_BASE_OVERFLOW", "size or offset overflow"},
    {"E_BASE_OPEN", "cannot open file"},  // 0x10b
    {"E_BASE_NOTFOUND", "file not found"},
    {"E_BASE_WRITE", "write failure"},
    {"E_BASE_FILE", "file operation failure"},
    {"E_BASE_READ", "read failure"},
    {"E_BASE_EOF", "end of file"},
    {"E_BASE_MAP", "mapping failure"},  // 0x111
};
// A table of its own because the codes jump: the rows before end at 0x111 and these are 0x116 and
// 0x117.
const ExceptionRow kBaseMisc[] = {
    {"E_BASE_NOTPOSSIBLE", "not possible"},  // 0x116
    {"E_BASE_TEXT", ""},
};
const ExceptionRow kBaseValue[] = {{"E_BASE_VALUE", "value not readable"}};  // 0x119

const ExceptionRow kMat[] = {
    {"E_MAT", "internal error (mat)"},
    {"E_MAT_SINGULAR", "singular matrix"},
    {"E_MAT_NOTROT", "not a rotation matrix"},
};
const ExceptionRow kTransf[] = {
    {"E_TRANSF", "internal error (transf)"},
    {"E_TRANSF_SINGULAR", "singular transform"},
};
const ExceptionRow kStringParse[] = {
    {"E_STRINGPARSE", "internal error (stringparse)"},
    {"E_STRINGPARSE_RANGE", "value out of range"},
    {"E_STRINGPARSE_NONE", "no item of this kind"},
    {"E_STRINGPARSE_FORMAT", "invalid item"},
};
const ExceptionRow kStringFormat[] = {{"E_STRINGFORMAT", "internal error (stringformat)"}};
const ExceptionRow kStringTable[] = {
    {"E_STRINGTABLE", "internal error (stringtable)"},
    {"E_STRINGTABLE_NOTFOUND", "text not in the table"},
    {"E_STRINGTABLE_EXISTS", "text already in the table"},
};
const ExceptionRow kStrings[] = {{"E_STRINGS", "internal error (strings)"}};
const ExceptionRow kThread[] = {{"E_THREAD", "internal error (thread)"}};
const ExceptionRow kParse[] = {{"E_PARSE", "internal error (parse)"}};
// Starts at 0xb04 rather than following kParse at 0xb00, so its five rows run to 0xb08.
const ExceptionRow kParseScan[] = {
    {"E_PARSE_QUOTE", "string without closing quote"},  // 0xb04
    {"E_PARSE_CHAR", "invalid character"},
    {"E_PARSE_CTRL", "control character"},
    {"E_PARSE_SYNTAX", "syntax error"},
    {"E_PARSE_COMMENT", "unterminated comment"},
};

int BaseInit(void *) {
  // Stops at the first failure, leaving the later tables unregistered.
  if (uint32_t st = RegisterRows(kBase, E_CORE_BASE)) return static_cast<int>(st);
  if (uint32_t st = RegisterRows(kBaseFile, E_CORE_ARG)) return static_cast<int>(st);
  if (uint32_t st = RegisterRows(kBaseMisc, E_CORE_NOTPOSSIBLE)) return static_cast<int>(st);
  return static_cast<int>(RegisterRows(kBaseValue, E_CORE_VALUE));
}
// Also called from BaseModuleInit, so a chain with both the base and mat modules registers these
// rows twice. The singular matrix row gets 0x201.
int MatInit(void *) { return static_cast<int>(RegisterRows(kMat, 0x200)); }
int TransfInit(void *) { return static_cast<int>(RegisterRows(kTransf, 0x300)); }
int StringParseInit(void *) { return static_cast<int>(RegisterRows(kStringParse, 0x400)); }
int StringFormatInit(void *) { return static_cast<int>(RegisterRows(kStringFormat, 0x500)); }
int StringTableInit(void *) { return static_cast<int>(RegisterRows(kStringTable, 0x600)); }
int StringsInit(void *) { return static_cast<int>(RegisterRows(kStrings, 0x700)); }
int ThreadInit(void *) { return static_cast<int>(RegisterRows(kThread, 0x800)); }
// Unlike ParseInit, which opens a parse context, this registers codes and ignores its argument.
int ParseInitHook(void *) {
  if (uint32_t st = RegisterRows(kParse, 0xb00)) return static_cast<int>(st);
  return static_cast<int>(RegisterRows(kParseScan, E_CORE_SCAN_QUOTE));
}

// The base module also registers the matrix and transform codes: a program
// whose chain lacks those modules still gets their messages.
int BaseModuleInit(void *arg) {
  if (int st = BaseInit(arg)) return st;
  if (int st = MatInit(arg)) return st;
  return TransfInit(arg);
}

// The descriptors differ in name and init hook alone; the last two members stay null.
constexpr ModuleDescriptor Descriptor(const char *name, int (*init)(void *)) {
  return ModuleDescriptor{name, kVersion, CoreNotice, kBuildDate, init, nullptr, nullptr};
}

}  // namespace

// Covers the base, matrix and transform codes, not the string, thread or parse ones, and drops the
// status.
void RegisterCoreTables() { BaseModuleInit(nullptr); }

}  // namespace y7::core

extern "C" {
using y7::core::Descriptor;
// A namespace-scope const has internal linkage even inside these braces, so other files can link
// to the descriptors only if an earlier declaration makes them extern.
const ModuleDescriptor BaseModule = Descriptor("base", y7::core::BaseModuleInit);
const ModuleDescriptor StringParseModule = Descriptor("stringparse", y7::core::StringParseInit);
const ModuleDescriptor StringFormatModule = Descriptor("stringformat", y7::core::StringFormatInit);
const ModuleDescriptor StringTableModule = Descriptor("stringtable", y7::core::StringTableInit);
const ModuleDescriptor StringsModule = Descriptor("strings", y7::core::StringsInit);
const ModuleDescriptor MatModule = Descriptor("mat", y7::core::MatInit);
const ModuleDescriptor TransfModule = Descriptor("transf", y7::core::TransfInit);
const ModuleDescriptor ParseModule = Descriptor("parse", y7::core::ParseInitHook);
const ModuleDescriptor ThreadModule = Descriptor("thread", y7::core::ThreadInit);
}
