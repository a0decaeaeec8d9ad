#pragma once
// Room for a text of many MiB written in one go (a reply carrying pictures as data URLs). Fresh
// memory faulted in 4 KiB at a time costs more than filling it, so the room asks the kernel for
// huge pages where it offers them.
#include <cstddef>
#include <string>

namespace tarnlex::core {

// Reserves at least bytes in text (kept as it is) and advises huge pages for its new room.
void reserve_large(std::string& text, std::size_t bytes);

}  // namespace tarnlex::core
