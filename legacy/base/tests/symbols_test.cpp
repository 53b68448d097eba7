// The legacy base library calls only the C library (with its math part) and shares no name with
// the suite's shared libraries: checked with nm on the built archive.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The symbol names nm prints for path with the given options (the last field
// of each symbol line, without a version suffix).
std::set<std::string> Symbols(const std::string &options, const std::string &path, bool undefinedOnly) {
  std::set<std::string> names;
  // Errors from nm are discarded here, so a missing or unreadable file shows only through the exit
  // status checked after the loop.
  const std::string command = "nm " + options + " '" + path + "' 2>/dev/null";
  FILE *p = popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return names;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    if (fields.size() < 2) continue;  // member headers and blank lines
    // The type is counted from the end because undefined symbols have no address: "U malloc" has
    // two fields, "0000 T ErrorPush" has three.
    const std::string &type = fields[fields.size() - 2];
    if (undefinedOnly != (type == "U")) continue;
    if (type == "A") continue;  // version definitions
    std::string name = fields.back();
    // A versioned name such as "memcpy@@GLIBC_2.14" becomes "memcpy", so it compares equal to the
    // plain name the archive refers to.
    if (const auto at = name.find('@'); at != std::string::npos) name.erase(at);
    names.insert(name);
  }
  EXPECT_EQ(pclose(p), 0) << command;
  return names;
}

// Splits at colons and drops empty items: "a::b" gives a and b.
std::vector<std::string> Split(const std::string &list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ':');)
    if (!item.empty()) out.push_back(item);
  return out;
}

bool Instrumentation(const std::string &name) {
  for (const char *prefix : {"__asan", "__ubsan", "__sanitizer", "__lsan", "__sancov", "__start___sancov", "__stop___sancov",
                             "_GLOBAL_OFFSET_TABLE_"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(LegacySymbols, OnlyTheCLibraryAndNoSharedNames) {
  const std::string archive = Y7_LEGACY_ARCHIVE;
  const std::set<std::string> defined = Symbols("--defined-only -g", archive, false);
  const std::set<std::string> undefined = Symbols("-u", archive, true);
  // Empty sets would let the loops below pass without comparing anything, so known names must be
  // found first.
  ASSERT_TRUE(defined.count("ErrorPush") && defined.count("OptParse") && defined.count("CmdInit") &&
              defined.count("StrParseInt64"))
      << "nm found no symbols in " << archive;

  std::set<std::string> clib = Symbols("-D --defined-only", Y7_LIBC, false);
  // This library is read without -D, through its ordinary symbol table, unlike the two shared
  // ones.
  for (const auto &s : Symbols("--defined-only -g", Y7_LIBC_NONSHARED, false)) clib.insert(s);
  for (const auto &s : Symbols("-D --defined-only", Y7_LIBM, false)) clib.insert(s);
  ASSERT_TRUE(clib.count("malloc"));

  const std::vector<std::string> platform = Split(Y7_PLATFORM_LIBS);
  ASSERT_FALSE(platform.empty());
  std::set<std::string> exported;
  for (const auto &lib : platform)
    for (const auto &s : Symbols("-D --defined-only", lib, false)) exported.insert(s);
  ASSERT_TRUE(exported.count("ExceptionPush")) << "the core library exports ExceptionPush";

  for (const auto &s : undefined) {
    // nm lists undefined names per archive member, so a name that one member needs and another
    // defines is resolved within the archive.
    if (defined.count(s) || Instrumentation(s)) continue;
    EXPECT_TRUE(clib.count(s)) << s << " is not a C library function";
    EXPECT_FALSE(exported.count(s)) << s << " comes from a library of the suite";
  }
  for (const auto &s : defined) EXPECT_FALSE(exported.count(s)) << s << " is also exported by a library of the suite";
}

}  // namespace
