#include "record.hpp"

#include <cstring>
#include <sys/stat.h>

namespace lintrim {

namespace {

// Little-endian 64-bit words: a magic number, the rewrite's fields, then for
// a record what it carries (the copy's path, or the journal's content), and
// last the check of all that comes before.
constexpr std::uint64_t seal_magic = 0x37'6c'61'65'73'74'6c'6eULL;    // "nltseal7"
constexpr std::uint64_t record_magic = 0x34'64'72'6f'63'65'72'6eULL;  // "nrecord4"
constexpr std::uint64_t journal_magic = 0x33'6c'6e'72'75'6f'6a'6eULL; // "njournl3"
constexpr std::size_t words = 16;
constexpr std::size_t head_size = words * 8;
constexpr std::size_t frame_size = head_size + 8; // with no tail
// A seal's tail: the inode of the file's directory, the file's links, its owner,
// group and permission bits.
static_assert(seal_size == frame_size + 40);

// Bits of the flags word.
constexpr std::uint64_t flag_lf_added = 2;
constexpr int crs_shift = 2; // two bits: the CRs a last line without LF lost
constexpr std::uint64_t flag_set_uid = 16;
constexpr std::uint64_t flag_set_gid = 32;
constexpr int stage_shift = 8; // two bits: the record's stage
constexpr int unit_shift = 10; // three bits: the unit of the text
constexpr std::uint64_t flag_volume = 1 << 13;
constexpr std::uint64_t flag_bits_kept = 1 << 14;
constexpr std::uint64_t flag_rolling = 1 << 15;
constexpr std::uint64_t known_flags = flag_lf_added | 3 << crs_shift | flag_set_uid | flag_set_gid |
                                      3 << stage_shift | 7 << unit_shift | flag_volume |
                                      flag_bits_kept | flag_rolling;

std::string encode(std::uint64_t magic, const Rewrite& rw, Stage stage, std::string_view tail) {
    const std::uint64_t flags =
        (rw.lf_added ? flag_lf_added : 0) | std::uint64_t{rw.crs_dropped_at_end} << crs_shift |
        ((rw.set_id & S_ISUID) != 0 ? flag_set_uid : 0) |
        ((rw.set_id & S_ISGID) != 0 ? flag_set_gid : 0) |
        static_cast<std::uint64_t>(stage) << stage_shift |
        static_cast<std::uint64_t>(rw.unit) << unit_shift | (rw.id.volume ? flag_volume : 0) |
        (rw.bits_kept ? flag_bits_kept : 0) | (rw.rolling ? flag_rolling : 0);
    std::uint64_t volume[2] = {};
    if (rw.id.volume) std::memcpy(volume, rw.id.volume->data(), sizeof volume);
    const std::uint64_t fields[words] = {
        magic,
        static_cast<std::uint64_t>(rw.id.dev),
        static_cast<std::uint64_t>(rw.id.ino),
        static_cast<std::uint64_t>(rw.id.born ? rw.id.born->tv_sec : 0),
        static_cast<std::uint64_t>(rw.id.born ? rw.id.born->tv_nsec : 0),
        static_cast<std::uint64_t>(rw.old_size),
        static_cast<std::uint64_t>(rw.from),
        static_cast<std::uint64_t>(rw.length),
        rw.sum,
        flags,
        static_cast<std::uint64_t>(rw.modified.tv_sec),
        static_cast<std::uint64_t>(rw.modified.tv_nsec),
        rw.map_size,
        rw.map_sum,
        volume[0],
        volume[1],
    };
    std::string out;
    out.reserve(head_size + tail.size() + 8);
    for (std::uint64_t w : fields)
        put_word(out, w);
    out.append(tail);
    put_word(out, seal_check(out));
    return out;
}

// The fields of bytes that start with magic and end with their check, if
// every one is in range, and the bytes between in tail. Fields that a record
// at stage copying lacks must be zero when stage comes back as copying; a
// seal passes no stage, and has none.
std::optional<Rewrite> decode(std::string_view b, std::uint64_t magic, std::string_view& tail,
                              Stage* stage = nullptr) {
    if (b.size() < frame_size || get_word(b, 0) != magic ||
        get_word(b, b.size() - 8) != seal_check(b.substr(0, b.size() - 8)))
        return std::nullopt;
    const std::uint64_t born_sec = get_word(b, 24);
    const std::uint64_t born_nsec = get_word(b, 32);
    const std::uint64_t old_size = get_word(b, 40);
    const std::uint64_t from = get_word(b, 48);
    const std::uint64_t length = get_word(b, 56);
    const std::uint64_t flags = get_word(b, 72);
    const std::uint64_t modified_nsec = get_word(b, 88);
    const std::uint64_t map_size = get_word(b, 96);
    const std::uint64_t stage_bits = flags >> stage_shift & 3;
    const unsigned crs = flags >> crs_shift & 3;
    const std::uint64_t unit_bits = flags >> unit_shift & 7;
    Rewrite rw;
    rw.id = {static_cast<dev_t>(get_word(b, 8)), static_cast<ino_t>(get_word(b, 16)), std::nullopt};
    // Only what encoding writes: a birth time after 1970 with nanoseconds in
    // range, the CRs dropped only from a line that got its LF, no stray bits.
    if (born_sec != 0 || born_nsec != 0) {
        if (born_sec >= std::uint64_t{1} << 62 || born_sec == 0 || born_nsec >= 1'000'000'000)
            return std::nullopt;
        rw.id.born = timespec{static_cast<time_t>(born_sec), static_cast<long>(born_nsec)};
    }
    if (static_cast<std::uint64_t>(rw.id.dev) != get_word(b, 8) ||
        static_cast<std::uint64_t>(rw.id.ino) != get_word(b, 16) || (flags & ~known_flags) != 0 ||
        stage_bits > (stage != nullptr ? 2 : 0) || crs > 2 ||
        (crs > 0 && (flags & flag_lf_added) == 0) || unit_bits > static_cast<unsigned>(last_unit))
        return std::nullopt;
    rw.unit = static_cast<Unit>(unit_bits);
    const std::uint64_t w = width(rw.unit);
    if ((flags & flag_volume) != 0) {
        // What encoding wrote: a name of the volume that is not all zeros.
        const std::uint64_t volume[2] = {get_word(b, 112), get_word(b, 120)};
        if (volume[0] == 0 && volume[1] == 0) return std::nullopt;
        rw.id.volume.emplace();
        std::memcpy(rw.id.volume->data(), volume, sizeof volume);
    } else if (get_word(b, 112) != 0 || get_word(b, 120) != 0) {
        return std::nullopt;
    }
    rw.bits_kept = (flags & flag_bits_kept) != 0;
    rw.rolling = (flags & flag_rolling) != 0;
    if (stage != nullptr) *stage = static_cast<Stage>(stage_bits);
    if (stage != nullptr && *stage == Stage::copying) {
        // Only the file is known yet.
        for (std::size_t at = 40; at < 112; at += 8)
            if (get_word(b, at) != 0 && at != 72) return std::nullopt;
        if ((flags & ~flag_volume) != 0) return std::nullopt;
    } else if (old_size >= static_cast<std::uint64_t>(size_limit) || from >= length ||
               length > old_size || modified_nsec >= 1'000'000'000 || old_size % w != 0 ||
               from % w != 0 || length % w != 0 || map_size > (length - from) / w + 1 ||
               (rw.rolling && (map_size != 0 || (flags & (flag_lf_added | 3 << crs_shift)) != 0 ||
                               ((stage == nullptr || *stage != Stage::cutting) &&
                                (length != old_size || get_word(b, 64) != 0))))) {
        // Whole units; a map has a number for each run of LFs, and one more at most.
        return std::nullopt;
    }
    rw.old_size = static_cast<off_t>(old_size);
    rw.from = static_cast<off_t>(from);
    rw.length = static_cast<off_t>(length);
    rw.sum = get_word(b, 64);
    rw.lf_added = (flags & flag_lf_added) != 0;
    rw.crs_dropped_at_end = crs;
    rw.set_id =
        ((flags & flag_set_uid) != 0 ? S_ISUID : 0) | ((flags & flag_set_gid) != 0 ? S_ISGID : 0);
    rw.modified = {static_cast<time_t>(get_word(b, 80)), static_cast<long>(modified_nsec)};
    rw.map_size = map_size;
    rw.map_sum = get_word(b, 104);
    tail = b.substr(head_size, b.size() - frame_size);
    return rw;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_time(const std::optional<timespec>& a, const std::optional<timespec>& b) {
    if (!a || !b) return !a && !b;
    return same_time(*a, *b);
}

} // namespace

void put_word(std::string& out, std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<char>(v >> (8 * i));
    out.append(b, sizeof b);
}

std::uint64_t get_word(std::string_view in, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v |= std::uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
    return v;
}

std::uint64_t seal_check(std::string_view bytes) {
    // FNV-1a.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes)
        h = (h ^ c) * 0x100000001b3ULL;
    return h;
}

bool same_file(const FileId& a, const FileId& b) {
    const bool volume = a.volume && b.volume ? *a.volume == *b.volume : a.dev == b.dev;
    return volume && a.ino == b.ino && same_time(a.born, b.born);
}

bool Rewrite::operator==(const Rewrite& o) const {
    return same_file(id, o.id) && old_size == o.old_size && from == o.from && length == o.length &&
           sum == o.sum && crs_dropped_at_end == o.crs_dropped_at_end && lf_added == o.lf_added &&
           set_id == o.set_id && same_time(modified, o.modified) && map_size == o.map_size &&
           map_sum == o.map_sum && unit == o.unit && bits_kept == o.bits_kept &&
           rolling == o.rolling;
}

std::string encode_seal(const Rewrite& rw) {
    std::string tail;
    put_word(tail, static_cast<std::uint64_t>(rw.dir));
    put_word(tail, static_cast<std::uint64_t>(rw.links));
    put_word(tail, static_cast<std::uint64_t>(rw.owner));
    put_word(tail, static_cast<std::uint64_t>(rw.group));
    put_word(tail, static_cast<std::uint64_t>(rw.mode));
    return encode(seal_magic, rw, Stage::copying, tail);
}

std::optional<Rewrite> decode_seal(std::string_view bytes) {
    std::string_view tail;
    auto rw = decode(bytes, seal_magic, tail);
    if (!rw || tail.size() != 40) return std::nullopt;
    rw->dir = static_cast<ino_t>(get_word(tail, 0));
    rw->links = static_cast<nlink_t>(get_word(tail, 8));
    rw->owner = static_cast<uid_t>(get_word(tail, 16));
    rw->group = static_cast<gid_t>(get_word(tail, 24));
    rw->mode = static_cast<mode_t>(get_word(tail, 32));
    if (static_cast<std::uint64_t>(rw->dir) != get_word(tail, 0) ||
        static_cast<std::uint64_t>(rw->links) != get_word(tail, 8) ||
        static_cast<std::uint64_t>(rw->owner) != get_word(tail, 16) ||
        static_cast<std::uint64_t>(rw->group) != get_word(tail, 24) ||
        static_cast<std::uint64_t>(rw->mode) != get_word(tail, 32) || (rw->mode & ~07777U) != 0)
        return std::nullopt;
    return rw;
}

std::string encode_record(const Record& rec) {
    return encode(rec.journal() ? journal_magic : record_magic, rec.rw, rec.stage,
                  rec.journal() ? rec.content + rec.map : rec.copy);
}

std::optional<Record> decode_record(std::string_view bytes) {
    Record rec;
    std::string_view tail;
    if (auto rw = decode(bytes, journal_magic, tail, &rec.stage)) {
        // A journal is written whole, and never for a file with set-ID bits:
        // those come back only from a private copy.
        const auto size = static_cast<std::size_t>(rw->length - rw->from);
        if (rec.stage == Stage::copying || rw->set_id != 0 || tail.size() != size + rw->map_size)
            return std::nullopt;
        rec.rw = *rw;
        rec.content = tail.substr(0, size);
        rec.map = tail.substr(size);
        return rec;
    }
    auto rw = decode(bytes, record_magic, tail, &rec.stage);
    // The copy's absolute path, or a name beside the file: one component.
    const bool beside = tail.find('/') == std::string_view::npos && tail != "." && tail != "..";
    if (!rw || tail.empty() || (tail.front() != '/' && !beside) ||
        tail.find('\0') != std::string_view::npos)
        return std::nullopt;
    rec.rw = *rw;
    rec.copy = tail;
    return rec;
}

} // namespace lintrim
