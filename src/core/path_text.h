#pragma once
// A file path as the page and agents hold it, and back. Names on Linux are bytes, strings in
// JSON are Unicode: a component that is valid UTF-8 and does not begin with a double quote stands
// as it is; any other is written in git's C-quoted form ("caf\351.txt": quotes around, a quote
// or backslash escaped, a control or undecodable byte as an escape), so every name survives the
// round trip, reads plainly where it can, and a component that begins with a quote is always a
// quoted one. Components are quoted one by one, so a listed folder and a name joined with "/"
// still form a path in this form.
#include <string>
#include <string_view>

namespace tarnlex::core {

// Path bytes ("/"-separated) to the text form.
std::string path_to_text(std::string_view bytes);
// The text form back to the path's bytes; a component that is not a whole quoted form (no
// closing quote) stays as it is.
std::string path_from_text(std::string_view text);
// The bytes of one C-quoted string as git writes it: "\ooo", "\t", "\n", "\"", "\\" and the other
// C escapes; text that does not begin with a quote comes back unchanged.
std::string c_unquote(std::string_view quoted);

}  // namespace tarnlex::core
