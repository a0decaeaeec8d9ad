#pragma once
// How many cells a character takes on a terminal screen: 0 for combining marks and other
// zero-width characters (they join the character before them), 2 for East Asian wide and emoji
// characters, else 1: the Unicode 11 widths the page's emulator uses (its Unicode 11 provider), so
// a screen replayed there lays out as the model did. The agent CLIs draw with these widths too.
#include <cstdint>

namespace tarnlex::pty {

int char_width(char32_t cp);

}  // namespace tarnlex::pty
