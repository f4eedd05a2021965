/*
 * Computes dot products and squared Euclidean distances between float vectors, with baseline,
 * AVX2, AVX-512 and NEON kernels; one level is picked per process by CPU detection and can be
 * lowered by an environment variable. Every kernel adds element k into accumulator lane k mod 16
 * in chunk order, adds the tail into the low lanes, then sums the lanes left to right from +0.0,
 * so all levels share one order of additions per lane. Public calls go through tables indexed by
 * the level's integer value: pointwise kernels through kTables, and four-by-four tiles and
 * farthest-pair scans through kTileTables. The scan finds, within row ranges of one row-major
 * matrix, the pair i < j with the largest distance. Ties go to the smaller i, then the smaller j.
 * Ranges are split so that offsets fit in 32-bit lanes. The "_with" entry points take an explicit
 * level and do not check it against detection.
 */
#include "metric.hpp"

#include <cstdlib>

#include "simd.hpp"
#if TARVEX_X86
#include <cpuid.h>
#endif

namespace tarvex {
namespace {

// Number of interleaved accumulators: element k of a vector always adds into lane k mod 16, and
// each kernel here keeps that mapping.
constexpr std::size_t kLanes = 16;

// Per-element term chosen at compile time: squared difference for the Euclidean kernels, plain
// product for the dot kernels.
template <bool Squared>
inline float term(float a, float b) noexcept {
  if constexpr (Squared) {
    const float e = a - b;
    return e * e;
  } else {
    return a * b;
  }
}

// Tail into acc[0..14], then the left-to-right horizontal sum from +0.0.
template <bool Squared>
inline float finish(float (&acc)[kLanes], const float* a, const float* b, std::size_t done,
                    std::size_t m) noexcept {
  // Tail elements done..m-1 add into lanes 0..m-done-1, always fewer than 16; e.g. m = 37 gives
  // done = 32 and adds elements 32..36 into acc[0..4].
  for (std::size_t r = 0; done + r < m; ++r) acc[r] += term<Squared>(a[done + r], b[done + r]);
  float s = 0.0f;
  for (std::size_t l = 0; l < kLanes; ++l) s += acc[l];
  return s;
}

template <bool Squared>
float kernel_baseline(const float* a, const float* b, std::size_t m) noexcept {
  float acc[kLanes] = {};
  // Length rounded down to whole 16-element chunks; m = 0 gives 0, so no chunk runs and the result
  // is the sum of sixteen zeros.
  const std::size_t whole = m / kLanes * kLanes;
  for (std::size_t c = 0; c < whole; c += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) acc[l] += term<Squared>(a[c + l], b[c + l]);
  }
  return finish<Squared>(acc, a, b, whole, m);
}

// Words EBX and ECX of CPUID leaf 7, subleaf 0, which the feature tests below read.
struct Leaf7 {
  unsigned ebx = 0, ecx = 0;  // zero where the leaf is missing
};

#if TARVEX_X86
#pragma GCC push_options
#pragma GCC target("avx,avx2")
// acc[0..7] in one register, acc[8..15] in the other; chunks in order.
template <bool Squared>
__attribute__((target("avx,avx2"))) float kernel_avx2(const float* a, const float* b,
                                                      std::size_t m) noexcept {
  // Two 8-lane registers stand for the sixteen lanes: lo takes elements c..c+7 of each chunk and
  // hi takes c+8..c+15, the same lanes acc[l] takes in the baseline.
  __m256 lo = _mm256_setzero_ps();
  __m256 hi = _mm256_setzero_ps();
  const std::size_t whole = m / kLanes * kLanes;
  for (std::size_t c = 0; c < whole; c += kLanes) {
    __m256 a0 = _mm256_loadu_ps(a + c), a1 = _mm256_loadu_ps(a + c + 8);
    __m256 b0 = _mm256_loadu_ps(b + c), b1 = _mm256_loadu_ps(b + c + 8);
    __m256 t0, t1;
    if constexpr (Squared) {
      const __m256 e0 = _mm256_sub_ps(a0, b0), e1 = _mm256_sub_ps(a1, b1);
      t0 = _mm256_mul_ps(e0, e0);
      t1 = _mm256_mul_ps(e1, e1);
    } else {
      t0 = _mm256_mul_ps(a0, b0);
      t1 = _mm256_mul_ps(a1, b1);
    }
    // A separate multiply and add per lane, the two steps term() also performs, keeps each lane's
    // additions in chunk order.
    lo = _mm256_add_ps(lo, t0);
    hi = _mm256_add_ps(hi, t1);
  }
  // The registers are stored into the sixteen-slot array so that the shared finish() adds the tail
  // and the horizontal sum the same way the baseline does.
  float acc[kLanes];
  _mm256_storeu_ps(acc, lo);
  _mm256_storeu_ps(acc + 8, hi);
  return finish<Squared>(acc, a, b, whole, m);
}
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
// The sixteen accumulators are exactly one 16-lane register.
template <bool Squared>
__attribute__((target("avx512f"))) float kernel_avx512(const float* a, const float* b,
                                                       std::size_t m) noexcept {
  // A single register holds all sixteen lanes, so the chunk loop needs one load per input and one
  // add per chunk.
  __m512 acc_v = _mm512_setzero_ps();
  const std::size_t whole = m / kLanes * kLanes;
  for (std::size_t c = 0; c < whole; c += kLanes) {
    const __m512 av = _mm512_loadu_ps(a + c), bv = _mm512_loadu_ps(b + c);
    __m512 t;
    if constexpr (Squared) {
      const __m512 e = _mm512_sub_ps(av, bv);
      t = _mm512_mul_ps(e, e);
    } else {
      t = _mm512_mul_ps(av, bv);
    }
    acc_v = _mm512_add_ps(acc_v, t);
  }
  float acc[kLanes];
  _mm512_storeu_ps(acc, acc_v);
  return finish<Squared>(acc, a, b, whole, m);
}
#pragma GCC pop_options

// Reads XCR0 (xgetbv with ECX = 0), which lists the vector register states the OS saves;
// detect_level calls it only after seeing the OSXSAVE bit, which xgetbv requires.
std::uint64_t read_xcr0() noexcept {
  std::uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

// Leaf 7 is queried once per process. When __get_cpuid_count reports the leaf missing, both words
// stay zero, so every feature test on them is false.
const Leaf7& leaf7() noexcept {
  static const Leaf7 words = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return Leaf7{};
    return Leaf7{ebx, ecx};
  }();
  return words;
}

// Tests what each build really executes, not a list of unrelated features:
// some hypervisors hide LZCNT while exposing full-width vector units.
KernelLevel detect_level() noexcept {
  // Leaf 1 reports AVX and OSXSAVE; a CPU without leaf 1 gets the baseline.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return KernelLevel::Baseline;
  const bool osxsave = ecx & (1u << 27);
  const bool avx = ecx & (1u << 28);
  if (!osxsave || !avx) return KernelLevel::Baseline;
  const std::uint64_t xcr0 = read_xcr0();
  if ((xcr0 & 0x6) != 0x6) return KernelLevel::Baseline;  // XMM and YMM state
  const bool avx2 = leaf7().ebx & (1u << 5);
  const bool avx512f = leaf7().ebx & (1u << 16);
  // AVX2 is required before AVX-512 is considered: a CPU that reports AVX-512F without AVX2 still
  // gets Baseline.
  if (!avx2) return KernelLevel::Baseline;
  if (avx512f && (xcr0 & 0xe0) == 0xe0) return KernelLevel::Avx512;  // opmask, ZMM state
  return KernelLevel::Avx2;
}
#else
// Without x86 there is no CPUID; a static zeroed Leaf7 makes both has_avx512_* queries return
// false.
const Leaf7& leaf7() noexcept {
  static constexpr Leaf7 none{};
  return none;
}

// Off x86 the choice is made at build time: Neon when TARVEX_NEON is set, otherwise Baseline.
KernelLevel detect_level() noexcept {
  return TARVEX_NEON ? KernelLevel::Neon : KernelLevel::Baseline;
}
#endif

using KernelFn = float (*)(const float*, const float*, std::size_t) noexcept;

// Pointwise kernels of one level, one per metric's raw sum.
struct KernelTable {
  KernelFn dot;
  KernelFn sq_euclid;
};

// Rows follow the integer values of KernelLevel, because callers index with
// static_cast<int>(level). A level that has no kernels of its own on this build gets baseline
// kernels in its row.
constexpr KernelTable kTables[] = {
    {kernel_baseline<false>, kernel_baseline<true>},
#if TARVEX_X86
    {kernel_avx2<false>, kernel_avx2<true>},
#else  // the compiler vectorises the baseline loop as well as NEON code does
    {kernel_baseline<false>, kernel_baseline<true>},
#endif
    {TARVEX_X86_OR(kernel_avx512<false>, kernel_baseline<false>),
     TARVEX_X86_OR(kernel_avx512<true>, kernel_baseline<true>)},
};

// The table of the process's one ARCH level; after the first call each kernel
// call pays one guard load and branch before the indirect call.
const KernelTable& active_table() noexcept {
  // Bound once to the row of the level active_kernel_level() settles on; the reference stays valid
  // because kTables is a static array.
  static const KernelTable& table = kTables[static_cast<int>(active_kernel_level())];
  return table;
}

}  // namespace

