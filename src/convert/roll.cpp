#include "roll.hpp"

#include "io.hpp"
#include "platform.hpp"
#include "progress.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace lintrim {

namespace {

// The journal: its seal in the first block, the headers of the last two
// chunks in the next two, each chunk's converted bytes in one of two areas
// after them by turns, and then the sums of the file's blocks as read.
constexpr std::uint64_t header_magic = 0x31'6c'6c'6f'72'74'6c'6eULL; // "nltroll1"
constexpr off_t areas_at = 3 * seal_block;
// A header's words, in order; the checksum's state, the carry and the lead
// follow them, then the check.
enum Word : std::size_t {
    w_magic,
    w_seq,
    w_chunk,
    w_grain,
    w_in,
    w_in_end,
    w_out,
    w_length,
    w_sum,
    w_sums_from,
    w_sums_to,
    w_sums_sum,
    w_state,
    w_part,
    w_ended_at,
    w_written_size,
    w_carry_size,
    w_lead_size,
    header_words
};
constexpr std::size_t most_chunk = std::size_t{16} << 20;
constexpr std::size_t least_grain = 512;
constexpr std::size_t most_sums = std::size_t{16} << 20; // bytes of sums, for any file

off_t slot_at(std::uint64_t seq) {
    return seal_block * static_cast<off_t>(1 + seq % 2);
}

off_t area_size(std::size_t chunk, std::size_t grain) {
    const std::size_t n = chunk + 2 * grain + trim_slack;
    return static_cast<off_t>((n + seal_block - 1) / seal_block * seal_block);
}

off_t area_at(const Roll& r, std::uint64_t seq) {
    return areas_at + static_cast<off_t>(seq % 2) * area_size(r.chunk, r.grain);
}

off_t sums_at(const Roll& r) {
    return areas_at + 2 * area_size(r.chunk, r.grain);
}

// The sum of one block of the file: Fletcher's two sums over its 64-bit
// words, in four lanes side by side, so that a word changed or moved shows;
// a few cycles a word, where the stream's checksum costs a block its digest.
std::uint64_t block_sum(std::string_view b) {
    std::uint64_t sum[4] = {};
    std::uint64_t sos[4] = {};
    const auto add = [&](const char* p) {
        for (std::size_t j = 0; j < 4; ++j) {
            std::uint64_t w = 0;
            std::memcpy(&w, p + 8 * j, 8);
            sum[j] += w;
            sos[j] += sum[j];
        }
    };
    std::size_t at = 0;
    for (; at + 32 <= b.size(); at += 32)
        add(b.data() + at);
    if (at < b.size()) {
        char last[32] = {};
        std::memcpy(last, b.data() + at, b.size() - at);
        add(last);
    }
    std::uint64_t h = b.size() * 0x9e3779b97f4a7c15ULL;
    for (std::size_t j = 0; j < 4; ++j) {
        h = (h ^ sum[j]) * 0xff51afd7ed558ccdULL;
        h = (h ^ sos[j] ^ h >> 31) * 0xc4ceb9fe1a85ec53ULL;
    }
    return h ^ h >> 29;
}

// A chunk as its header states it: its place, its converted bytes' sum, the
// block sums journaled with it, and the state that follows it.
struct Header {
    std::uint64_t seq = 0;
    std::uint64_t chunk = 0;
    std::uint64_t grain = 0;
    off_t in = 0;     // its input
    off_t in_end = 0; // up to here
    off_t out = 0;    // where its converted bytes go
    std::uint64_t length = 0;
    std::uint64_t sum = 0;
    std::uint64_t sums_from = 0; // the block sums journaled with it
    std::uint64_t sums_to = 0;
    std::uint64_t sums_sum = 0;
    bool last = false;  // its input ended at the end of the file: the cut follows
    bool ended = false; // the old content is all converted, after it
    off_t ended_at = 0;
    TrimState trim;      // after it
    std::string written; // the checksum's state up to out
    std::string carry;   // after it
    std::string lead;    // last: the old bytes of the block where its bytes end, before them
};

std::string encode(const Header& h) {
    const TrimState& t = h.trim;
    const std::uint64_t state = t.pending_cr | (t.line_open ? 4U : 0U) | (t.kept_lf ? 8U : 0U) |
                                (t.begun ? 16U : 0U) | std::uint64_t{t.part_size} << 5 |
                                (h.last ? 1U << 8 : 0U) | (h.ended ? 1U << 9 : 0U);
    std::uint64_t part = 0;
    std::memcpy(&part, t.part.data(), t.part.size());
    // In the order of Word.
    const std::uint64_t words[] = {header_magic,
                                   h.seq,
                                   h.chunk,
                                   h.grain,
                                   static_cast<std::uint64_t>(h.in),
                                   static_cast<std::uint64_t>(h.in_end),
                                   static_cast<std::uint64_t>(h.out),
                                   h.length,
                                   h.sum,
                                   h.sums_from,
                                   h.sums_to,
                                   h.sums_sum,
                                   state,
                                   part,
                                   static_cast<std::uint64_t>(h.ended_at),
                                   h.written.size(),
                                   h.carry.size(),
                                   h.lead.size()};
    static_assert(std::size(words) == header_words);
    std::string out;
    for (std::uint64_t w : words)
        put_word(out, w);
    out += h.written;
    out += h.carry;
    out += h.lead;
    put_word(out, seal_check(out));
    return out;
}

// The header that b, a slot's bytes, holds, if it is one that encode wrote
// for the rewrite rw.
std::optional<Header> decode(std::string_view b, const Rewrite& rw) {
    if (b.size() < header_words * 8 + 8) return std::nullopt;
    std::uint64_t w[header_words];
    for (std::size_t i = 0; i < header_words; ++i)
        w[i] = get_word(b, 8 * i);
    if (w[w_magic] != header_magic) return std::nullopt;
    Header h;
    h.seq = w[w_seq];
    h.chunk = w[w_chunk];
    h.grain = w[w_grain];
    h.length = w[w_length];
    h.sum = w[w_sum];
    h.sums_from = w[w_sums_from];
    h.sums_to = w[w_sums_to];
    h.sums_sum = w[w_sums_sum];
    const std::uint64_t sizes[3] = {w[w_written_size], w[w_carry_size], w[w_lead_size]};
    const std::uint64_t limit = static_cast<std::uint64_t>(size_limit);
    // Every field in range, so that nothing read here can overflow later.
    if (h.seq == 0 || h.grain < least_grain || h.grain > h.chunk ||
        (h.grain & (h.grain - 1)) != 0 || h.chunk > most_chunk || h.chunk % h.grain != 0 ||
        w[w_in] > w[w_in_end] || w[w_in_end] > limit || w[w_in_end] - w[w_in] > h.chunk ||
        w[w_in] % h.grain != 0 || w[w_out] % h.grain != 0 || w[w_out] > w[w_in] ||
        h.length > static_cast<std::uint64_t>(area_size(h.chunk, h.grain)) ||
        w[w_out] + h.length > w[w_in_end] + h.grain || h.sums_from > h.sums_to ||
        h.sums_to - h.sums_from > h.chunk / h.grain + 1 || h.sums_to > limit / h.grain ||
        w[w_ended_at] > limit || (w[w_state] >> 10) != 0 || (w[w_state] & 3) > 2 ||
        ((w[w_state] >> 5) & 7) >= width(rw.unit) || sizes[0] != Checksum::state_size ||
        sizes[1] >= h.grain || sizes[2] >= h.grain)
        return std::nullopt;
    const std::size_t total = header_words * 8 + sizes[0] + sizes[1] + sizes[2];
    if (b.size() < total + 8 || get_word(b, total) != seal_check(b.substr(0, total)))
        return std::nullopt;
    h.in = static_cast<off_t>(w[w_in]);
    h.in_end = static_cast<off_t>(w[w_in_end]);
    h.out = static_cast<off_t>(w[w_out]);
    h.ended_at = static_cast<off_t>(w[w_ended_at]);
    h.last = (w[w_state] & 1U << 8) != 0;
    h.ended = (w[w_state] & 1U << 9) != 0;
    h.trim = TrimState{.unit = rw.unit,
                       .pending_cr = static_cast<unsigned>(w[w_state] & 3),
                       .line_open = (w[w_state] & 4) != 0,
                       .kept_lf = (w[w_state] & 8) != 0};
    h.trim.begun = (w[w_state] & 16) != 0;
    h.trim.part_size = static_cast<unsigned>((w[w_state] >> 5) & 7);
    std::memcpy(h.trim.part.data(), &w[w_part], h.trim.part.size());
    std::size_t at = header_words * 8;
    h.written = b.substr(at, sizes[0]);
    h.carry = b.substr(at += sizes[0], sizes[1]);
    h.lead = b.substr(at + sizes[1], sizes[2]);
    if (Checksum c; !c.restore(h.written)) return std::nullopt;
    return h;
}

// Adds to c the file's bytes from `from` to `to`; returns 0 or the errno.
int sum_file(int fd, off_t from, off_t to, Checksum& c) {
    Buffer buf(io_block_size);
    for (off_t at = from; at < to;) {
        const auto n = static_cast<std::size_t>(std::min<off_t>(to - at, io_block_size));
        if (int err = read_exact(fd, buf.data(), n, at); err != 0) return err;
        c.update({buf.data(), n});
        at += static_cast<off_t>(n);
    }
    return 0;
}

} // namespace

