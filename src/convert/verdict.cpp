#include "verdict.hpp"

#include <algorithm>
#include <iterator>

namespace lintrim {

void Blocks::note(std::string_view file, std::string_view now, std::string_view was, off_t at,
                  off_t length) {
    constexpr off_t block = 512;
    if (at >= length) {
        tail_old = tail_old && file == was.substr(0, file.size());
        return;
    }
    // Each block is new up to some byte and old from some byte on; it is one
    // the rewrite can leave if the first comes no earlier than the second.
    for (std::size_t u = 0; u < file.size();) {
        const std::size_t v =
            std::min(file.size(),
                     u + static_cast<std::size_t>(block - (at + static_cast<off_t>(u)) % block));
        const std::string_view f = file.substr(u, v - u);
        // Most blocks are wholly new or wholly old: a compare of the whole
        // block says so at memcmp's speed.
        const bool is_new = now.substr(u, f.size()) == f;
        const bool is_old = was.substr(u, f.size()) == f;
        const std::size_t new_to =
            is_new ? f.size()
                   : static_cast<std::size_t>(
                         std::mismatch(f.begin(), f.end(), now.begin() + u).first - f.begin());
        const std::size_t old_from =
            is_new || is_old ? (is_old ? 0 : f.size())
                             : static_cast<std::size_t>(
                                   std::mismatch(f.rbegin(), f.rend(),
                                                 std::make_reverse_iterator(was.begin() + v))
                                       .first.base() -
                                   f.begin());
        if (new_to < old_from) {
            if (known) edited_from = at + static_cast<off_t>(u);
            edited_to = at + static_cast<off_t>(v);
            known = false;
        }
        all_old = all_old && old_from == 0;
        all_new = all_new && new_to == f.size();
        u = v;
    }
}

Evidence evidence_of(const Rewrite& rw, off_t size, bool untouched, const Blocks& b) {
    Evidence e;
    e.equal_lengths = rw.length == rw.old_size;
    e.size = size < rw.length                        ? SizeClass::below_new
             : size == rw.length && !e.equal_lengths ? SizeClass::new_length
             : size < rw.old_size                    ? SizeClass::below_old
             : size == rw.old_size                   ? SizeClass::old
                                                     : SizeClass::grown;
    e.blocks = !b.known    ? BlockClass::changed
               : b.all_old ? BlockClass::all_old
               : b.all_new ? BlockClass::all_new
                           : BlockClass::mixed;
    e.tail_old = b.tail_old;
    e.untouched = untouched;
    return e;
}

Verdict decide(const Evidence& e) {
    if (e.blocks == BlockClass::changed || e.size == SizeClass::below_new) return Verdict::changed;
    // Where the file was cut: what is left of the new content to write, if
    // anything; what follows L stays.
    const Verdict rest = e.blocks == BlockClass::all_new ? Verdict::cleared : Verdict::finish;
    // Cutting to the old size changes nothing, so it does not matter whether
    // it happened: what follows L was appended.
    if (e.equal_lengths) return e.blocks == BlockClass::all_old ? Verdict::anew : rest;
    // Of the new length: cut (deleting exactly what the cut takes from a file
    // not yet cut is the one edit that looks the same).
    if (e.size == SizeClass::new_length) return rest;
    // Modified last as the record says: neither cut nor appended to, nor
    // edited but by someone who set the time back.
    if (e.untouched) {
        if (e.size != SizeClass::old || !e.tail_old) return Verdict::changed;
        return e.blocks == BlockClass::all_old ? Verdict::anew : Verdict::finish_cut;
    }
    // Nothing written, and touched since: cut and appended to, or never cut
    // and edited or touched. Of the old size with the old end there, it
    // holds the old content byte for byte (restored from a backup, say), and
    // what a fresh run makes of it is right whichever history it has.
    if (e.blocks == BlockClass::all_old)
        return e.size == SizeClass::old && e.tail_old ? Verdict::anew : Verdict::unsure;
    // Written, so cut first: what follows L was appended since. But from S on
    // the old end there may be the end never cut, or the same bytes appended.
    if (e.tail_old && e.size != SizeClass::below_old) return Verdict::unsure;
    return rest;
}

Verdict decide_replaced(const Evidence& e, bool prefix_old) {
    return prefix_old && e.size == SizeClass::old && e.blocks == BlockClass::all_old && e.tail_old
               ? Verdict::anew
               : Verdict::unsure;
}

} // namespace lintrim
