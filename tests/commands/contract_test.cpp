// The contract: every command register_all declares has its row in src/commands/commands.tsv
// with the same mode, error style, reply kind and parameters, in handler order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/register_all.h"
#include "ipc/dispatcher.h"
#include "ipc/registrar.h"

namespace tarnlex::commands {
namespace {

namespace fs = std::filesystem;

struct Row {
    std::string name, mode, errors, reply, params;
    int line = 0;
};

fs::path table_path() { return fs::path(TARNLEX_FIXTURES_DIR).parent_path().parent_path() / "src/commands/commands.tsv"; }

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) out.push_back(part);
    return out;
}

// The declared parameters the way the table writes them: "key:kind", "@key", "-" for none.
std::string params_of(const ipc::CommandSpec& spec) {
    std::string out;
    for (const auto& p : spec.params) {
        std::string token;
        if (p.source == ipc::ParamSpec::Source::argument) token = p.key + ":" + p.kind;
        else if (p.source == ipc::ParamSpec::Source::shared) token = "@" + p.key;
        else continue;  // the application handle, view and window have no key
        out += (out.empty() ? "" : " ") + token;
    }
    return out.empty() ? "-" : out;
}

TEST(Contract, EveryRegisteredCommandMatchesItsRow) {
    auto path = table_path();
    if (!fs::exists(path)) GTEST_SKIP() << "the contract table " << path << " is not in this tree yet";

    std::ifstream in(path);
    std::vector<Row> rows;
    std::map<std::string, std::size_t> index;
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.empty() || line.starts_with("#")) continue;
        auto f = split(line, '\t');
        ASSERT_EQ(f.size(), 5u) << path << ":" << n << ": expected 5 tab-separated fields";
        ASSERT_TRUE(f[1] == "sync" || f[1] == "async") << path << ":" << n;
        ASSERT_TRUE(f[2] == "message" || f[2] == "command_error") << path << ":" << n;
        ASSERT_TRUE(f[3] == "json" || f[3] == "raw") << path << ":" << n;
        ASSERT_TRUE(index.emplace(f[0], rows.size()).second) << path << ":" << n << ": duplicate row " << f[0];
        rows.push_back({f[0], f[1], f[2], f[3], f[4], n});
    }
    ASSERT_FALSE(rows.empty());

    ipc::Dispatcher dispatcher;
    ipc::Registrar reg(dispatcher);
    register_all(reg);

    std::size_t matched = 0, last_row = 0;
    for (const auto& command : dispatcher.commands()) {
        const auto& spec = command->spec;
        auto it = index.find(spec.name);
        if (it == index.end()) {
            ADD_FAILURE() << spec.name << " is registered but has no row in the contract table";
            continue;
        }
        const Row& row = rows[it->second];
        SCOPED_TRACE(spec.name + " (commands.tsv:" + std::to_string(row.line) + ")");
        EXPECT_EQ(std::string(ipc::to_string(spec.mode)), row.mode);
        EXPECT_EQ(std::string(ipc::to_string(spec.errors)), row.errors);
        EXPECT_EQ(std::string(ipc::to_string(spec.reply)), row.reply);
        EXPECT_EQ(params_of(spec), row.params);
        EXPECT_GE(it->second, last_row) << "registered out of handler order";
        last_row = it->second;
        ++matched;
    }
    std::cout << matched << " of " << rows.size() << " commands registered\n";
}

}  // namespace
}  // namespace tarnlex::commands
