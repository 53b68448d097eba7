// The image library's module descriptors and their error tables.
#include "y7/image.h"
#include "y7/moduletable.h"

namespace y7::image {
namespace {

// Defines one descriptor per module of the library, each tying a module name to a table of error
// names and texts. The rows feed the ErrorTable constants, which add the range of codes, and
// Modules::Table turns each constant into a descriptor that shares the version and build date. The
// two strings are named arrays because a string literal cannot be a template argument.
constexpr const char kVersion[] = "2.4.1400";
constexpr const char kBuildDate[] = "201511121142";

// ImageExtend, Peak1dReal and Preproc return codes of this group directly, so these names serve
// callers of several modules.
const ExceptionRow kImageRows[] = {
    {"E_IMAGE", "internal error (image)"},
    {"E_IMAGE_TYPE", "element type not supported"},
    {"E_IMAGE_DIM", "dimension not supported"},
    {"E_IMAGE_ATTR", "attributes not supported"},
    {"E_IMAGE_CLIP", "window clipped"},
    {"E_IMAGE_OUTSIDE", "window outside the image"},
    {"E_IMAGE_EMPTY", "image is empty"},
};
const ExceptionRow kImageArrayRows[] = {{"E_IMAGEARRAY", "internal error (imagearray)"}};
const ExceptionRow kImageStatRows[] = {{"E_IMAGESTAT", "internal error (imagestat)"}};
const ExceptionRow kImageMaskRows[] = {{"E_IMAGEMASK", "internal error (imagemask)"}};
const ExceptionRow kMaskRows[] = {{"E_MASK", "internal error (mask)"}};
// Preproc and PreprocBinary answer with E_IMAGE codes or E_CORE_MEM, so a caller should not wait
// for this one from them.
const ExceptionRow kPreprocRows[] = {{"E_PREPROC", "internal error (preproc)"}};
const ExceptionRow kSpatialRows[] = {{"E_SPATIAL", "internal error (spatial)"}};
const ExceptionRow kConvolRows[] = {{"E_CONVOL", "internal error (convol)"}};
const ExceptionRow kTransferRows[] = {{"E_TRANSFER", "internal error (transfer)"}};
const ExceptionRow kWindowRows[] = {{"E_WINDOW", "internal error (window)"}};
const ExceptionRow kLinearRows[] = {{"E_LINEAR", "internal error (linear)"}};
const ExceptionRow kTransformRows[] = {{"E_TRANSFORM", "internal error (transform)"}};
const ExceptionRow kCcfRows[] = {{"E_CCF", "internal error (ccf)"}};
const ExceptionRow kSampleRows[] = {{"E_SAMPLE", "internal error (sample)"}};

// Module n of the library owns the codes from 0x50000 + n·0x100.
constexpr ErrorTable kImage{kImageRows, E_IMAGE, E_IMAGE_MAXCODE};
// The second number is the first plus the count of rows, here one; a table that gains a row needs
// it raised too. The module number is hexadecimal in the code: sample is module 13 and starts at
// 0x50d00.
constexpr ErrorTable kImageArray{kImageArrayRows, 0x50100, 0x50101};
constexpr ErrorTable kImageStat{kImageStatRows, 0x50200, 0x50201};
constexpr ErrorTable kImageMask{kImageMaskRows, 0x50300, 0x50301};
constexpr ErrorTable kMask{kMaskRows, 0x50400, 0x50401};
constexpr ErrorTable kPreproc{kPreprocRows, 0x50500, 0x50501};
constexpr ErrorTable kSpatial{kSpatialRows, 0x50600, 0x50601};
constexpr ErrorTable kConvol{kConvolRows, 0x50700, 0x50701};
constexpr ErrorTable kTransfer{kTransferRows, 0x50800, 0x50801};
constexpr ErrorTable kWindow{kWindowRows, 0x50900, 0x50901};
constexpr ErrorTable kLinear{kLinearRows, 0x50a00, 0x50a01};
constexpr ErrorTable kTransform{kTransformRows, 0x50b00, 0x50b01};
constexpr ErrorTable kCcf{kCcfRows, 0x50c00, 0x50c01};
constexpr ErrorTable kSample{kSampleRows, 0x50d00, 0x50d01};

using Modules = LibraryModules<kVersion, kBuildDate>;

}  // namespace
}  // namespace y7::image

extern "C" {
using Modules = y7::image::Modules;
// Const objects at namespace scope have internal linkage, even inside extern "C" braces, unless an
// earlier declaration says extern. A new descriptor therefore needs such a declaration before
// other sources can link to it.
const ModuleDescriptor ImageModule = Modules::Table<y7::image::kImage>("image");
const ModuleDescriptor ImageArrayModule = Modules::Table<y7::image::kImageArray>("imagearray");
const ModuleDescriptor ImageStatModule = Modules::Table<y7::image::kImageStat>("imagestat");
const ModuleDescriptor ImageMaskModule = Modules::Table<y7::image::kImageMask>("imagemask");
const ModuleDescriptor MaskModule = Modules::Table<y7::image::kMask>("mask");
const ModuleDescriptor PreprocModule = Modules::Table<y7::image::kPreproc>("preproc");
const ModuleDescriptor SpatialModule = Modules::Table<y7::image::kSpatial>("spatial");
const ModuleDescriptor ConvolModule = Modules::Table<y7::image::kConvol>("convol");
const ModuleDescriptor TransferModule = Modules::Table<y7::image::kTransfer>("transfer");
const ModuleDescriptor WindowModule = Modules::Table<y7::image::kWindow>("window");
const ModuleDescriptor LinearModule = Modules::Table<y7::image::kLinear>("linear");
const ModuleDescriptor TransformModule = Modules::Table<y7::image::kTransform>("transform");
const ModuleDescriptor CcfModule = Modules::Table<y7::image::kCcf>("ccf");
const ModuleDescriptor SampleModule = Modules::Table<y7::image::kSample>("sample");
}
