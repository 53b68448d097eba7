/* liby7image: image windows, extension of half-stored data, masks, image
 * statistics and preprocessing filters. */
#ifndef Y7_IMAGE_H
#define Y7_IMAGE_H

#include <stdint.h>
#include "y7/exception.h"
#include "y7/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of the image module. */
enum {
  E_IMAGE = 0x50000,          /* internal error */
  E_IMAGE_TYPE = 0x50001,     /* element type not supported */
  E_IMAGE_DIM = 0x50002,      /* dimension not supported */
  E_IMAGE_ATTR = 0x50003,     /* attributes not supported */
  E_IMAGE_CLIP = 0x50004,     /* window clipped to the image */
  E_IMAGE_OUTSIDE = 0x50005   /* window outside the image */
};

extern const ModuleDescriptor ImageModule, ImageArrayModule, ImageStatModule, ImageMaskModule, MaskModule,
    PreprocModule, SpatialModule, ConvolModule, TransferModule, WindowModule, LinearModule, TransformModule,
    CcfModule, SampleModule;

#ifdef __cplusplus
}
#endif
#endif