KernelLevel detected_kernel_level() noexcept {
  // ARCH: detected once per process; a function-local static is thread-safe.
  static const KernelLevel level = detect_level();
  return level;
}

// Tests bit 11 of leaf 7's ECX; false off x86 and wherever leaf 7 is missing.
bool has_avx512_vnni() noexcept { return (leaf7().ecx & (1u << 11)) != 0; }

// Needs both bits, one in leaf 7's EBX and one in its ECX.
bool has_avx512_byte_compress() noexcept {
  return (leaf7().ebx & (1u << 30)) != 0 && (leaf7().ecx & (1u << 6)) != 0;
}

// Compares against the same strings kernel_level_name returns, so on a NEON build the name neon
// maps to the Avx2 level; any other string gives nullopt.
std::optional<KernelLevel> kernel_level_named(std::string_view name) noexcept {
  for (KernelLevel level : {KernelLevel::Baseline, KernelLevel::Avx2, KernelLevel::Avx512})
    if (name == kernel_level_name(level)) return level;
  return std::nullopt;
}

// Fixed at first call: the detected level, lowered to a forced one but never raised above
// detection. E.g. detected Avx512 with forced avx2 gives Avx2; detected Avx2 with forced avx512
// stays Avx2; an unset or empty variable keeps the detected level. Later changes to the
// environment are not seen.
KernelLevel active_kernel_level() noexcept {
  static const KernelLevel level = [] {
    const KernelLevel detected = detected_kernel_level();
    const char* forced = std::getenv(kForceBuildVariable);
    if (forced == nullptr || *forced == '\0') return detected;
    const auto cap = kernel_level_named(forced);
    // A name this build does not know: the lowest, so a mistyped test run
    // still runs somewhere other than the top build rather than silently on it.
    const KernelLevel wanted = cap ? *cap : KernelLevel::Baseline;
    return static_cast<int>(wanted) < static_cast<int>(detected) ? wanted : detected;
  }();
  return level;
}

