// Names made safe to show in a one-line message. Pure: no files.
#pragma once

#include <string>
#include <string_view>

namespace lintrim {

// Whether coreutils shows the code point c as it is in a UTF-8 locale: not
// a control, a line or paragraph separator, or unassigned.
bool printable(char32_t c);

// The name as it is when every character of it is printable UTF-8; else quoted as
// a POSIX shell reads it back, with $'\ooo' for the bytes that are not
// ('a'$'\n''b'), so that no control byte reaches a terminal.
std::string quote(std::string_view name);

// A name on a command line for a POSIX shell (dash included, which reads no
// $'...'), on one line that shows no control byte: the word that stands for
// it, and what must run first to set that word up (empty, or ending in " && ").
struct ShellName {
    std::string setup;
    std::string word;
};

// The name as it is where no character of it means anything to the shell;
// else between single quotes where every character is printable; else made
// by printf from octal escapes into the variable f. One that begins with "-"
// gets "./" first, so that no command takes it for an option.
ShellName shell_name(std::string_view name);

} // namespace lintrim
