// Calling a template with the C++ type of an element type code.
#pragma once

#include <cstdint>

#include "y7/types.h"

namespace y7 {

// Calls f with a value of the C++ type of one of the integer and real
// element types; false (f not called) for every other code. Callers that
// take more types add their own mapping for them.
template <class F>
bool VisitRealType(uint32_t code, F &&f) {
  switch (code) {
    case TypeUint8: f(uint8_t{}); return true;
    case TypeUint16: f(uint16_t{}); return true;
    case TypeUint32: f(uint32_t{}); return true;
    case TypeUint64: f(uint64_t{}); return true;
    case TypeInt8: f(int8_t{}); return true;
    case TypeInt16: f(int16_t{}); return true;
    case TypeInt32: f(int32_t{}); return true;
    case TypeInt64: f(int64_t{}); return true;
    case TypeReal32: f(float{}); return true;
    case TypeReal64: f(double{}); return true;
    default: return false;
  }
}

}  // namespace y7