bool kernel_level_supported(KernelLevel level) noexcept {
  // A level is usable when it is no higher than the detected one; this relies on the enum's
  // integer order rising from Baseline.
  return static_cast<int>(level) <= static_cast<int>(detected_kernel_level());
}

// unknown covers any value outside the three named levels.
const char* kernel_level_name(KernelLevel level) noexcept {
  switch (level) {
    case KernelLevel::Baseline: return "baseline";
    case KernelLevel::Avx2: return TARVEX_NEON ? "neon" : "avx2";
    case KernelLevel::Avx512: return "avx512";
  }
  return "unknown";
}

// Dispatches through the active table; reads m elements of a and of b.
float dot(const float* a, const float* b, std::size_t m) noexcept {
  return active_table().dot(a, b, m);
}
float sq_euclid(const float* a, const float* b, std::size_t m) noexcept {
  return active_table().sq_euclid(a, b, m);
}
float dot(std::span<const float> a, std::span<const float> b) noexcept {
  // With spans of different lengths only the first min(size) elements count; sizes 5 and 3 sum
  // three terms.
  return dot(a.data(), b.data(), a.size() < b.size() ? a.size() : b.size());
}
float sq_euclid(std::span<const float> a, std::span<const float> b) noexcept {
  return sq_euclid(a.data(), b.data(), a.size() < b.size() ? a.size() : b.size());
}

// Indexes the table directly with the given level and checks nothing, so the caller must pass a
// level that kernel_level_supported accepts.
float dot_with(KernelLevel level, const float* a, const float* b, std::size_t m) noexcept {
  return kTables[static_cast<int>(level)].dot(a, b, m);
}
float sq_euclid_with(KernelLevel level, const float* a, const float* b, std::size_t m) noexcept {
  return kTables[static_cast<int>(level)].sq_euclid(a, b, m);
}

}  // namespace tarvex

