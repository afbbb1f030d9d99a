// Where the converted copy of a file waits during its rewrite, and how a later
// run finds it and proves it the file's own. Copies exist only where the
// file's file system keeps records (recover.hpp, rule 3), and only on that
// very file system, so that the copy goes wherever the file goes: moved,
// reached through another link, a disk attached again, a volume cloned.
#pragma once

#include "io.hpp"
#include "record.hpp"

#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace lintrim {

// A directory for a copy, held open.
struct Place {
    Fd dir;
    std::string path;    // absolute, free of symbolic links
    std::string name;    // the copy's name there, before six characters of its own
    bool beside = false; // the file's own directory
};

// Where a copy of the file at path, open as fd with fstat st and identity id,
// goes, in the order tried: TMPDIR, where it is set and lasts as long as the
// file on the file's own file system, then the file's own directory. Sets
// passed_over to why TMPDIR, when set, was passed over. Returns none, with
// the errno in err, when TMPDIR is set and cannot be opened, or when the
// file's directory cannot be.
std::vector<Place> copy_places(const std::string& path, int fd, const struct stat& st,
                               const FileId& id, std::string& passed_over, int& err);

// A file that may be a copy left by an interrupted run, with the directory
// that holds it.
struct Leftover {
    std::string path; // absolute
    Fd dir;
    std::string base;
    Fd fd; // open for reading and read-locked, once taken
    struct stat st {};
    bool other_inode = false; // taken beside the file, named for another inode (take_named)
};

// What take() found.
enum class Taken {
    yes,    // this user's private copy for the file, opened and locked
    theirs, // a regular file of root's or the file's owner's, named as a copy for the file
    no,     // nothing to take: absent, not named so, elsewhere, not private, held by a live run
};

// Opens the copy at l.path and read-locks it if it is exactly what lintrim
// makes for the file whose fstat is file: reached following no symbolic link,
// on the file's own file system, named for its inode, a regular file of this
// user's with mode 0600 and one link, not the file itself, that no live run
// holds. Whatever it is, it is looked at before it is opened. any_inode:
// named for any inode, as the copy of a file since replaced is.
Taken take(Leftover& l, const struct stat& file, bool any_inode = false);

// take() for the copy that a record or marker of the file at path names as
// named: there, or else beside the file under the same name, where it came
// with its directory (mv d d2, cp -r, tar, a clone of the volume) while the
// record or marker still names the old place, which may now hold anything;
// there named for any inode, as a copy that came with its file is.
Taken take_named(Leftover& l, const std::string& path, const std::string& named,
                 const struct stat& file, bool any_inode = false);

// Why a file whose copy l is another user's (Taken::theirs) is refused.
std::string theirs(const Leftover& l);

// Removes the leftover if its name still leads to it; reports and returns
// false on failure.
bool discard(const Leftover& l);

// The rewrite that the taken leftover's seal states, if it has one that fits
// its size; blank, if given, tells whether it has no seal at all (its run
// was stopped before sealing it) rather than one this version cannot read.
std::optional<Rewrite> read_seal(const Leftover& l, bool* blank = nullptr);

// A marker beside the file at path, under its name (.lintrim.NAME, a
// symbolic link of this user's), points at the copy of its rewrite: a file
// that another program puts in its place after a kill carries no record, and
// would otherwise be converted with the copy of the one it replaced unseen.
// Sets it for the copy at the absolute path copy; a failure costs only the
// marker.
void set_marker(const std::string& path, const std::string& copy);

// Removes the marker beside the file at path if it points at copy.
void clear_marker(const std::string& path, const std::string& copy);

// The marker a run set for its copy: cleared when this goes, as the copy is
// removed, unless kept with it.
class OwnMarker {
  public:
    OwnMarker() = default;
    OwnMarker(OwnMarker&& other) noexcept
        : path_(std::exchange(other.path_, {})), copy_(std::exchange(other.copy_, {})),
          kept_(other.kept_) {}
    OwnMarker& operator=(OwnMarker&&) = delete;
    OwnMarker(const OwnMarker&) = delete;
    OwnMarker& operator=(const OwnMarker&) = delete;
    ~OwnMarker() {
        if (!kept_) clear();
    }

    // Sets the marker beside the file at path for the copy at copy.
    void set(const std::string& path, const std::string& copy);
    // Clears it now.
    void clear();
    // It stays, whatever way the run ends, unless cleared.
    void keep() { kept_ = true; }

  private:
    std::string path_;
    std::string copy_;
    bool kept_ = false;
};

// What a marker points at where the rewrite's content waits in the file's own
// record: the file, by device and inode, in a form no copy's path takes. A
// file put in that one's place (sed -i, an editor's save) has no record, and
// may lack what only that record held.
std::string journal_mark(dev_t dev, ino_t ino);

// Whether mark is such a form; then the file's device and inode.
bool journal_marked(const std::string& mark, dev_t& dev, ino_t& ino);

// The copy that this user's marker beside the file at path points at, by
// its absolute path; or "". One look where there is no marker.
std::string marked_copy(const std::string& path);

// Whether the directory of the file at path holds a mark of this user's, for
// another name, to copy: that of a file that took the name this one had
// (mv f f~, then a new f), which may be made from this one cut, and needs
// the copy once this one no longer does.
bool marked_beside(const std::string& path, const std::string& copy);

// The name of a file beside the file named name that is lintrim's own:
// ".lintrim.NAME", or, where that would be too long for a name, ".lintrim.#"
// and a hash of it.
std::string beside_name(const std::string& name);

// The path of the copy that a record of the file at path names: as it is,
// or, named alone as earlier runs named one beside the file, there.
std::string copy_path(const std::string& path, const std::string& copy);

} // namespace lintrim
