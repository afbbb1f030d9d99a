// What the processor offers beyond what the build assumes, asked at run time.
#pragma once

namespace lintrim {

// Whether the processor has AVX2 and the system saves its registers: asked
// of the processor itself, since static C libraries (musl's) may not say.
// False where the build has no AVX2 code to choose.
bool has_avx2();

} // namespace lintrim
