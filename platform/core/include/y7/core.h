/* liby7core: everything in one include. */
#ifndef Y7_CORE_H
#define Y7_CORE_H
#include "y7/types.h"
#include "y7/exception.h"
#include "y7/strings.h"
#include "y7/parse.h"
#include "y7/mat.h"
#include "y7/message.h"
#endif
