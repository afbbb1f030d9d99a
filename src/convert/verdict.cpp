#include "verdict.hpp"

namespace lintrim {

Verdict decide(const Evidence& e) {
    if (e.blocks == BlockClass::changed || e.size == SizeClass::below_new) return Verdict::changed;
    // Where the file was cut: what is left of the new content to write, if
    // anything; what follows L stays.
    const Verdict rest = e.blocks == BlockClass::all_new ? Verdict::cleared : Verdict::finish;
    // Cutting to the old size changes nothing, so it does not matter whether
    // it happened: what follows L was appended.
    if (e.equal_lengths) return e.blocks == BlockClass::all_old ? Verdict::anew : rest;
    // Never cut: the cut comes after the stage says "cutting". Shorter than
    // before, or another tail, is an edit; anything written, with bytes
    // appended, would need them moved.
    if (e.stage == Stage::recorded) {
        if (e.size == SizeClass::below_old || !e.tail_old) return Verdict::changed;
        if (e.blocks == BlockClass::all_old) return Verdict::anew;
        return e.size == SizeClass::old ? Verdict::finish_cut : Verdict::changed;
    }
    // Shorter than before: cut (even if nothing was written yet), what
    // follows L appended since.
    if (e.size == SizeClass::below_old) return rest;
    // Modified last as the record says, and of the old size: neither cut nor
    // appended to since.
    if (e.untouched && e.size == SizeClass::old) {
        if (!e.tail_old) return Verdict::changed;
        return e.blocks == BlockClass::all_old ? Verdict::anew : Verdict::finish_cut;
    }
    // Touched, at least the old size. The old tail there may be what was
    // never cut, or the same bytes appended after the cut; another tail may
    // be appended after the cut, or an edit of a file never cut, unless the
    // copy-back had begun, which comes after the cut.
    return e.tail_old || e.blocks == BlockClass::all_old ? Verdict::unsure : rest;
}

} // namespace lintrim
