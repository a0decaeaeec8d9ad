#pragma once
// The seeded transcript corpus of bench/usage_corpus.py (about 500 MB of Claude Code transcripts
// over 40 projects, plus a Codex tree), written once into the build folder and shared by the
// benchmarks that read transcripts. Needs TARNLEX_BENCH_DATA_DIR and TARNLEX_SOURCE_DIR.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/child_process.h"

namespace tarnlex::bench {

inline constexpr const char* kCorpusSeed = "54";

// Runs the generator once per folder; a marker says it finished.
inline std::filesystem::path generated_corpus(const std::string& name, const std::vector<std::string>& extra) {
    namespace fs = std::filesystem;
    const fs::path home = fs::path(TARNLEX_BENCH_DATA_DIR) / "usage-corpus" / name;
    const fs::path marker = home / ".complete";
    std::error_code ec;
    if (fs::exists(marker, ec)) return home;
    fs::remove_all(home, ec);
    fs::create_directories(home);
    auto generate = core::hidden_command("python3");
    generate.args = {fs::path(TARNLEX_SOURCE_DIR "/bench/usage_corpus.py").string(), home.string(), "--seed", kCorpusSeed};
    generate.args.insert(generate.args.end(), extra.begin(), extra.end());
    auto done = core::run_hidden_with_timeout(generate, 1800);
    if (!done || !done->success()) {
        std::fprintf(stderr, "usage_corpus.py failed: %s\n", done ? done->stderr_data.c_str() : done.error().c_str());
        std::exit(1);
    }
    std::ofstream{marker};
    return home;
}

// Reads every file once, so the measured runs find the page cache warm.
inline void warm_page_cache(const std::filesystem::path& root) {
    std::vector<char> block(1 << 20);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            for (std::ifstream in(e.path(), std::ios::binary); in.read(block.data(), static_cast<std::streamsize>(block.size()));) {
            }
}

}  // namespace tarnlex::bench