Roll roll_start(const Rewrite& rw, bool in_memory) {
    Roll r;
    // Sums of blocks of 512 bytes for files up to 1 GiB; larger blocks above,
    // so that the sums stay within 16 MiB.
    r.grain = least_grain;
    while (static_cast<std::uint64_t>(rw.old_size) / r.grain * 8 > most_sums)
        r.grain *= 2;
    // In memory a flush costs nothing and a small chunk stays in the cache;
    // on a disk, chunks large enough that their flushes cost little.
    const std::size_t size = static_cast<std::size_t>(rw.old_size);
    r.chunk =
        in_memory ? std::size_t{1} << 20 : std::clamp(size / 8, std::size_t{1} << 20, most_chunk);
    // Half of a chunk at least is written: no chunk writes nothing.
    r.chunk = std::max(r.chunk / r.grain * r.grain, 4 * r.grain);
    r.in = r.out = rw.from / static_cast<off_t>(r.grain) * static_cast<off_t>(r.grain);
    r.trim = TrimState{.unit = rw.unit};
    return r;
}

bool rollable(const Rewrite& rw) {
    return rw.old_size - rw.from > off_t{1} << 20 && roll_start(rw, false).chunk <= most_chunk;
}

off_t journal_size(const Roll& r, const Rewrite& rw) {
    return sums_at(r) + (rw.old_size / static_cast<off_t>(r.grain) + 1) * 8;
}