// ---- Tiles of pairs ---------------------------------------------------------

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvex {
namespace {

// The sixteen accumulators of the pairwise kernels.
constexpr std::size_t kAccLanes = 16;
// Pairs in one tile, one per AVX-512 lane. The code treats kTileRows as four throughout (four row
// pointers, four-lane offset tables, 16-bit masks), which gives sixteen pairs.
constexpr std::size_t kTilePairs = kTileRows * kTileRows;
// Row index meaning no pair was found; farthest_in_block_with uses it to drop empty partial
// results.
constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();
// Offsets inside one scan are kept in 32-bit lanes.
constexpr std::size_t kMaxScanSpan = std::size_t{1} << 30;

// Strict order on candidates: the larger total_order_key of the distance wins, and on equal keys
// the smaller i, then the smaller j. Since no two candidates share (i, j), the winner does not
// depend on the order in which pairs are visited; e.g. (d = 2, 3, 9) beats (d = 2, 4, 5).
inline bool farther(float d, std::size_t i, std::size_t j, const BlockFarthest& best) noexcept {
  const auto k = total_order_key(d), kb = total_order_key(best.d);
  if (k != kb) return k > kb;
  return i != best.i ? i < best.i : j < best.j;
}

template <bool Squared>
void tile_baseline(const float* const* a, const float* const* b, std::size_t m,
                   float* out) noexcept {
  // Pair p is row p / kTileRows of a with row p % kTileRows of b; e.g. p = 6 is a[1] with b[2].
  // Each pair goes through the Baseline pairwise kernel, so this tile returns what dot_with and
  // sq_euclid_with give at that level.
  for (std::size_t p = 0; p < kTilePairs; ++p) {
    const float* x = a[p / kTileRows];
    const float* y = b[p % kTileRows];
    out[p] = Squared ? sq_euclid_with(KernelLevel::Baseline, x, y, m)
                     : dot_with(KernelLevel::Baseline, x, y, m);
  }
}

#if TARVEX_X86
#pragma GCC push_options
#pragma GCC target("avx,avx2")
#ifdef __clang__
// Clang ignores GCC's target pragma; the tile's lambda needs the features too.
#pragma clang attribute push(__attribute__((target("avx,avx2"))), apply_to = function)
#endif

template <bool Squared>
__attribute__((target("avx,avx2"), always_inline)) inline __m256 term_avx2(__m256 x,
                                                                           __m256 y) noexcept {
  if constexpr (Squared) {
    const __m256 e = _mm256_sub_ps(x, y);
    return _mm256_mul_ps(e, e);
  } else {
    return _mm256_mul_ps(x, y);
  }
}

// Sixteen 8-lane registers cannot hold four by four pairs of two registers
// each, so the tile runs as four passes: two rows against all four columns,
// for accumulator lanes 0..7 and then 8..15. Each lane still receives its
// terms in chunk order, and the tail only ever adds to lanes below m mod 16.
template <bool Squared>
__attribute__((target("avx,avx2"))) void tile_avx2(const float* const* a, const float* const* b,
                                                   std::size_t m, float* out) noexcept {
  // lanes[p][l] holds accumulator lane l of pair p. Each row is 64 bytes and the halves start at
  // 32-byte offsets, which the aligned stores below rely on.
  alignas(32) float lanes[kTilePairs][kAccLanes];
  const std::size_t whole = m / kAccLanes * kAccLanes;
  // Elements left after the whole chunks, 0..15.
  const int rest = static_cast<int>(m - whole);
  const __m256i lane_index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (std::size_t half = 0; half < kAccLanes; half += 8) {
    // Lane l of this half is enabled when whole + half + l < m. E.g. m = 21: rest = 5, so half 0
    // enables lanes 0..4 and half 8 enables none, since rest - 8 = -3.
    const __m256i tail_mask =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(rest - static_cast<int>(half)), lane_index);
    for (std::size_t ra = 0; ra < kTileRows; ra += 2) {
      // Offsetting each row by half makes chunk c's load cover accumulator lanes half..half+7, the
      // lanes those elements feed in the baseline.
      const float* x0 = a[ra] + half;
      const float* x1 = a[ra + 1] + half;
      const float* y0 = b[0] + half;
      const float* y1 = b[1] + half;
      const float* y2 = b[2] + half;
      const float* y3 = b[3] + half;
      __m256 acc[2][4];
      for (auto& r : acc)
        for (auto& c : r) c = _mm256_setzero_ps();
      // One chunk step adds two rows' terms against all four columns into the eight accumulators.
      const auto step = [&](__m256 u0, __m256 u1, const __m256 (&y)[4]) {
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
          acc[0][q] = _mm256_add_ps(acc[0][q], term_avx2<Squared>(u0, y[q]));
          acc[1][q] = _mm256_add_ps(acc[1][q], term_avx2<Squared>(u1, y[q]));
        }
      };
      for (std::size_t c = 0; c < whole; c += kAccLanes) {
        const __m256 y[4] = {_mm256_loadu_ps(y0 + c), _mm256_loadu_ps(y1 + c),
                             _mm256_loadu_ps(y2 + c), _mm256_loadu_ps(y3 + c)};
        step(_mm256_loadu_ps(x0 + c), _mm256_loadu_ps(x1 + c), y);
      }
      // Skipped when the tail has no element in this half, so only lanes below m mod 16 ever
      // receive tail terms.
      if (rest > static_cast<int>(half)) {
        // Masked-off lanes load as zero and so add +0.0, which leaves every
        // value but -0.0 unchanged; a -0.0 turned +0.0 cannot change the
        // horizontal sum, which starts from +0.0.
        const __m256 y[4] = {
            _mm256_maskload_ps(y0 + whole, tail_mask), _mm256_maskload_ps(y1 + whole, tail_mask),
            _mm256_maskload_ps(y2 + whole, tail_mask), _mm256_maskload_ps(y3 + whole, tail_mask)};
        step(_mm256_maskload_ps(x0 + whole, tail_mask), _mm256_maskload_ps(x1 + whole, tail_mask),
             y);
      }
      // The aligned stores hold because lanes is 32-byte aligned and every offset is a multiple of
      // eight floats.
      for (int p = 0; p < 2; ++p)
        for (int q = 0; q < 4; ++q) _mm256_store_ps(lanes[(ra + p) * kTileRows + q] + half, acc[p][q]);
    }
  }
  // Each pair's horizontal sum left to right from +0.0; across pairs the
  // compiler may vectorise, which keeps every pair's order.
  float sums[kTilePairs] = {};
  for (std::size_t l = 0; l < kAccLanes; ++l) {
    for (std::size_t p = 0; p < kTilePairs; ++p) sums[p] += lanes[p][l];
  }
  for (std::size_t p = 0; p < kTilePairs; ++p) out[p] = sums[p];
}

#pragma GCC pop_options
#ifdef __clang__
#pragma clang attribute pop
#endif

