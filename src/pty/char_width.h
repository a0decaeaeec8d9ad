#pragma once
// How many cells a character takes on a terminal screen: 0 for combining marks and other
// zero-width characters (they join the character before them), 2 for East Asian wide and emoji
// characters, else 1. The tables follow the widths of libvterm, which the screen model is checked against.
#include <cstdint>

namespace tarnlex::pty {

int char_width(char32_t cp);

}  // namespace tarnlex::pty
