/* Little-endian loads and stores at any byte address. The heap of a container
 * starts at its header size, which may be any value from 64 to 255, so no
 * word or double inside it can be assumed aligned. */
#ifndef Y7OLD_BYTES_H
#define Y7OLD_BYTES_H

#ifdef __cplusplus
#include <bit>
#include <cstdint>
#include <cstring>

namespace y7::old {

inline uint32_t LoadU32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void StoreU32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint64_t LoadU64(const uint8_t *p) { return uint64_t{LoadU32(p)} | uint64_t{LoadU32(p + 4)} << 32; }
inline void StoreU64(uint8_t *p, uint64_t v) {
  StoreU32(p, static_cast<uint32_t>(v));
  StoreU32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline double LoadF64(const uint8_t *p) { return std::bit_cast<double>(LoadU64(p)); }
inline void StoreF64(uint8_t *p, double v) { StoreU64(p, std::bit_cast<uint64_t>(v)); }

}  // namespace y7::old
#endif
#endif
