#pragma once
// When a status read may refresh the index. Reads run without optional locks, so they never
// write the index back; but a freshly cloned or checked-out repository keeps its files "racily
// clean" (as new as the index) until something refreshes it, and then every status hashes them
// all again. So in a trusted repository, once in a while and never while another git holds the
// index lock, one status runs with locks and writes the refreshed index.
#include <filesystem>

namespace tarnlex::git {

// True when the repository with this git folder may refresh now (no index.lock, an index old
// enough that the refresh settles it, none of ours in the last interval); the answer true
// counts as that refresh.
bool take_index_refresh(const std::filesystem::path& git_dir);

}  // namespace tarnlex::git
