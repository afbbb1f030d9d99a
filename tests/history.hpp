// Every history that can bring an interrupted rewrite of a file to the next
// run: a kill at each step, a power cut that keeps any part of what was
// written (any data blocks; the record and the inode each as of any moment,
// which covers what a journal keeps in order), then bytes appended, an edit
// in place, or a touch of the time. Each comes with the endings that are
// right for it. Pure: no files.
#pragma once

#include "convert/verdict.hpp"
#include "model.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace lintrim::testing {

struct History {
    std::string what;
    std::string file;              // what the file holds when the next run comes
    bool untouched = true;         // modified as last when the rewrite was recorded
    bool cut = false;              // the cut happened, and reached the disk
    bool edit = false;             // edited in place since: right is a refusal
    bool in_reach = true;          // false: an edit that this design cannot tell
    std::set<std::string> wants{}; // the right endings, when not an edit
    bool replaced = false;         // another file renamed over it, with no record
};

// A rewrite of old, and the file its verdict v leaves of file; "" for a refusal.
struct Rewrite1 {
    std::string old_text, new_text;
    off_t from = 0;
    Rewrite rw;

    explicit Rewrite1(std::string old) : old_text(std::move(old)), new_text(model(old_text)) {
        from = plan_for(old_text, {}).from;
        rw.from = from;
        rw.length = static_cast<off_t>(new_text.size());
        rw.old_size = static_cast<off_t>(old_text.size());
    }

    std::string outcome(Verdict v, const std::string& file) const {
        const auto n = static_cast<std::size_t>(rw.length);
        if (v == Verdict::anew) return model(file);
        if (v == Verdict::finish_cut) return new_text;
        const bool finish = v == Verdict::finish || v == Verdict::cleared;
        return finish && file.size() >= n ? new_text + model(file.substr(n)) : "";
    }

    // What the next run sees of a history.
    Evidence evidence(const History& h) const {
        Blocks b;
        const auto size = static_cast<off_t>(h.file.size());
        const std::string_view f = h.file;
        const auto l = static_cast<std::size_t>(rw.length);
        const auto at = static_cast<std::size_t>(from);
        if (size >= rw.length) {
            b.note(f.substr(at, l - at), std::string_view(new_text).substr(at),
                   std::string_view(old_text).substr(at), from, rw.length);
            const std::size_t end = std::min(f.size(), old_text.size());
            if (end > l)
                b.note(f.substr(l, end - l), {}, std::string_view(old_text).substr(l), rw.length,
                       rw.length);
        }
        return evidence_of(rw, size, h.untouched, b);
    }

