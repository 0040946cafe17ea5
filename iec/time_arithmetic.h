// TIME arithmetic on IEC_TIME values: sum, difference, the two-step normalisation and the order.
// Pure functions on plain values; safe on any thread (the timer block calls them on the cycle thread).
#pragma once

#include <cstdint>

#include "iec/iec_types.h"

namespace iec {

constexpr int32_t NSEC_PER_SEC = 1000000000;

namespace detail {
// 32-bit two's-complement wrapping, done in unsigned arithmetic so that overflow is defined.
constexpr int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t wrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
}  // namespace detail

// Two single steps, each applied at most once, in this order. Both bounds are strict: a tv_nsec
// of exactly +/-1 000 000 000 is left as it is, so a result may carry one whole second in
// tv_nsec. One application suffices for sums and differences of normalised values; a value
// further out (e.g. {2, -1 500 000 000}) is moved by one step only, on purpose.
constexpr IEC_TIME normaliseTime(IEC_TIME t) {
  if (t.tv_nsec < -NSEC_PER_SEC || (t.tv_sec > 0 && t.tv_nsec < 0)) {
    t.tv_sec = detail::wrapSub(t.tv_sec, 1);
    t.tv_nsec = detail::wrapAdd(t.tv_nsec, NSEC_PER_SEC);
  }
  if (t.tv_nsec > NSEC_PER_SEC || (t.tv_sec < 0 && t.tv_nsec > 0)) {
    t.tv_sec = detail::wrapAdd(t.tv_sec, 1);
    t.tv_nsec = detail::wrapSub(t.tv_nsec, NSEC_PER_SEC);
  }
  return t;
}

// Field-by-field 32-bit wrapping sum, then normalised.
constexpr IEC_TIME timeSum(IEC_TIME a, IEC_TIME b) {
  return normaliseTime(IEC_TIME{detail::wrapAdd(a.tv_sec, b.tv_sec),
                                detail::wrapAdd(a.tv_nsec, b.tv_nsec)});
}

// Field-by-field 32-bit wrapping difference a - b, then normalised.
constexpr IEC_TIME timeDifference(IEC_TIME a, IEC_TIME b) {
  return normaliseTime(IEC_TIME{detail::wrapSub(a.tv_sec, b.tv_sec),
                                detail::wrapSub(a.tv_nsec, b.tv_nsec)});
}

// The TIME order: by tv_sec, then by tv_nsec, both as true signed values (never by a wrapped
// difference, so seconds 2^31 or more apart still compare by their values).
constexpr int timeCompare(IEC_TIME a, IEC_TIME b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

constexpr bool timeLessOrEqual(IEC_TIME a, IEC_TIME b) { return timeCompare(a, b) <= 0; }

constexpr bool sameTime(IEC_TIME a, IEC_TIME b) { return timeCompare(a, b) == 0; }

}  // namespace iec
