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

// The name as one word of a command line for a POSIX shell: as it is where
// no character of it means anything to the shell, else quoted as quote()
// quotes, every character between quotes; one that begins with "-" gets
// "./" first, so that no command takes it for an option.
std::string shell_word(std::string_view name);

} // namespace lintrim
