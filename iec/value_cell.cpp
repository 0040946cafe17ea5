// Race-free byte copies between cells and buffers (see value_cell.h). Entered by the cycle
// thread (trace and retain passes) and by host threads (forcing).
#include "iec/value_cell.h"

namespace iec {
namespace {

bool isAligned(const void* p, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

void loadBytes(void* dst, const void* src, std::size_t n) {
  auto* d = static_cast<char*>(dst);
  auto* s = static_cast<char*>(const_cast<void*>(src));
  for (std::size_t i = 0; i < n; ++i) d[i] = std::atomic_ref<char>(s[i]).load(std::memory_order_relaxed);
}

void storeBytes(void* dst, const void* src, std::size_t n) {
  auto* d = static_cast<char*>(dst);
  auto* s = static_cast<const char*>(src);
  for (std::size_t i = 0; i < n; ++i) std::atomic_ref<char>(d[i]).store(s[i], std::memory_order_relaxed);
}

// Reads a T from p: one atomic load when p is aligned for it; an 8-byte value on a 4-byte
// boundary (IEC_TIME) as two 32-bit halves, which is whole because such a cell is written by
// the cycle thread alone (see value_cell.h); anything else byte by byte.
template <class T>
T loadScalar(const void* p) {
  T v;
  if (isAligned(p, std::atomic_ref<T>::required_alignment)) {
    v = std::atomic_ref<T>(*static_cast<T*>(const_cast<void*>(p))).load(std::memory_order_relaxed);
  } else if (sizeof(T) == 8 && isAligned(p, 4)) {
    uint32_t half[2];
    half[0] = loadScalar<uint32_t>(p);
    half[1] = loadScalar<uint32_t>(static_cast<const char*>(p) + 4);
    std::memcpy(&v, half, sizeof v);
  } else {
    loadBytes(&v, p, sizeof v);
  }
  return v;
}

template <class T>
void storeScalar(void* p, T v) {
  if (isAligned(p, std::atomic_ref<T>::required_alignment)) {
    std::atomic_ref<T>(*static_cast<T*>(p)).store(v, std::memory_order_relaxed);
  } else if (sizeof(T) == 8 && isAligned(p, 4)) {
    uint32_t half[2];
    std::memcpy(half, &v, sizeof v);
    storeScalar<uint32_t>(p, half[0]);
    storeScalar<uint32_t>(static_cast<char*>(p) + 4, half[1]);
  } else {
    storeBytes(p, &v, sizeof v);
  }
}

template <class T>
void copyScalar(void* dst, const void* src) {
  storeScalar<T>(dst, loadScalar<T>(src));
}

}  // namespace

// Each side is accessed as whole as its own alignment allows, independently of the other: a
// cell (always aligned) is read or written in one access even when the buffer on the other
// side is not aligned, so a concurrent reader of the cell never sees a 1/2/4/8-byte value torn.
void atomicCopy(void* dst, const void* src, std::size_t n) {
  switch (n) {
    case 1: copyScalar<uint8_t>(dst, src); return;
    case 2: copyScalar<uint16_t>(dst, src); return;
    case 4: copyScalar<uint32_t>(dst, src); return;
    case 8: copyScalar<uint64_t>(dst, src); return;
    default: break;
  }
  auto* d = static_cast<char*>(dst);
  auto* s = static_cast<char*>(const_cast<void*>(src));
  for (std::size_t i = 0; i < n; ++i)
    std::atomic_ref<char>(d[i]).store(std::atomic_ref<char>(s[i]).load(std::memory_order_relaxed),
                                      std::memory_order_relaxed);
}

}  // namespace iec
