#include "way_out.hpp"

#include "platform.hpp"
#include "quote.hpp"

namespace lintrim {

Choice choice_of(std::string_view value) {
    // A value written with a newline after it (echo's) means the same.
    if (value.ends_with('\n')) value.remove_suffix(1);
    if (value.empty()) return Choice::none;
    if (value == "finish") return Choice::finish;
    if (value == "anew") return Choice::anew;
    return Choice::unknown;
}

Recovery refuse(const std::string& path, const std::string& why, const WayOut& w) {
    const ShellName name = shell_name(path);
    const auto command = [&name](std::string_view choice) {
        return name.setup + resolve_command(choice) + " " + name.word + " && lintrim " + name.word;
    };
    std::string way;
    if (w.finishable)
        way += "; to finish the interrupted conversion, which " + w.finish_does + ": " +
               command("finish") + "; or,";
    way += std::string(w.finishable ? " to " : "; to ") +
           (w.converted ? "keep it as it is" : "convert it as it stands") +
           (w.anew_does.empty() ? "" : ", which " + w.anew_does) + ": " + command("anew");
    report(path, "may be half converted: " + why + "; left as it is" + way +
                     " (see INTERRUPTED CONVERSIONS in lintrim(1))");
    return Recovery::failed;
}

} // namespace lintrim