int roll_on(int fd, const Rewrite& rw, int journal, Roll& r, bool& in_journal) {
    in_journal = false;
    const auto g = static_cast<off_t>(r.grain);
    Buffer in(r.chunk);
    Buffer out(static_cast<std::size_t>(area_size(r.chunk, r.grain)));
    std::string sums;
    std::uint64_t sums_from = r.sums;
    for (;;) {
        const ssize_t got = read_up_to(fd, in.data(), r.chunk, r.in);
        if (got < 0) return errno;
        const auto n = static_cast<std::size_t>(got);
        const bool last = n < r.chunk;
        // The old bytes before the first that changes pass as they are; from
        // there on they are converted up to the old size, and what follows,
        // appended since, passes as it came.
        char* o = out.data();
        std::size_t m = r.carry.copy(o, r.carry.size());
        const char* p = in.data();
        std::size_t left = n;
        off_t at = r.in;
        const auto pass = [&](std::size_t k) {
            std::memcpy(o + m, p, k);
            m += k, p += k, left -= k, at += static_cast<off_t>(k);
        };
        if (at < rw.from) pass(std::min(left, static_cast<std::size_t>(rw.from - at)));
        if (!r.ended) {
            const auto k =
                std::min(left, static_cast<std::size_t>(std::max<off_t>(rw.old_size - at, 0)));
            m += trim_line_end(r.trim, {p, k}, o + m);
            p += k, left -= k, at += static_cast<off_t>(k);
            if (at >= rw.old_size || last) {
                m += trim_finish(r.trim, o + m);
                r.ended = true;
                r.ended_at = r.out + static_cast<off_t>(m);
            }
        }
        pass(left);
        for (std::size_t b = 0; b < n; b += r.grain)
            put_word(sums, block_sum({in.data() + b, std::min(r.grain, n - b)}));
        // Whole blocks are written, the rest carried to the next chunk.
        const std::size_t length = last ? m : m / r.grain * r.grain;
        Header h{.seq = r.seq + 1,
                 .chunk = r.chunk,
                 .grain = r.grain,
                 .in = r.in,
                 .in_end = r.in + static_cast<off_t>(n),
                 .out = r.out,
                 .length = length,
                 .sum = checksum({o, length}),
                 .sums_from = sums_from,
                 .sums_to = sums_from + sums.size() / 8,
                 .sums_sum = checksum(sums),
                 .last = last,
                 .ended = r.ended,
                 .ended_at = r.ended_at,
                 .trim = r.trim,
                 .written = r.written.state(),
                 .carry = std::string(o + length, m - length),
                 .lead = {}};
        const off_t end = r.out + static_cast<off_t>(length);
        int err = 0;
        if (last && end % g != 0) {
            h.lead.resize(static_cast<std::size_t>(end % g));
            if ((err = read_exact(fd, h.lead.data(), h.lead.size(), end - end % g)) != 0)
                return err;
        }
        const std::string header = encode(h);
        if ((err = write_all(journal, o, length, area_at(r, h.seq))) != 0 ||
            (err = write_all(journal, sums.data(), sums.size(),
                             sums_at(r) + static_cast<off_t>(sums_from * 8))) != 0 ||
            (err = write_all(journal, header.data(), header.size(), slot_at(h.seq))) != 0 ||
            (err = flush_in_order(journal)) != 0) {
            in_journal = true;
            return err;
        }
        // The last chunk's flush is the one after the cut.
        r.touched = true;
        if ((err = write_all(fd, o, length, r.out)) != 0 ||
            (!last && (err = flush_in_order(fd)) != 0))
            return err;
        r.written.update({o, length});
        r.seq = h.seq;
        r.in = h.in_end;
        r.out = end;
        r.carry = h.carry;
        r.sums = sums_from = h.sums_to;
        sums.clear();
        progress("converting", r.in, rw.old_size);
        // Bytes appended since the end was read are read too, and follow,
        // once this chunk is on disk as every one before the next is.
        if (last) {
            struct stat now {};
            if (::fstat(fd, &now) != 0) return errno;
            if (now.st_size <= r.in) break;
            if ((err = flush_in_order(fd)) != 0) return err;
        }
    }
    const int err = truncate_file(fd, r.out);
    return err != 0 ? err : flush_to_disk(fd);
}

