// Little- and big-endian loads and stores on byte buffers. File headers, record buffers and index
// nodes are read and written through these (memcpy, no casts into buffers, no alignment needs).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace travo {

template <typename T>
inline T ByteSwap(T value) {
  static_assert(std::is_integral_v<T>);
  if constexpr (sizeof(T) == 1) {
    return value;
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(value)));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(value)));
  } else {
    return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(value)));
  }
}

template <typename T>
inline T LoadLE(const void* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = ByteSwap(value);
  return value;
}

template <typename T>
inline T LoadBE(const void* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = ByteSwap(value);
  return value;
}

template <typename T>
inline void StoreLE(void* p, T value) {
  if constexpr (std::endian::native == std::endian::big) value = ByteSwap(value);
  std::memcpy(p, &value, sizeof value);
}

template <typename T>
inline void StoreBE(void* p, T value) {
  if constexpr (std::endian::native == std::endian::little) value = ByteSwap(value);
  std::memcpy(p, &value, sizeof value);
}

inline uint16_t LoadLE16(const void* p) { return LoadLE<uint16_t>(p); }
inline uint32_t LoadLE32(const void* p) { return LoadLE<uint32_t>(p); }
inline uint64_t LoadLE64(const void* p) { return LoadLE<uint64_t>(p); }
inline uint16_t LoadBE16(const void* p) { return LoadBE<uint16_t>(p); }
inline uint32_t LoadBE32(const void* p) { return LoadBE<uint32_t>(p); }
inline uint64_t LoadBE64(const void* p) { return LoadBE<uint64_t>(p); }
inline void StoreLE16(void* p, uint16_t v) { StoreLE(p, v); }
inline void StoreLE32(void* p, uint32_t v) { StoreLE(p, v); }
inline void StoreLE64(void* p, uint64_t v) { StoreLE(p, v); }
inline void StoreBE16(void* p, uint16_t v) { StoreBE(p, v); }
inline void StoreBE32(void* p, uint32_t v) { StoreBE(p, v); }
inline void StoreBE64(void* p, uint64_t v) { StoreBE(p, v); }

inline double LoadLEDouble(const void* p) { return std::bit_cast<double>(LoadLE64(p)); }
inline void StoreLEDouble(void* p, double v) { StoreLE64(p, std::bit_cast<uint64_t>(v)); }

}  // namespace travo