    // Every history. The record's stage tells nothing: a file system without
    // a journal can keep the cut and lose the stage written before it.
    std::vector<History> histories() const {
        const std::size_t s = old_text.size(), l = new_text.size();
        const auto at = static_cast<std::size_t>(from);
        // The run's steps after its content is on disk: the cut (the inode),
        // and the new content from `from` to L, written 512-byte block by
        // block (data, and the inode's time).
        std::vector<std::size_t> ends;
        for (std::size_t e = at - at % 512 + 512; e < l; e += 512)
            ends.push_back(e);
        ends.push_back(l);
        const std::size_t writes = ends.size();
        // The file after `cut`, with the writes in mask done.
        const auto state = [&](bool cut, unsigned mask) {
            std::string f = old_text;
            for (std::size_t i = 0, b = at; i < writes; b = ends[i++])
                if ((mask >> i & 1) != 0) f.replace(b, ends[i] - b, new_text, b, ends[i] - b);
            if (cut) f.resize(l);
            return f;
        };
        std::vector<History> left; // as the interruption left the file
        // Killed: all that came before stays.
        left.push_back({"killed before the cut", old_text, true});
        for (std::size_t k = 0; k <= writes; ++k)
            left.push_back({"killed after the cut and " + std::to_string(k) + " writes",
                            state(true, (1U << k) - 1), false, true});
        // Cut off by power after k writes: the inode and the data blocks each
        // as of any moment.
        for (std::size_t k = 0; k <= writes; ++k)
            for (unsigned mask = 0; mask < 1U << k; ++mask)
                for (bool cut : {false, true})
                    left.push_back({"power cut after " + std::to_string(k) + " writes",
                                    state(cut, mask), !cut, cut});
        left.push_back({"finished, record left", new_text, false, true});

        std::vector<History> all;
        const std::string cut_off = old_text.substr(l); // the bytes the cut took
        for (const History& d : left) {
            // What is right for bytes a appended to it, with nothing edited:
            // the rewrite's end and a, or, where the file shows it as it was,
            // or does not show the cut, what a fresh run makes of both.
            const auto wants = [&](const std::string& a) {
                std::set<std::string> w;
                if (d.cut || d.file != old_text) w.insert(new_text + model(a));
                if (!d.cut || d.file == old_text) w.insert(model(old_text + a));
                return w;
            };
            // A file that holds the old content byte for byte is right
            // converted as it stands, whatever brought it there.
            const auto then = [&](const std::string& how, std::string file, bool edit, bool reach,
                                  const std::string& a) {
                std::set<std::string> w = edit ? std::set<std::string>{} : wants(a);
                if (file == old_text) w.insert(model(old_text));
                all.push_back({d.what + ", then " + how, std::move(file),
                               d.untouched && how == "nothing", d.cut, edit, reach, w});
            };
            then("nothing", d.file, false, true, "");
            then("touched", d.file, false, true, "");
            then("restored from a backup", old_text, false, true, "");
            // Another file renamed over it (mv, sed -i, an editor's save): its
            // backup, edited or not, a copy of it, or what sed made of it.
            for (const auto& [how, file] : {std::pair{"its backup", old_text},
                                            {"a copy of it", d.file},
                                            {"sed's", model(d.file)},
                                            {"its backup, edited", "#" + old_text.substr(1)}}) {
                all.push_back({d.what + ", then replaced by " + how,
                               file,
                               false,
                               d.cut,
                               false,
                               true,
                               {},
                               true});
                if (file == old_text) all.back().wants.insert(model(old_text));
            }
            // Other bytes, shorter or longer than what the cut took, or as long;
            // and, by chance, the very bytes it took, or the first of them.
            const std::size_t took = s - l;
            for (const std::string& a :
                 {std::string("x\r\n"), std::string(took > 0 ? took - 1 : 0, 'y'),
                  std::string(took, 'y'), std::string(took + 1, 'y'), cut_off,
                  cut_off.substr(0, took / 2), cut_off + "x\r\n"})
                if (!a.empty()) then("appended " + a, d.file + a, false, true, a);
            // Edits in place: the end cut off at several places, one byte
            // changed, deleted or inserted, before L and past it. Two cannot
            // be told: deleting exactly what the cut takes from a file not
            // yet cut, and, after a power cut that kept blocks written but not
            // the cut, an edit past L, which looks like bytes appended.
            const std::size_t n = d.file.size();
            const bool written_uncut = !d.cut && d.file != old_text;
            const auto edit = [&](const std::string& how, std::string file, std::size_t from_byte) {
                const bool told = !(file.size() == l && n == s && from_byte == l) &&
                                  !(written_uncut && from_byte >= l);
                then(how, std::move(file), true, told, "");
            };
            for (std::size_t k : {at + 1, l - 1, l, (l + s) / 2, s - 1})
                if (k < n && k > at)
                    edit("shortened to " + std::to_string(k), d.file.substr(0, k), k);
            for (std::size_t p : {at + 1, l + took / 2, n - 1})
                if (p < n && p > at) {
                    const std::string at_p = " at " + std::to_string(p);
                    edit("a byte changed" + at_p, std::string(d.file).replace(p, 1, "#"), p);
                    edit("a byte deleted" + at_p, std::string(d.file).erase(p, 1), p);
                    edit("a byte inserted" + at_p, std::string(d.file).insert(p, "#"), p);
                }
        }
        return all;
    }
};

} // namespace lintrim::testing
