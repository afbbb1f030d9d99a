// The way out of a refusal to finish an interrupted rewrite. The user puts
// the choice on the file itself, in an attribute that only its writers can
// set, and the next run carries it out with the same safe opens as any
// recovery: one command, then lintrim. So no refusal writes a second whole
// file, and no printed command names any file but the one the user named.
#pragma once

#include "recover.hpp"

#include <string>

namespace lintrim {

// What the user chose, by the file's attribute (platform.hpp: read_resolve).
enum class Choice {
    none,    // nothing chosen
    finish,  // finish the interrupted rewrite from its converted content
    anew,    // convert the file as it stands: the record and its copy go
    unknown, // something else, which is no choice
};

// The choice an attribute's value states.
Choice choice_of(std::string_view value);

// What a refusal offers, in words for its message.
struct WayOut {
    bool finishable = false;   // the converted content is at hand, so finishing is a way
    bool converted = false;    // the file is converted already: the other way keeps it so
    bool attributes = true;    // its file system keeps the attribute that takes a choice
    std::string finish_does{}; // what finishing writes, keeps and drops
    std::string anew_does{};   // what converting it as it stands keeps and loses
};

// Reports that the file at path may be half converted, why, and the way out
// of each choice, as commands for a POSIX shell; returns Recovery::failed.
Recovery refuse(const std::string& path, const std::string& why, const WayOut& w);

} // namespace lintrim
