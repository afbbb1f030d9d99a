/*
 * Turns the value of a file's choice attribute into a Choice, and builds the message of a refusal
 * to finish an interrupted rewrite. refuse always returns Recovery::failed after one report().
 * Where the file system keeps attributes, it offers shell commands; otherwise ways_in_words gives
 * steps to take by hand.
 */
#include "way_out.hpp"

#include "places.hpp"
#include "platform.hpp"
#include "quote.hpp"

namespace lintrim {

Choice choice_of(std::string_view value) {
    // A value written with a newline after it (echo's) means the same.
    if (value.ends_with('\n')) value.remove_suffix(1);
    // Checked after the newline is dropped, so a value of just "\n" is no choice either.
    if (value.empty()) return Choice::none;
    if (value == "finish") return Choice::finish;
    if (value == "anew") return Choice::anew;
    return Choice::unknown;
}

namespace {

// The ways out where the file system keeps no extended attributes, and so
// no choice: told in words, each a step that the user takes by hand.
std::string ways_in_words(const std::string& path, const WayOut& w) {
    const std::size_t slash = path.find_last_of('/');
    // Only the last path component goes to beside_name; a path with no slash is used whole.
    const std::string marker =
        beside_name(slash == std::string::npos ? path : path.substr(slash + 1));
    std::string way = "; its file system keeps no extended attributes, in which lintrim takes "
                      "the choice of a way out";
    if (w.finishable)
        way += ": to finish the interrupted conversion, which " + w.finish_does +
               ", move its directory, with that copy, to a file system that keeps them, and "
               "run lintrim on it there; or,";
    // A finish way ends in "; or,", so the next way starts " to"; alone, it starts ": to".
    return way + (w.finishable ? " to" : ": to") + " convert it as it stands, which " +
           w.anew_does + ", remove the symbolic link " + quote(marker) +
           " beside it and run lintrim on it again";
}

} // namespace

Recovery refuse(const std::string& path, const std::string& why, const WayOut& w) {
    if (!w.attributes) {
        report(path, "may be half converted: " + why + "; left as it is" + ways_in_words(path, w) +
                         " (see INTERRUPTED CONVERSIONS in lintrim(1))");
        return Recovery::failed;
    }
    const ShellName name = shell_name(path);
    const auto command = [&name](std::string_view choice) {
        // && runs lintrim again only if the choice command succeeded; both name the file by the
        // same quoted word.
        return name.setup + resolve_command(choice) + " " + name.word + " && lintrim " + name.word;
    };
    std::string way;
    if (w.finishable)
        way += "; to finish the interrupted conversion, which " + w.finish_does + ": " +
               command("finish") + "; or,";
    // The second way reads "keep it as it is" for a file already converted, and its ", which ..."
    // clause is left out when anew_does is empty.
    way += std::string(w.finishable ? " to " : "; to ") +
           (w.converted ? "keep it as it is" : "convert it as it stands") +
           (w.anew_does.empty() ? "" : ", which " + w.anew_does) + ": " + command("anew");
    report(path, "may be half converted: " + why + "; left as it is" + way +
                     " (see INTERRUPTED CONVERSIONS in lintrim(1))");
    return Recovery::failed;
}

} // namespace lintrim
