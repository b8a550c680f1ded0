#pragma once
// Two values per instruction, the vector width every x86-64 processor has (SSE2). A comparison of two
// lanes gives a mask with a lane of all ones where it holds. The strategy's loops that test many rows
// and keep no running state read their columns this way.
//
// The instructions are asked for by name: written as plain vector arithmetic, the compiler folds a
// mask and a constant into a choice per lane that it then carries out one lane at a time in ordinary
// registers, several times slower. Elsewhere (or built with MVX_PORTABLE_LANES) the same operations run
// on two plain values.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(MVX_PORTABLE_LANES)
#include <emmintrin.h>
#endif

namespace mvx::strategy::lanes {

inline constexpr std::size_t WIDTH = 2;

#if defined(__SSE2__) && !defined(MVX_PORTABLE_LANES)

struct Values {
    __m128d v;
};
struct Mask {
    __m128d v;
};

// Two consecutive values from `p` on, with no alignment asked of `p`.
inline Values load(const double* p) { return {_mm_loadu_pd(p)}; }
inline Values broadcast(double x) { return {_mm_set1_pd(x)}; }
// Two flags from `p` on, a lane of all ones for a flag that is set.
inline Mask load_flags(const std::uint8_t* p) {
    const __m128i set = _mm_set_epi64x(-std::int64_t{p[1] != 0}, -std::int64_t{p[0] != 0});
    return {_mm_castsi128_pd(set)};
}

inline Values operator-(Values a, Values b) { return {_mm_sub_pd(a.v, b.v)}; }
inline Mask operator<(Values a, Values b) { return {_mm_cmplt_pd(a.v, b.v)}; }
inline Mask operator<=(Values a, Values b) { return {_mm_cmple_pd(a.v, b.v)}; }
inline Mask operator>(Values a, Values b) { return {_mm_cmpgt_pd(a.v, b.v)}; }
inline Mask operator>=(Values a, Values b) { return {_mm_cmpge_pd(a.v, b.v)}; }
inline Mask operator==(Values a, Values b) { return {_mm_cmpeq_pd(a.v, b.v)}; }

inline Mask operator&(Mask a, Mask b) { return {_mm_and_pd(a.v, b.v)}; }
inline Mask operator|(Mask a, Mask b) { return {_mm_or_pd(a.v, b.v)}; }
inline Mask operator~(Mask a) { return {_mm_xor_pd(a.v, _mm_castsi128_pd(_mm_set1_epi64x(-1)))}; }
// `b` in the lanes where the mask holds, 0 in the others.
inline Mask keep_bits(Mask m, std::uint64_t b) {
    return {_mm_and_pd(m.v, _mm_castsi128_pd(_mm_set1_epi64x(static_cast<std::int64_t>(b))))};
}
inline Mask shift_left(Mask m, int n) { return {_mm_castsi128_pd(_mm_slli_epi64(_mm_castpd_si128(m.v), n))}; }
// One bit per lane of a comparison's mask, the first lane lowest.
inline unsigned bits(Mask m) { return static_cast<unsigned>(_mm_movemask_pd(m.v)); }
// Both lanes as whole numbers, to `out[0]` and `out[1]`.
inline void store(Mask m, std::uint64_t* out) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_castpd_si128(m.v));
}
// Both lanes as flags, 1 where the mask holds and 0 elsewhere, to `out[0]` and `out[1]`.
inline void store_flags(Mask m, std::uint8_t* out) {
    const __m128i ones = _mm_srli_epi64(_mm_castpd_si128(m.v), 63);  // 0 or 1 in bytes 0 and 8
    const int both = _mm_cvtsi128_si32(_mm_or_si128(ones, _mm_srli_si128(ones, 7)));
    const std::uint16_t flags = static_cast<std::uint16_t>(both);
    std::memcpy(out, &flags, sizeof flags);
}

#else

struct Values {
    double v[WIDTH];
};
struct Mask {
    std::uint64_t v[WIDTH];
};

template <typename F>
inline Mask each(F f) {
    Mask m;
    for (std::size_t i = 0; i < WIDTH; ++i) m.v[i] = f(i);
    return m;
}
inline std::uint64_t all_ones_if(bool c) { return c ? ~std::uint64_t{0} : 0; }

inline Values load(const double* p) { return {{p[0], p[1]}}; }
inline Values broadcast(double x) { return {{x, x}}; }
inline Mask load_flags(const std::uint8_t* p) {
    return each([&](std::size_t i) { return all_ones_if(p[i] != 0); });
}

inline Values operator-(Values a, Values b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1]}}; }
inline Mask operator<(Values a, Values b) {
    return each([&](std::size_t i) { return all_ones_if(a.v[i] < b.v[i]); });
}
inline Mask operator<=(Values a, Values b) {
    return each([&](std::size_t i) { return all_ones_if(a.v[i] <= b.v[i]); });
}
inline Mask operator>(Values a, Values b) {
    return each([&](std::size_t i) { return all_ones_if(a.v[i] > b.v[i]); });
}
inline Mask operator>=(Values a, Values b) {
    return each([&](std::size_t i) { return all_ones_if(a.v[i] >= b.v[i]); });
}
inline Mask operator==(Values a, Values b) {
    return each([&](std::size_t i) { return all_ones_if(a.v[i] == b.v[i]); });
}

inline Mask operator&(Mask a, Mask b) {
    return each([&](std::size_t i) { return a.v[i] & b.v[i]; });
}
inline Mask operator|(Mask a, Mask b) {
    return each([&](std::size_t i) { return a.v[i] | b.v[i]; });
}
inline Mask operator~(Mask a) {
    return each([&](std::size_t i) { return ~a.v[i]; });
}
inline Mask keep_bits(Mask m, std::uint64_t b) {
    return each([&](std::size_t i) { return m.v[i] & b; });
}
inline Mask shift_left(Mask m, int n) {
    return each([&](std::size_t i) { return m.v[i] << n; });
}
inline unsigned bits(Mask m) {
    return static_cast<unsigned>(m.v[0] >> 63) | static_cast<unsigned>(m.v[1] >> 63) << 1;
}
inline void store(Mask m, std::uint64_t* out) { std::memcpy(out, m.v, sizeof m.v); }
inline void store_flags(Mask m, std::uint8_t* out) {
    for (std::size_t i = 0; i < WIDTH; ++i) out[i] = static_cast<std::uint8_t>(m.v[i] >> 63);
}

#endif

// Comparisons with one number, as with two lanes holding it.
inline Mask operator<(Values a, double b) { return a < broadcast(b); }
inline Mask operator<=(Values a, double b) { return a <= broadcast(b); }
inline Mask operator>(Values a, double b) { return a > broadcast(b); }
inline Mask operator>=(Values a, double b) { return a >= broadcast(b); }

// `if_set` where `pick` holds, else `if_clear`, chosen on the values' bits. The compiler turns a choice
// between two numbers into a branch, or into a round trip through memory, either of which costs a
// loop whose choices cannot be foreseen far more than these few integer steps.
inline double choose(bool pick, double if_set, double if_clear) {
    std::uint64_t a, b;
    std::memcpy(&a, &if_set, sizeof a);
    std::memcpy(&b, &if_clear, sizeof b);
    const std::uint64_t mask = -static_cast<std::uint64_t>(pick);
    const std::uint64_t r = (a & mask) | (b & ~mask);
    double v;
    std::memcpy(&v, &r, sizeof v);
    return v;
}

}  // namespace mvx::strategy::lanes