#pragma GCC push_options
#pragma GCC target("avx512f")
// GCC 12 flags the "undefined" pass-through operand inside its own unpack
// intrinsics as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Lane p of the result is the sum of pair p = 4a + b, bit-identical to the
// pairwise kernel: sixteen accumulators of one 16-lane register each, then a
// 16 x 16 transpose so that the horizontal sums run as vector additions
// across pairs, lane 0 to 15 in order from +0.0.
template <bool Squared>
__attribute__((target("avx512f"), always_inline)) inline __m512 tile_sums_avx512(
    const float* a0, const float* a1, const float* a2, const float* a3, const float* const* b,
    std::size_t m) noexcept {
  // acc[4a + b] holds the sixteen accumulator lanes of pair (a, b); all sixteen stay live across
  // the chunk loop.
  __m512 acc[kTilePairs];
  for (auto& r : acc) r = _mm512_setzero_ps();
  const std::size_t whole = m / kAccLanes * kAccLanes;
  const float* b0 = b[0];
  const float* b1 = b[1];
  const float* b2 = b[2];
  const float* b3 = b[3];
  for (std::size_t c = 0; c < whole; c += kAccLanes) {
    const __m512 x0 = _mm512_loadu_ps(a0 + c), x1 = _mm512_loadu_ps(a1 + c);
    const __m512 x2 = _mm512_loadu_ps(a2 + c), x3 = _mm512_loadu_ps(a3 + c);
    const __m512 y[4] = {_mm512_loadu_ps(b0 + c), _mm512_loadu_ps(b1 + c),
                         _mm512_loadu_ps(b2 + c), _mm512_loadu_ps(b3 + c)};
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      // Row x_k against column q lands in acc[4k + q], the layout that lane_rows and lane_cols
      // describe.
      acc[0 + q] = _mm512_add_ps(acc[0 + q], simd::term<Squared>(x0, y[q]));
      acc[4 + q] = _mm512_add_ps(acc[4 + q], simd::term<Squared>(x1, y[q]));
      acc[8 + q] = _mm512_add_ps(acc[8 + q], simd::term<Squared>(x2, y[q]));
      acc[12 + q] = _mm512_add_ps(acc[12 + q], simd::term<Squared>(x3, y[q]));
    }
  }
  if (whole < m) {
    // Low m - whole bits are set, with m - whole between 1 and 15; e.g. m = 21 sets five bits,
    // lanes 0..4.
    const auto mask = static_cast<__mmask16>((1u << (m - whole)) - 1);
    const __m512 x[4] = {_mm512_maskz_loadu_ps(mask, a0 + whole),
                         _mm512_maskz_loadu_ps(mask, a1 + whole),
                         _mm512_maskz_loadu_ps(mask, a2 + whole),
                         _mm512_maskz_loadu_ps(mask, a3 + whole)};
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      const __m512 y = _mm512_maskz_loadu_ps(mask, b[q] + whole);
#pragma GCC unroll 4
      for (int p = 0; p < 4; ++p) {
        const __m512 t = simd::term<Squared>(x[p], y);
        // The masked add leaves lanes at or above m - whole untouched, so unlike the AVX2 tail no
        // zero term reaches them.
        acc[4 * p + q] = _mm512_mask_add_ps(acc[4 * p + q], mask, acc[4 * p + q], t);
      }
    }
  }
  return simd::transposed_sums(acc);
}

template <bool Squared>
__attribute__((target("avx512f"))) void tile_avx512(const float* const* a, const float* const* b,
                                                    std::size_t m, float* out) noexcept {
  // Lane p of the sums goes to out[p], with p = 4a + b as in tile_baseline.
  _mm512_storeu_ps(out, tile_sums_avx512<Squared>(a[0], a[1], a[2], a[3], b, m));
}

// Offsets (a, b) of the sixteen lanes of a tile.
__attribute__((target("avx512f"), always_inline)) inline __m512i lane_rows() noexcept {
  // Lane p belongs to row offset p / 4; lane_cols gives p % 4.
  return _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
}
__attribute__((target("avx512f"), always_inline)) inline __m512i lane_cols() noexcept {
  return _mm512_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3);
}

// Each lane keeps its own farthest pair (the first in row-then-column order
// on ties, since it only moves on a strictly larger key); the lanes are
// combined once at the end.
template <bool Squared>
__attribute__((target("avx512f"))) BlockFarthest scan_avx512(const float* values, std::size_t dim,
                                                             Metric metric, std::size_t ib,
                                                             std::size_t ie, std::size_t jb,
                                                             std::size_t je) noexcept {
  (void)metric;  // fixed by Squared
  const __m512i sign_free = _mm512_set1_epi32(0x7fffffff);
  // Every lane starts at the lowest int32 key with best_i = -1, which marks a lane that never
  // accepted a pair.
  __m512i best_key = _mm512_set1_epi32(std::numeric_limits<std::int32_t>::min());
  __m512 best_d = _mm512_setzero_ps();
  __m512i best_i = _mm512_set1_epi32(-1), best_j = _mm512_set1_epi32(-1);
  const __m512i rows = lane_rows(), cols = lane_cols();
  // Rows lie dim floats apart in one row-major matrix.
  const auto row = [&](std::size_t r) { return values + r * dim; };

  for (std::size_t i0 = ib; i0 < ie; i0 += kTileRows) {
    // Rows past the block repeat its last row; their lanes are masked off.
    const float* a0 = row(i0);
    const float* a1 = row(std::min(i0 + 1, ie - 1));
    const float* a2 = row(std::min(i0 + 2, ie - 1));
    const float* a3 = row(std::min(i0 + 3, ie - 1));
    // Row offsets relative to ib for the four rows of this tile, held as int32 because ranges are
    // capped at kMaxScanSpan.
    const __m512i i_rel = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(i0 - ib)), rows);
    // Columns start at i0 + 1 at the earliest, so no tile lying wholly on or below the diagonal is
    // computed; pairs with j <= i inside a tile are masked below.
    for (std::size_t j0 = std::max(jb, i0 + 1); j0 < je; j0 += kTileRows) {
      const float* b[4] = {row(j0), row(std::min(j0 + 1, je - 1)), row(std::min(j0 + 2, je - 1)),
                           row(std::min(j0 + 3, je - 1))};
      const __m512 d =
          simd::distances_from_sums<Squared>(tile_sums_avx512<Squared>(a0, a1, a2, a3, b, dim));
      const __m512i bits = _mm512_castps_si512(d);
      // Maps the float's bits to a signed integer that orders like the value: non-negative floats
      // keep their bits and negative ones have their magnitude bits flipped, so -2.0 gets a
      // smaller key than -1.0.
      const __m512i key =
          _mm512_xor_si512(bits, _mm512_and_si512(_mm512_srai_epi32(bits, 31), sign_free));
      __mmask16 valid = 0xFFFF;
      // The full mask holds only when the tile lies strictly above the diagonal and inside both
      // ranges; otherwise each lane is tested. E.g. i0 = 0, j0 = 1: lane 0 is (0, 1) and valid,
      // while lane 4 is (1, 1) and dropped.
      if (j0 < i0 + kTileRows || j0 + kTileRows > je || i0 + kTileRows > ie) {
        valid = 0;
        for (unsigned p = 0; p < kTilePairs; ++p) {
          const std::size_t i = i0 + p / kTileRows, j = j0 + p % kTileRows;
          if (i < ie && j < je && i < j) valid = static_cast<__mmask16>(valid | (1u << p));
        }
      }
      // Only a strictly greater key is taken, so a lane keeps the first pair it saw among equal
      // keys; lanes outside valid never change.
      const __mmask16 better = _mm512_mask_cmpgt_epi32_mask(valid, key, best_key);
      const __m512i j_rel = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(j0 - jb)), cols);
      best_key = _mm512_mask_mov_epi32(best_key, better, key);
      best_d = _mm512_mask_mov_ps(best_d, better, d);
      best_i = _mm512_mask_mov_epi32(best_i, better, i_rel);
      best_j = _mm512_mask_mov_epi32(best_j, better, j_rel);
    }
  }
  alignas(64) float d[kTilePairs];
  alignas(64) std::int32_t bi[kTilePairs], bj[kTilePairs];
  _mm512_store_ps(d, best_d);
  _mm512_store_si512(bi, best_i);
  _mm512_store_si512(bj, best_j);
  // When no valid pair lies in the ranges, the result keeps kNoRow in i and j.
  BlockFarthest best{-std::numeric_limits<float>::infinity(), kNoRow, kNoRow};
  for (std::size_t p = 0; p < kTilePairs; ++p) {
    // Lanes that never accepted a pair still hold -1 and are skipped.
    if (bi[p] < 0) continue;
    const std::size_t i = ib + static_cast<std::size_t>(bi[p]);
    const std::size_t j = jb + static_cast<std::size_t>(bj[p]);
    // Combining the lanes through farther() applies the same row-then-column tie-break across
    // lanes.
    if (farther(d[p], i, j, best)) best = {d[p], i, j};
  }
  return best;
}

