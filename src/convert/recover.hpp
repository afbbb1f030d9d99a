// Surviving a run that stops half-way (kill -9, a crash, a power cut): the
// temporary file is sealed once its content is on disk, before the input is
// touched, and the next run on the same file finishes what a sealed one was
// doing.
#pragma once

#include "io.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace lintrim {

// What tells one file from another: a device and inode number, and the birth
// time where it is recorded, since a new file can reuse a deleted one's inode.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    std::optional<timespec> born;
};

// The identity of the file open as fd, whose fstat is st.
FileId file_id(int fd, const struct stat& st);

// What a sealed temporary file records about the rewrite it is for.
struct Seal {
    FileId id;      // the input
    off_t old_size; // the input's size before the rewrite
    off_t from;     // the first byte the rewrite changes
    off_t length;   // the converted content's length: the input's size after
};

// Appends the seal to the temporary file after its content (which must be on
// disk already), and puts both and the file's name in TMPDIR on disk; reports
// any failure and returns false.
bool seal(TempFile& temp, const Seal& seal);

// What finish_interrupted found.
enum class Recovery {
    none,     // no interrupted rewrite of this file
    finished, // an interrupted rewrite was finished: the file is converted
    failed,   // reported: the run must stop
};

// Looks in TMPDIR for what interrupted runs on the file at path (open as
// input, with fstat st) left: removes their unsealed temporary files, and
// finishes the rewrite from a sealed one, waiting for live runs on the file
// to end first; write_err, if not 0, is why the input cannot be written.
Recovery finish_interrupted(const std::string& path, int input, const struct stat& st,
                            int write_err);

} // namespace lintrim
