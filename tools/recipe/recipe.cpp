// recipe: lists the parameters of a parameter file, or one of them.
#include <cstdio>

#include "y7/io.h"
#include "y7/recipe.h"
#include "y7/recipemsg.h"

namespace {

const CoreModuleNode kChain[] = {
    {nullptr, &kChain[1], &RecipeModule, 0},      {nullptr, &kChain[2], &StringTableModule, 0},
    {nullptr, &kChain[3], &StringParseModule, 0}, {nullptr, &kChain[4], &StringsModule, 0},
    {nullptr, &kChain[5], &MatModule, 0},         {nullptr, &kChain[6], &IOModule, 0},
    {nullptr, &kChain[7], &ParseModule, 0},       {nullptr, nullptr, &BaseModule, 0},
};

}  // namespace

int main(int argc, char **argv) {
  CoreArgv = argv;
  CoreArgc = &argc;
  CorePreinit("recipe", "1.1.765", CoreNotice, "y7tomo");
  if (CoreInit("recipe", kChain, nullptr, 0, nullptr) != 0) return 1;
  // An option (--help, -h) asks for the usage, not for a file of that name.
  if (argc < 2 || argc > 3 || (argv[1][0] == '-' && argv[1][1] != '\0')) {
    std::fputs("usage: recipe <paramfile> [<name>]\n", stderr);
    return 1;
  }
  Recipe *set = RecipeParse(argv[1]);
  if (set == nullptr && ExceptionGet(1) != 0) return 1;
  const char *name = argc == 3 ? argv[2] : nullptr;
  int status = RecipeList(set, name, nullptr, stdout);
  RecipeDestroy(set);
  if (status != 0) {
    y7::recon::PushForFile(static_cast<uint32_t>(status), name, argv[1]);
    return 1;
  }
  // A listing that did not reach its destination (a full disk, a closed
  // pipe) is a failure, not a success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    ExceptionPush(E_CORE_WRITE);
    return 1;
  }
  return 0;
}
