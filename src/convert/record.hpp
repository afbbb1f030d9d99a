// The seal of a converted copy and the record that a file carries while it is
// rewritten, as bytes. Pure: no files, no system calls.
//
// A record is as writable as its file, and a copy may be planted, so decoding
// takes nothing on trust: it accepts only what encoding could have written,
// every field in range, so that no value read here can overflow later.
#pragma once

#include "trim.hpp"

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace lintrim {

// No size or offset that a seal or record states reaches this: arithmetic on
// them cannot overflow. It is also the byte that runs lock.
inline constexpr off_t size_limit = off_t{1} << 62;

// A copy's converted content starts here; its first block holds the seal,
// written last, which no content can reach. The LossMap follows at the
// content's offset of the old size, known before the content's length is.
inline constexpr off_t seal_block = 4096;

// A name of a file system that outlives its device number (platform.hpp).
using VolumeId = std::array<unsigned char, 16>;

// What tells one file from another: its file system, by a name that lasts
// where it has one and else by device number, its inode number, and its
// birth time where it is recorded, since a new file can reuse a deleted
// one's inode.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    std::optional<timespec> born;
    std::optional<VolumeId> volume{};
};

// The same file system (by the names that last where both have one, else by
// device number), inode and birth time, or no birth time on either side.
bool same_file(const FileId& a, const FileId& b);

// A rewrite of a file, as its seal and its record state it.
struct Rewrite {
    FileId id;                       // the file
    off_t old_size = 0;              // its size before
    off_t from = 0;                  // the first byte that changes
    off_t length = 0;                // the converted content's length: the size after
    std::uint64_t sum = 0;           // the checksum of the converted content from `from` on
    unsigned crs_dropped_at_end = 0; // CRs that a last line without LF lost (up to 2)
    bool lf_added = false;           // whether that line got an LF
    mode_t set_id = 0;               // set-user-ID and set-group-ID bits to give back (seal only)
    timespec modified{};             // the file's modification time as the rewrite began
    std::uint64_t map_size = 0;      // the size of the LossMap of the converted content
    std::uint64_t map_sum = 0;       // its checksum
    Unit unit = Unit::byte;          // what its text is made of, as its mark says
    bool bits_kept = false;          // the run's writes keep set-ID bits (seal only)
    ino_t dir = 0;     // the inode of the directory that held its name, 0 if unknown (seal only)
    nlink_t links = 1; // its links: the names that may need its copy (seal only)
    uid_t owner = 0;   // its owner, whose content the copy holds (seal only)
    gid_t group = 0;   // its group, and
    mode_t mode = 0;   // its permission bits: who may read the content (seal only)
    // Written over the file chunk by chunk, kept in a journal file (roll.hpp):
    // length and sum are then unknown until the end, and stated as old_size and 0.
    bool rolling = false;

    bool operator==(const Rewrite& other) const;
};

// How far a rewrite got, as its record says.
enum class Stage {
    copying,  // the copy is being made: the file is untouched
    recorded, // the content is on disk, the file not yet cut
    cutting,  // the file may be cut and part written
};

// The record on a file being rewritten. It names the copy, or is a journal:
// it holds the converted content from rw.from on itself, and its LossMap.
struct Record {
    Stage stage = Stage::copying;
    Rewrite rw;       // only the id while copying
    std::string copy; // the copy's absolute path, its name beside the file, or empty for a journal
    std::string content; // a journal's content: rw.length - rw.from bytes
    std::string map;     // a journal's LossMap: rw.map_size bytes

    bool journal() const { return copy.empty(); }
};

inline constexpr std::size_t seal_size = 176;

// The seal's bytes, seal_size of them.
std::string encode_seal(const Rewrite& rw);

// The rewrite a seal states, if the bytes are one.
std::optional<Rewrite> decode_seal(std::string_view bytes);

// The record's bytes.
std::string encode_record(const Record& rec);

// The record the bytes hold, if they are one.
std::optional<Record> decode_record(std::string_view bytes);

// Appends v to out as a little-endian 64-bit word, as seals, records and
// journal headers store their fields.
void put_word(std::string& out, std::uint64_t v);

// The little-endian 64-bit word of in at byte at, which must be in it.
std::uint64_t get_word(std::string_view in, std::size_t at);

// The check that ends a seal or record: a hash of the bytes before it, which
// catches a torn or foreign one. It is not meant against forgery.
std::uint64_t seal_check(std::string_view bytes);

} // namespace lintrim
