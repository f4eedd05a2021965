#pragma once

// The x86 vector builds compile only where their instructions exist; on other
// processors each kernel family has its portable build alone, which gives the
// same bits.
#if defined(__x86_64__) || defined(__i386__)
#define TARVEX_X86 1
#include <immintrin.h>
#else
#define TARVEX_X86 0
#endif
// Advanced SIMD is part of every ARMv8-A processor, so its builds need no
// detection.
#if defined(__aarch64__)
#define TARVEX_NEON 1
#include <arm_neon.h>
#else
#define TARVEX_NEON 0
#endif

// A dispatch-table entry for an x86 build: the portable build where there is none.
// The middle level's entries are the NEON builds on ARM64, where a family has one.
#if TARVEX_X86
#define TARVEX_X86_OR(x86, portable) x86
#else
#define TARVEX_X86_OR(x86, portable) portable
#endif
