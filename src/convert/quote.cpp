#include "quote.hpp"

#include <algorithm>
#include <cstddef>

namespace lintrim {

namespace {

// The length of the printable UTF-8 character that starts s, or 0 when it
// is not printable or s does not start with valid UTF-8.
std::size_t printable_at(std::string_view s) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = at(0);
    if (c >= 0x20 && c < 0x7f) return 1;
    // Lead bytes, and the range the first continuation byte may take so that
    // nothing is overlong, a surrogate, or past U+10FFFF.
    std::size_t n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    }
    if (n == 0 || s.size() < n || at(1) < lo || at(1) > hi) return 0;
    auto code = static_cast<char32_t>(c & (0x7f >> n));
    for (std::size_t i = 1; i < n; ++i) {
        if (at(i) < 0x80 || at(i) > 0xbf) return 0;
        code = code << 6 | (at(i) & 0x3f);
    }
    return printable(code) ? n : 0;
}

void escape(std::string& out, unsigned char c) {
    constexpr std::string_view named = "abtnvfr"; // \a is 7, \r is 13
    out.push_back('\\');
    if (c >= 7 && c <= 13) {
        out.push_back(named[c - 7]);
        return;
    }
    out.push_back(static_cast<char>('0' + (c >> 6)));
    out.push_back(static_cast<char>('0' + (c >> 3 & 7)));
    out.push_back(static_cast<char>('0' + (c & 7)));
}

} // namespace

std::string quote(std::string_view name) {
    bool plain = true;
    for (std::size_t i = 0, n = 0; plain && i < name.size(); i += n)
        plain = (n = printable_at(name.substr(i))) != 0;
    if (plain) return std::string(name);
    // Runs of printable characters go between single quotes, runs of the
    // others between $' and '.
    std::string out = "'";
    bool escaping = false;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t n = printable_at(name.substr(i));
        if (n == 0) {
            if (!escaping) out += "'$'";
            escaping = true;
            escape(out, static_cast<unsigned char>(name[i++]));
            continue;
        }
        if (escaping) out += "''";
        escaping = false;
        if (name[i] == '\'')
            out += "'\\''";
        else
            out.append(name.substr(i, n));
        i += n;
    }
    out.push_back('\'');
    return out;
}

ShellName shell_name(std::string_view name) {
    const std::string dot = name.starts_with('-') ? "./" : "";
    constexpr std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789_@%+=:,./-";
    const bool special =
        name.empty() || std::any_of(name.begin(), name.end(), [&](char c) {
            return static_cast<unsigned char>(c) < 0x80 && plain.find(c) == std::string_view::npos;
        });
    const bool shown = quote(name) == name;
    if (!special && shown) return {"", dot + std::string(name)};
    std::string out = shown ? "'" + dot : "f=$(printf '" + dot;
    for (std::size_t i = 0, n = 0; i < name.size(); i += n) {
        n = shown ? 1 : printable_at(name.substr(i));
        const char c = name[i];
        if (c == '\'') {
            out += "'\\''";
        } else if (n == 0 || (!shown && (c == '\\' || c == '%'))) {
            // printf's format takes \ooo, and % and \ only escaped.
            n = 1;
            out.push_back('\\');
            out.push_back(static_cast<char>('0' + (static_cast<unsigned char>(c) >> 6)));
            out.push_back(static_cast<char>('0' + (static_cast<unsigned char>(c) >> 3 & 7)));
            out.push_back(static_cast<char>('0' + (c & 7)));
        } else {
            out.append(name.substr(i, n));
        }
    }
    // The x keeps the newlines that end the name from being cut off with
    // the output's.
    if (shown) return {"", out + "'"};
    return {out + "x') && f=${f%x} && ", "\"$f\""};
}

} // namespace lintrim
