// What the processor offers beyond what the build assumes, asked at run time.
#pragma once

namespace lintrim {

// Whether the processor has AVX2 and the system saves its registers: asked
// of the processor itself, since static C libraries (musl's) may not say.
// False where the build has no AVX2 code to choose.
bool has_avx2();

// Whether to use AVX2 on a span of this many bytes: only where it is long
// enough to pay for asking, since a hypervisor traps the question (CPUID),
// microseconds each time, more than a small file takes to convert.
inline bool avx2_for(long long bytes) {
    return bytes >= 4096 && has_avx2();
}

} // namespace lintrim
