// The image-I/O reader in a process whose image I/O library has no "tiff"
// format: this program's own definition of the option lookup takes the
// library's place, so every lookup finds nothing.
#include "reciperead_testutil.h"

extern "C" int32_t *ImageioGetFormatOpt(const char *) { return nullptr; }

namespace {

using namespace y7::test;

TEST_F(ReaderTest, TiffOptionsWithoutTheFormat) {
  Recipe *r = Parse("i { tiff_int: true }\nf { tiff_int: false }\no { tiff_orientation: \"topleft\" }\n");
  ImageioParam p{};
  EXPECT_EQ(RecipeImageio(r, "i", &p), static_cast<uint32_t>(E_RECIPEREAD_ERROR));
  EXPECT_EQ(RecipeImageio(r, "o", &p), static_cast<uint32_t>(E_RECIPEREAD_ERROR));
  EXPECT_EQ(TakeErrors(), (Entries{Entry(E_RECIPEREAD_PAR, "invalid parameter, tiff_int, section i, line 1"),
                                   Entry(E_RECIPEREAD_PAR, "invalid parameter, tiff_orientation, section o, line 3")}));
  // Nothing to change, nothing looked up.
  EXPECT_EQ(RecipeImageio(r, "f", &p), 0u);
}

}  // namespace