// Rows [begin, end) against four fixed rows, finished in vector lanes:
// out[(r - begin) * stride + q] = the distance of row r (or of listed[r -
// begin], given a list) to b[q], 0 where the row is that one itself (`cols`
// names the four).
template <bool Squared>
__attribute__((target("avx512f"))) void rows4_avx512(const float* values, std::size_t dim,
                                                    const std::size_t* cols, std::size_t begin,
                                                    std::size_t end, const std::uint32_t* listed,
                                                    float* out, std::size_t stride) noexcept {
  const float* b[kTileRows];
  // The four fixed rows, taken by index cols[q] into values.
  for (std::size_t q = 0; q < kTileRows; ++q) b[q] = values + cols[q] * dim;
  const auto index = [&](std::size_t r) -> std::size_t {
    // Indices past the end clamp to the last row, so a short final tile recomputes that row; its
    // lanes are not stored.
    r = std::min(r, end - 1);
    return listed != nullptr ? listed[r - begin] : r;
  };
  const auto row = [&](std::size_t r) { return values + index(r) * dim; };
  for (std::size_t i0 = begin; i0 < end; i0 += kTileRows) {
    __m512 d = simd::distances_from_sums<Squared>(
        tile_sums_avx512<Squared>(row(i0), row(i0 + 1), row(i0 + 2), row(i0 + 3), b, dim));
    unsigned self = 0;
    if (listed == nullptr) {
      for (std::size_t q = 0; q < kTileRows; ++q) {
        // Without a list, row r equals cols[q] exactly when cols[q] - i0 is 0..3, which marks lane
        // (cols[q] - i0) * 4 + q; e.g. i0 = 8 and cols[1] = 10 mark lane 9.
        if (cols[q] >= i0 && cols[q] < i0 + kTileRows) self |= 1u << ((cols[q] - i0) * kTileRows + q);
      }
    } else {
      for (std::size_t p = 0; p < kTileRows; ++p) {
        for (std::size_t q = 0; q < kTileRows; ++q) {
          // With a list the row indices are compared directly; clamped padding rows may match too,
          // but their lanes are not written.
          if (index(i0 + p) == cols[q]) self |= 1u << (p * kTileRows + q);
        }
      }
    }
    // Self-pairs read exactly 0 rather than the computed value.
    d = _mm512_mask_mov_ps(d, static_cast<__mmask16>(self), _mm512_setzero_ps());
    float* o = out + (i0 - begin) * stride;
    // Rows of this tile inside the range, 1..4; row p's four distances are 128-bit part p of d and
    // go to out + p * stride.
    const std::size_t rows = std::min(kTileRows, end - i0);
    _mm_storeu_ps(o, _mm512_castps512_ps128(d));
    if (rows > 1) _mm_storeu_ps(o + stride, _mm512_extractf32x4_ps(d, 1));
    if (rows > 2) _mm_storeu_ps(o + 2 * stride, _mm512_extractf32x4_ps(d, 2));
    if (rows > 3) _mm_storeu_ps(o + 3 * stride, _mm512_extractf32x4_ps(d, 3));
  }
}

#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif  // TARVEX_X86

#if TARVEX_NEON
template <bool Squared>
inline float32x4_t term_neon(float32x4_t x, float32x4_t y) noexcept {
  if constexpr (Squared) {
    const float32x4_t e = vsubq_f32(x, y);
    return vmulq_f32(e, e);
  } else {
    return vmulq_f32(x, y);
  }
}

