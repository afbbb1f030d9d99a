/*
 * Answers whether AVX2 code may run by asking the processor once and keeping the answer for every
 * later call.
 */
#include "cpu.hpp"

#if defined(LINTRIM_HAVE_AVX2_DISPATCH) && !defined(LINTRIM_PORTABLE)
#include <cpuid.h>
#endif

namespace lintrim {

bool has_avx2() {
#if defined(LINTRIM_HAVE_AVX2_DISPATCH) && !defined(LINTRIM_PORTABLE)
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0; // NOLINT(readability-isolate-declaration)
        // OSXSAVE is checked before xgetbv runs, since that instruction is unavailable without it.
        if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0)
            return false;
        unsigned lo = 0, hi = 0; // NOLINT(readability-isolate-declaration)
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        if ((lo & 6U) != 6U) return false; // XMM and YMM state
        // Leaf 7, subleaf 0 reports AVX2 in EBX.
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_AVX2) != 0;
    }();
    return has;
#else
    return false;
#endif
}

} // namespace lintrim
