/*
 * Converts paths between raw bytes and a text form in which awkward components are C-quoted. Both
 * directions go through one walker that cuts at each slash, converts the piece and puts the slash
 * back, so empty components and leading or trailing slashes survive. The quoting side writes a
 * subset of the escapes the unquoting side reads.
 */
#include "core/path_text.h"

#include "core/text.h"

namespace tarnlex::core {
namespace {

// A tab or backslash alone does not call for quotes; those are escaped only in a component quoted
// for one of these two reasons.
bool needs_quotes(std::string_view component) { return component.starts_with('"') || !is_valid_utf8(component); }

// Always three digits, so a digit that follows in the name is not read as part of the escape. Byte
// 0xE9 is 233, giving 3, 5 and 1: \351.
void append_octal(std::string& out, unsigned char byte) {
    out += '\\';
    out += static_cast<char>('0' + (byte >> 6));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
}

// The component quoted: valid UTF-8 past ASCII is kept as it reads, every other byte that a
// plain string could not hold or that the form gives meaning to is escaped.
void append_quoted(std::string& out, std::string_view component) {
    out += '"';
    while (!component.empty()) {
        // Each round copies the valid run up to the first bad byte, escapes that one byte, then
        // checks the rest afresh.
        const auto bad = first_invalid_utf8(component).value_or(component.size());
        for (std::size_t i = 0; i < bad; ++i) {
            const auto c = static_cast<unsigned char>(component[i]);
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) append_octal(out, c);
                else out += static_cast<char>(c);
            }
        }
        if (bad == component.size()) break;
        append_octal(out, static_cast<unsigned char>(component[bad]));
        component.remove_prefix(bad + 1);
    }
    out += '"';
}

template <class F>
std::string per_component(std::string_view path, F&& convert) {
    std::string out;
    out.reserve(path.size());
    for (;;) {
        const auto slash = path.find('/');
        convert(out, path.substr(0, slash));
        // The last component has no slash after it; an empty path still gets one convert call,
        // with an empty piece.
        if (slash == std::string_view::npos) return out;
        out += '/';
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

std::string path_to_text(std::string_view bytes) {
    return per_component(bytes, [](std::string& out, std::string_view c) {
        if (needs_quotes(c)) append_quoted(out, c);
        else out += c;
    });
}

std::string path_from_text(std::string_view text) {
    return per_component(text, [](std::string& out, std::string_view c) {
        // The size check keeps a lone quote, which both starts and ends the component, from
        // passing as a quoted form.
        if (c.size() >= 2 && c.starts_with('"') && c.ends_with('"')) out += c_unquote(c);
        else out += c;
    });
}

std::string c_unquote(std::string_view quoted) {
    if (quoted.empty() || quoted.front() != '"') return std::string(quoted);
    // Without a closing quote only the opening one is dropped.
    std::string_view inner = quoted.substr(1, quoted.ends_with('"') && quoted.size() >= 2 ? quoted.size() - 2 : quoted.size() - 1);
    std::string bytes;
    bytes.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        // A backslash with nothing after it is kept as an ordinary byte.
        if (c != '\\' || i + 1 == inner.size()) {
            bytes += c;
            continue;
        }
        const char e = inner[i + 1];
        char plain = 0;
        switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case 'a': plain = '\a'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'v': plain = '\v'; break;
        default: break;
        }
        // Zero can mark "no match" because none of the simple escapes stands for a zero byte; that
        // one arrives as octal.
        if (plain) {
            bytes += plain;
            ++i;
        } else if (e >= '0' && e <= '7') {
            unsigned value = 0;
            std::size_t k = i + 1;
            for (int n = 0; n < 3 && k < inner.size() && inner[k] >= '0' && inner[k] <= '7'; ++n, ++k)
                value = value * 8 + static_cast<unsigned>(inner[k] - '0');
            // Three digits can exceed a byte: \777 is 511 and is cut to 255.
            bytes += static_cast<char>(value & 0xFF);
            // The loop's own increment then lands on the first character after the digits.
            i = k - 1;
        } else {
            bytes += '\\';  // an unknown escape keeps its backslash; the next character reads normally
        }
    }
    return bytes;
}

}  // namespace tarnlex::core