// Thirty-two 4-lane registers hold the sixteen pairs' accumulators for four
// of their sixteen lanes at a time, with the rows' four lanes beside them:
// four passes, each lane still receiving its terms in chunk order. The tail
// runs on copies padded with zeros, whose +0.0 terms leave every lane but a
// -0.0 unchanged, and that cannot change the horizontal sum from +0.0.
template <bool Squared>
void tile_neon(const float* const* a, const float* const* b, std::size_t m,
               float* out) noexcept {
  float lanes[kTilePairs][kAccLanes];
  // rest is m mod 16, the tail length.
  const std::size_t whole = m / kAccLanes * kAccLanes, rest = m - whole;
  // Zero-padded copies of the tail, rows 0..3 from a and 4..7 from b; the tail step loads from
  // these copies and never from input memory past element m - 1.
  float tail[2 * kTileRows][kAccLanes] = {};
  for (std::size_t r = 0; r < kTileRows; ++r) {
    for (std::size_t k = 0; k < rest; ++k) {
      tail[r][k] = a[r][whole + k];
      tail[kTileRows + r][k] = b[r][whole + k];
    }
  }
  // Four passes, one per group of four accumulator lanes; quarter shifts each chunk's load to
  // those lanes.
  for (std::size_t quarter = 0; quarter < kAccLanes; quarter += 4) {
    float32x4_t acc[kTileRows][kTileRows];
    for (auto& row : acc)
      for (auto& v : row) v = vdupq_n_f32(0.0f);
    const auto step = [&](const float* const (&x)[kTileRows], const float* const (&y)[kTileRows]) {
      float32x4_t u[kTileRows], w[kTileRows];
      for (std::size_t r = 0; r < kTileRows; ++r) {
        u[r] = vld1q_f32(x[r]);
        w[r] = vld1q_f32(y[r]);
      }
#pragma GCC unroll 4
      for (std::size_t p = 0; p < kTileRows; ++p)
#pragma GCC unroll 4
        for (std::size_t q = 0; q < kTileRows; ++q)
          acc[p][q] = vaddq_f32(acc[p][q], term_neon<Squared>(u[p], w[q]));
    };
    for (std::size_t c = 0; c < whole; c += kAccLanes) {
      const float* const x[kTileRows] = {a[0] + c + quarter, a[1] + c + quarter,
                                         a[2] + c + quarter, a[3] + c + quarter};
      const float* const y[kTileRows] = {b[0] + c + quarter, b[1] + c + quarter,
                                         b[2] + c + quarter, b[3] + c + quarter};
      step(x, y);
    }
    // E.g. m = 21: rest = 5, so passes 0 and 4 add tail terms and passes 8 and 12 do not.
    if (rest > quarter) {
      const float* const x[kTileRows] = {tail[0] + quarter, tail[1] + quarter, tail[2] + quarter,
                                         tail[3] + quarter};
      const float* const y[kTileRows] = {tail[4] + quarter, tail[5] + quarter, tail[6] + quarter,
                                         tail[7] + quarter};
      step(x, y);
    }
    for (std::size_t p = 0; p < kTileRows; ++p)
      for (std::size_t q = 0; q < kTileRows; ++q)
        vst1q_f32(lanes[p * kTileRows + q] + quarter, acc[p][q]);
  }
  // Each pair's lanes are summed 0..15 from +0.0, the same order finish() uses.
  for (std::size_t p = 0; p < kTilePairs; ++p) {
    float sum = 0.0f;
    for (std::size_t l = 0; l < kAccLanes; ++l) sum += lanes[p][l];
    out[p] = sum;
  }
}
#endif  // TARVEX_NEON

using TileFn = void (*)(const float* const*, const float* const*, std::size_t, float*) noexcept;

// For builds without a vector scan: tiles of sums, finished pair by pair.
template <TileFn Tile>
BlockFarthest scan_generic(const float* values, std::size_t dim, Metric metric, std::size_t ib,
                           std::size_t ie, std::size_t jb, std::size_t je) noexcept {
  // Starts empty with kNoRow and is returned unchanged when no pair i < j lies in the ranges.
  BlockFarthest best{-std::numeric_limits<float>::infinity(), kNoRow, kNoRow};
  const auto row = [&](std::size_t r) { return values + r * dim; };
  float sums[kTilePairs];
  for (std::size_t i0 = ib; i0 < ie; i0 += kTileRows) {
    const float* a[4];
    // Rows past ie repeat row ie - 1 so the tile always has four readable pointers; their pairs
    // are skipped below.
    for (std::size_t r = 0; r < kTileRows; ++r) a[r] = row(std::min(i0 + r, ie - 1));
    for (std::size_t j0 = std::max(jb, i0 + 1); j0 < je; j0 += kTileRows) {
      const float* b[4];
      for (std::size_t r = 0; r < kTileRows; ++r) b[r] = row(std::min(j0 + r, je - 1));
      // Fills sums with sixteen raw sums, pair p being row p / 4 with column p % 4.
      Tile(a, b, dim, sums);
      for (std::size_t p = 0; p < kTilePairs; ++p) {
        const std::size_t i = i0 + p / kTileRows, j = j0 + p % kTileRows;
        // Drops padding rows and columns, and pairs on or below the diagonal.
        if (i >= ie || j >= je || j <= i) continue;
        // distance_from_sum turns the raw sum into the metric's distance before the comparison.
        const float d = distance_from_sum(metric, sums[p]);
        if (farther(d, i, j, best)) best = {d, i, j};
      }
    }
  }
  return best;
}