int roll_whole(int fd, const struct stat& st, const Rewrite& rw, bool& whole) {
    const auto g = static_cast<off_t>(roll_start(rw, false).grain);
    whole = false;
    if (st.st_size < rw.length) return 0;
    Checksum c;
    if (int err = sum_file(fd, rw.from / g * g, rw.length, c); err != 0) return err;
    whole = c.digest() == rw.sum;
    return 0;
}

bool same_roll(const Rewrite& a, const Rewrite& b) {
    Rewrite x = a;
    x.length = b.length;
    x.sum = b.sum;
    return x == b;
}

int roll_back_in(int fd, const struct stat& st, const Rewrite& rw, int journal, bool force,
                 Rollback& found, bool& in_journal) {
    in_journal = true;
    found = Rollback();
    Rolled& seen = found.seen;
    Roll& r = found.at;
    bool& cut = found.cut;
    bool& finishable = found.finishable;
    // The newest header whose chunk and sums are whole.
    std::optional<Header> h;
    std::string data;
    for (std::uint64_t slot = 0; slot < 2; ++slot) {
        std::string b(seal_block, '\0');
        const ssize_t got = read_up_to(journal, b.data(), b.size(), slot_at(slot));
        if (got < 0) return errno;
        b.resize(static_cast<std::size_t>(got));
        std::optional<Header> c = decode(b, rw);
        if (!c || c->seq % 2 != slot || (h && h->seq > c->seq) ||
            c->grain != roll_start(rw, false).grain)
            continue;
        Roll geometry;
        geometry.chunk = c->chunk;
        geometry.grain = c->grain;
        std::string d(c->length, '\0');
        std::string s((c->sums_to - c->sums_from) * 8, '\0');
        if (read_exact(journal, d.data(), d.size(), area_at(geometry, c->seq)) != 0 ||
            read_exact(journal, s.data(), s.size(),
                       sums_at(geometry) + static_cast<off_t>(c->sums_from * 8)) != 0 ||
            checksum(d) != c->sum || checksum(s) != c->sums_sum)
            continue;
        h = std::move(c);
        data = std::move(d);
    }
    if (!h) {
        seen = Rolled::untouched;
        return 0;
    }
    const auto g = static_cast<off_t>(h->grain);
    r.chunk = h->chunk;
    r.grain = h->grain;
    std::string sums(h->sums_to * 8, '\0');
    if (int err = read_exact(journal, sums.data(), sums.size(), sums_at(r)); err != 0) return err;
    const off_t base = rw.from / g * g;
    if (h->sums_to != static_cast<std::uint64_t>((h->in_end - base + g - 1) / g)) {
        seen = Rolled::changed;
        return 0;
    }
    in_journal = false;
    // Whether f is the old content of the block at `at`, as its sum says.
    const auto old_block = [&](off_t at, std::string_view f) {
        const auto i = static_cast<std::uint64_t>((at - base) / g);
        return at >= base && i < h->sums_to &&
               f.size() == static_cast<std::size_t>(std::min(g, h->in_end - at)) &&
               block_sum(f) == get_word(sums, static_cast<std::size_t>(i * 8));
    };
    std::string b(static_cast<std::size_t>(g), '\0');
    // The bytes of the file in [from, to), as many as it holds.
    const auto file = [&](off_t from, off_t to, std::string_view& bytes) {
        const ssize_t got = read_up_to(fd, b.data(), static_cast<std::size_t>(to - from), from);
        if (got < 0) return errno;
        bytes = {b.data(), static_cast<std::size_t>(got)};
        return 0;
    };
    // Its old content where the run read it: restored since.
    const auto all_old = [&](bool& old) {
        old = st.st_size >= h->in_end;
        std::string_view f;
        for (off_t at = base; old && at < h->in_end; at += g) {
            if (int err = file(at, std::min(at + g, h->in_end), f); err != 0) return err;
            old = old_block(at, f);
        }
        return 0;
    };
    // The converted bytes before the chunk, by the checksum of them all.
    Checksum written;
    (void)written.restore(h->written);
    bool fits = st.st_size >= h->out;
    if (fits) {
        Checksum c;
        if (int err = sum_file(fd, base, h->out, c); err != 0) return err;
        fits = c.state() == h->written;
    }
    // Each block of the chunk new or old; after it, old, unless cut.
    const off_t end = h->out + static_cast<off_t>(h->length);
    bool stale_old = true;
    for (off_t at = h->out; fits && at < std::max(end, h->in_end); at += g) {
        const off_t to = std::min(at + g, std::max(end, h->in_end));
        std::string_view f;
        if (int err = file(at, to, f); err != 0) return err;
        const bool whole_old = old_block(at, f);
        if (at < end) {
            const std::string_view d =
                std::string_view(data).substr(static_cast<std::size_t>(at - h->out),
                                              static_cast<std::size_t>(std::min(end, to) - at));
            // Where the last chunk ends inside the block, its old start is the
            // lead: the block unwritten, with the cut after it.
            fits = whole_old || f.substr(0, d.size()) == d ||
                   (to > end && !h->lead.empty() && f.substr(0, h->lead.size()) == h->lead);
        }
        if (to > end && !whole_old) {
            // Past the chunk's bytes: the old ones, the block's start given by
            // the lead where the chunk ends inside it.
            const std::string_view rest =
                f.size() > static_cast<std::size_t>(std::max<off_t>(end - at, 0))
                    ? f.substr(static_cast<std::size_t>(std::max<off_t>(end - at, 0)))
                    : std::string_view();
            const std::string block = (at < end ? h->lead : std::string()) + std::string(rest);
            stale_old = stale_old && old_block(at, block);
        }
    }
    // After the last chunk, past its end, bytes appended since the cut.
    cut = fits && !stale_old && h->last;
    if (fits && (stale_old || cut)) {
        seen = Rolled::as_left;
    } else {
        bool old = false;
        if (int err = all_old(old); err != 0) return err;
        seen = old ? Rolled::old : Rolled::changed;
        finishable = !old && st.st_size >= (h->last ? h->out : h->in_end);
        if (!force || !finishable) return 0;
        cut = h->last && st.st_size < h->in_end;
    }
    finishable = true;
    written.update(data);
    found.redo = std::move(data);
    r.seq = h->seq;
    r.in = h->in_end;
    r.out = end;
    r.carry = h->carry;
    r.trim = h->trim;
    r.ended = h->ended;
    r.ended_at = h->ended_at;
    r.written = written;
    r.sums = h->sums_to;
    return 0;
}

} // namespace lintrim
