// Marks a function to be compiled twice where the loader can pick the build
// that suits the processor: for the x86-64 baseline (SSE2) and for AVX2,
// which doubles the width of the vector loops.  Every lane performs the same
// IEEE operations in the same order, and fused multiply-add stays off (AVX2
// does not bring FMA, and contraction is disabled), so both builds give the
// same bits.  `flatten` compiles the kernels called inside into each build.
//
// Defining TESSIK_NO_VECTOR_CLONES (the build option of the same name, off)
// leaves one baseline build.
#pragma once

#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(TESSIK_NO_VECTOR_CLONES)
#define TESSIK_VECTOR_CLONES __attribute__((target_clones("avx2", "default"), flatten))
#else
#define TESSIK_VECTOR_CLONES
#endif
