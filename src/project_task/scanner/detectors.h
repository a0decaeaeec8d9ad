#pragma once
// The detectors of one scanned folder and the small file helpers they share (scanner-internal).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_kind.h"
#include "project_task/scanner/scanner.h"

namespace tarnlex::project_task::scanner {

namespace fs = std::filesystem;

// One scanned folder: where it is, and how its proposals are named and wrapped.
struct ScanFolder {
    fs::path dir;
    fs::path root;
    std::string label;   // empty for the root
    std::string prefix;  // "<label> · " for a sub-folder, else empty

    // The proposal's command, run inside this folder when it is a sub-folder.
    std::string in_folder(std::string_view command) const { return wrap_in_folder(label, command); }
    void add(Candidates& out, std::string name, std::string_view command, std::optional<std::uint16_t> port,
             std::string source) const {
        out.push_back({std::move(name), in_folder(command), port, std::move(source)});
    }
};

using core::is_dir;
using core::is_file;
// The file's text, or none when it is not a regular file or cannot be read.
std::optional<std::string> read_text(const fs::path& p);
// The entries of a folder in the order the file system gives them; none when it cannot be listed.
std::vector<fs::directory_entry> list_dir(const fs::path& dir);
// The whole text as an unsigned 16-bit number (digits only).
std::optional<std::uint16_t> parse_port(std::string_view text);
// The text's lines (without their line ends).
std::vector<std::string_view> text_lines(std::string_view text);
// The leading white space bytes of a line, and the rest.
std::size_t indent_of(std::string_view line);

void detect_package_scripts(const ScanFolder& f, Candidates& out);
void detect_cargo(const ScanFolder& f, Candidates& out);
void detect_tauri(const ScanFolder& f, Candidates& out);
void detect_maven(const ScanFolder& f, Candidates& out);
void detect_gradle(const ScanFolder& f, Candidates& out);
void detect_android(const ScanFolder& f, Candidates& out);
void detect_harmonyos(const ScanFolder& f, Candidates& out);
void detect_qmake(const ScanFolder& f, Candidates& out);
void detect_cmake(const ScanFolder& f, Candidates& out);
void detect_compose(const ScanFolder& f, Candidates& out);
void detect_makefile(const ScanFolder& f, Candidates& out);
void detect_python_web(const ScanFolder& f, Candidates& out);
void detect_go(const ScanFolder& f, Candidates& out);
void detect_executables(const ScanFolder& f, Candidates& out);
void detect_scripts(const ScanFolder& f, Candidates& out);

}  // namespace tarnlex::project_task::scanner