using ScanFn = BlockFarthest (*)(const float*, std::size_t, Metric, std::size_t, std::size_t,
                                 std::size_t, std::size_t) noexcept;

// One row per level: tile kernels that return raw sums, and a scan per metric; the cosine scan
// works from dot sums, the Euclidean one from squared-difference sums.
struct TileTable {
  TileFn dot;
  TileFn sq_euclid;
  ScanFn scan_cosine;
  ScanFn scan_euclidean;
};

// Same row order as kTables. On NEON builds the second row uses the NEON tile and the third falls
// back to baseline; on builds with neither, every row is baseline.
constexpr TileTable kTileTables[] = {
    {tile_baseline<false>, tile_baseline<true>, scan_generic<tile_baseline<false>>,
     scan_generic<tile_baseline<true>>},
#if TARVEX_X86
    {tile_avx2<false>, tile_avx2<true>, scan_generic<tile_avx2<false>>,
     scan_generic<tile_avx2<true>>},
    {tile_avx512<false>, tile_avx512<true>, scan_avx512<false>, scan_avx512<true>},
#elif TARVEX_NEON
    {tile_neon<false>, tile_neon<true>, scan_generic<tile_neon<false>>,
     scan_generic<tile_neon<true>>},
    {tile_baseline<false>, tile_baseline<true>, scan_generic<tile_baseline<false>>,
     scan_generic<tile_baseline<true>>},
#else
    {tile_baseline<false>, tile_baseline<true>, scan_generic<tile_baseline<false>>,
     scan_generic<tile_baseline<true>>},
    {tile_baseline<false>, tile_baseline<true>, scan_generic<tile_baseline<false>>,
     scan_generic<tile_baseline<true>>},
#endif
};

}  // namespace

bool rows4_with(KernelLevel level, const float* values, std::size_t dim, Metric metric,
                const std::size_t* cols, std::size_t begin, std::size_t end,
                const std::uint32_t* listed, float* out, std::size_t stride) noexcept {
#if TARVEX_X86
  // Only the AVX-512 level has a rows-by-four kernel; false tells the caller that nothing was
  // written to out.
  if (level != KernelLevel::Avx512) return false;
  // Euclidean uses squared-difference sums; any other metric takes the dot-product path.
  if (metric == Metric::Euclidean) {
    rows4_avx512<true>(values, dim, cols, begin, end, listed, out, stride);
  } else {
    rows4_avx512<false>(values, dim, cols, begin, end, listed, out, stride);
  }
  return true;
#else
  (void)level, (void)values, (void)dim, (void)metric, (void)cols, (void)begin, (void)end,
      (void)listed, (void)out, (void)stride;
  return false;
#endif
}

void dot_tile_with(KernelLevel level, const float* const* a_rows, const float* const* b_rows,
                   std::size_t m, float* out) noexcept {
  // Writes sixteen sums to out, pair p being a_rows[p / 4] with b_rows[p % 4]; the level is not
  // checked against detection.
  kTileTables[static_cast<int>(level)].dot(a_rows, b_rows, m, out);
}
void sq_euclid_tile_with(KernelLevel level, const float* const* a_rows,
                         const float* const* b_rows, std::size_t m, float* out) noexcept {
  kTileTables[static_cast<int>(level)].sq_euclid(a_rows, b_rows, m, out);
}

BlockFarthest farthest_in_block_with(KernelLevel level, const float* values, std::size_t dim,
                                     Metric metric, std::size_t i_begin, std::size_t i_end,
                                     std::size_t j_begin, std::size_t j_end) noexcept {
  const TileTable& table = kTileTables[static_cast<int>(level)];
  // Picks the scan by metric; any metric other than Euclidean uses the cosine scan.
  const ScanFn scan = metric == Metric::Euclidean ? table.scan_euclidean : table.scan_cosine;
  BlockFarthest best{-std::numeric_limits<float>::infinity(), kNoRow, kNoRow};
  for (std::size_t ib = i_begin; ib < i_end; ib += kMaxScanSpan) {
    // Written as i_end - ib > span rather than ib + span, so the bound cannot overflow size_t near
    // its maximum.
    const std::size_t ie = i_end - ib > kMaxScanSpan ? ib + kMaxScanSpan : i_end;
    for (std::size_t jb = j_begin; jb < j_end; jb += kMaxScanSpan) {
      const std::size_t je = j_end - jb > kMaxScanSpan ? jb + kMaxScanSpan : j_end;
      // A chunk with je <= ib + 1 cannot hold j > i for any of its rows; e.g. ib = 5, je = 6
      // leaves only j = 5.
      if (je <= ib + 1) continue;
      const BlockFarthest part = scan(values, dim, metric, ib, ie, jb, je);
      // Chunks with no pair are skipped through kNoRow, and farther() keeps the tie-break across
      // chunks as it does within them.
      if (part.i != kNoRow && farther(part.d, part.i, part.j, best)) best = part;
    }
  }
  return best;
}

BlockFarthest farthest_in_block(const float* values, std::size_t dim, Metric metric,
                                std::size_t i_begin, std::size_t i_end, std::size_t j_begin,
                                std::size_t j_end) noexcept {
  // The same scan at the process's active level.
  return farthest_in_block_with(active_kernel_level(), values, dim, metric, i_begin, i_end,
                                j_begin, j_end);
}

}  // namespace tarvex
