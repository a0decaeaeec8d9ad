#pragma once
// Room for a text of many MiB written in one go (a reply carrying pictures as data URLs, a list
// of thousands of records). Fresh memory faulted in 4 KiB at a time costs more than filling it,
// so the room asks the kernel for huge pages where it offers them, and a written reply's text is
// kept for the next one, its pages already in place.
#include <cstddef>
#include <string>

namespace tarnlex::core {

// Reserves at least bytes in text (kept as it is) and advises huge pages for its new room.
void reserve_large(std::string& text, std::size_t bytes);

// An empty text with room for at least bytes: the memory of one given back by keep_large when
// there is one, else new room as reserve_large makes it.
std::string take_large(std::size_t bytes);
// Keeps a text that is no longer needed for the next take_large: only one of at least
// limits::kKeptTextFrom and at most limits::kKeptTextUpTo bytes of room, and at most
// limits::kKeptTexts of them at a time; any other is simply freed.
void keep_large(std::string text);

}  // namespace tarnlex::core
