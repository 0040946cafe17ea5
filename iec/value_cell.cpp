// Race-free byte copies between cells and buffers (see value_cell.h). Entered by the cycle
// thread (trace and retain passes) and by host threads (forcing).
#include "iec/value_cell.h"

namespace iec {
namespace {

template <class T>
bool copyScalar(void* dst, const void* src) {
  auto d = reinterpret_cast<std::uintptr_t>(dst);
  auto s = reinterpret_cast<std::uintptr_t>(src);
  if (d % alignof(T) != 0 || s % alignof(T) != 0) return false;
  T v = std::atomic_ref<T>(*const_cast<T*>(static_cast<const T*>(src))).load(std::memory_order_relaxed);
  std::atomic_ref<T>(*static_cast<T*>(dst)).store(v, std::memory_order_relaxed);
  return true;
}

}  // namespace

void atomicCopy(void* dst, const void* src, std::size_t n) {
  switch (n) {
    case 1: if (copyScalar<uint8_t>(dst, src)) return; break;
    case 2: if (copyScalar<uint16_t>(dst, src)) return; break;
    case 4: if (copyScalar<uint32_t>(dst, src)) return; break;
    case 8: if (copyScalar<uint64_t>(dst, src)) return; break;
    default: break;
  }
  // 4-aligned 8-byte values (IEC_TIME) go as two halves, everything else byte by byte.
  if (n == 8 && copyScalar<uint32_t>(dst, src)) {
    copyScalar<uint32_t>(static_cast<char*>(dst) + 4, static_cast<const char*>(src) + 4);
    return;
  }
  auto* d = static_cast<char*>(dst);
  auto* s = static_cast<char*>(const_cast<void*>(src));
  for (std::size_t i = 0; i < n; ++i)
    std::atomic_ref<char>(d[i]).store(std::atomic_ref<char>(s[i]).load(std::memory_order_relaxed),
                                      std::memory_order_relaxed);
}

}  // namespace iec
