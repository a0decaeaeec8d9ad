/*
 * Runs the Node.js detection against shell scripts that stand in for node and npm, each printing a
 * chosen version or failing. The fixture narrows the environment to a temporary home, a PATH with
 * only the fakes and no version manager variables; each test then adds the scripts for one way of
 * finding node. The cases cover PATH, a custom path, a version manager's folder and nothing
 * installed. The last one stores the custom path in a tools database and lets detection read it
 * from there.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "providers/fake_tools.h"
#include "providers/local_node.h"
#include "providers/test_db.h"

using namespace tarnlex;
using tarnlex::testing::FakeBin;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::ToolsDb;
using tarnlex::testing::write_file;
using tarnlex::testing::write_script;

namespace {

// A home without version managers; node and npm only where a test puts them. The login shell
// reports no PATH of its own, so the machine's own node stays out of sight.
class LocalNodeTest : public ::testing::Test {
protected:
    // Must stay the first member: the shell script and the values of HOME and PATH below are all
    // taken from its folders.
    FakeBin bin;
    std::filesystem::path quiet_shell = bin.tool("quiet-shell", "exit 0");
    ScopedEnv shell{"SHELL", quiet_shell.c_str()};
    ScopedEnv home{"HOME", bin.root().path().c_str()};
    ScopedEnv path{"PATH", bin.dir().c_str()};  // nothing but the fakes
    // A null value stands for a variable that is not set. A manager variable left over from the
    // machine could add search folders or a manager name to the results.
    ScopedEnv nvm_dir{"NVM_DIR", nullptr}, nvm_home{"NVM_HOME", nullptr}, nvm_link{"NVM_SYMLINK", nullptr};
    ScopedEnv fnm{"FNM_DIR", nullptr}, volta{"VOLTA_HOME", nullptr}, asdf{"ASDF_DIR", nullptr};
    ScopedEnv asdf_data{"ASDF_DATA_DIR", nullptr}, xdg{"XDG_DATA_HOME", nullptr};
    std::filesystem::path root() const { return bin.root().path(); }
};

}  // namespace

TEST_F(LocalNodeTest, NodeOnPathWithNpmAndTheMinimumVersion) {
    bin.tool("node", "echo v18.19.1");
    bin.tool("npm", "echo 10.2.4");
    auto env = providers::detect_node_blocking(std::nullopt);
    EXPECT_TRUE(env.node_installed);
    EXPECT_EQ(env.node_version, "18.19.1");
    EXPECT_EQ(env.node_path, (bin.dir() / "node").string());
    // 18 is below the required 20. The bound is inclusive, as v20.0.0 passes further down.
    EXPECT_FALSE(env.node_meets_min);
    EXPECT_TRUE(env.npm_installed);
    EXPECT_EQ(env.npm_version, "10.2.4");
    EXPECT_EQ(env.manager, std::nullopt);
    EXPECT_EQ(env.min_required, 20u);

    // Writing the tool again replaces the script, and the next detection sees the new version, so
    // no earlier result is reused.
    bin.tool("node", "echo v20.0.0");
    EXPECT_TRUE(providers::detect_node_blocking(std::nullopt).node_meets_min);
    bin.tool("node", "exit 0");  // installed, but nothing readable
    auto silent = providers::detect_node_blocking(std::nullopt);
    EXPECT_EQ(silent.node_version, "unknown");
    EXPECT_FALSE(silent.node_meets_min);

    // env still holds the first detection, hence 18.19.1. An absent manager is written as null,
    // not left out.
    nlohmann::ordered_json j = env;
    EXPECT_EQ(core::dump_json(j), R"({"nodeInstalled":true,"nodeVersion":"18.19.1","nodePath":")" +
                            (bin.dir() / "node").string() +
                            R"(","nodeMeetsMin":false,"npmInstalled":true,"npmVersion":"10.2.4","manager":null,"minRequired":20})");
}

TEST_F(LocalNodeTest, CustomPathFirstAndBrokenCustomPathIgnored) {
    bin.tool("node", "echo v20.1.0");
    auto pinned = root() / "pinned" / "node";
    // Both nodes work here, and the custom path wins over the one on PATH.
    write_script(pinned, "echo v22.3.0");
    auto env = providers::detect_node_blocking(pinned.string());
    EXPECT_EQ(env.node_version, "22.3.0");
    EXPECT_EQ(env.node_path, pinned.string());

    // The file still exists but fails when run. Detection then falls back to PATH without
    // reporting an error.
    write_script(pinned, "exit 3");
    env = providers::detect_node_blocking(pinned.string());
    EXPECT_EQ(env.node_version, "20.1.0");
    EXPECT_EQ(env.node_path, (bin.dir() / "node").string());
}

TEST_F(LocalNodeTest, VersionManagerFolderNpmBesideNodeAndManagerByPath) {
    // Not on PATH: found in nvm's newest version folder, with npm next to it.
    auto nvm_bin = root() / ".nvm/versions/node/v20.11.0/bin";
    write_script(nvm_bin / "node", "echo v20.11.0");
    write_script(nvm_bin / "npm", "echo 10.5.0");
    auto env = providers::detect_node_blocking(std::nullopt);
    EXPECT_EQ(env.node_version, "20.11.0");
    EXPECT_EQ(env.node_path, (nvm_bin / "node").string());
    EXPECT_EQ(env.npm_version, "10.5.0");
    // NVM_DIR is unset, so the name can only come from the path of the node that was found.
    EXPECT_EQ(env.manager, "nvm");
    EXPECT_TRUE(env.node_meets_min);
}

TEST_F(LocalNodeTest, NpmScriptUnderNodesPrefixAndManagerFromEnvironment) {
    auto prefix = root() / "opt-node";
    // Answers for both programs. Run as "node npm-cli.js --version", the second argument is
    // --version and the first is a file, so it prints npm's 9.8.7; run as "node --version", it
    // prints v21.0.0.
    write_script(prefix / "bin/node", "if [ \"$2\" = --version ] && [ -f \"$1\" ]; then echo 9.8.7; else echo v21.0.0; fi");
    // The content is never run; the fake node only checks that the file exists.
    write_file(prefix / "lib/node_modules/npm/bin/npm-cli.js", "// npm");
    // Nothing in the path of this node names a manager, so "volta" has to come from the variable.
    ScopedEnv volta_home("VOLTA_HOME", (root() / "volta").c_str());
    auto env = providers::detect_node_blocking((prefix / "bin/node").string());
    EXPECT_EQ(env.node_version, "21.0.0");
    EXPECT_EQ(env.npm_version, "9.8.7");
    EXPECT_EQ(env.manager, "volta");
}

TEST_F(LocalNodeTest, NothingInstalled) {
    auto env = providers::detect_node_blocking(std::nullopt);
    EXPECT_FALSE(env.node_installed);
    EXPECT_EQ(env.node_path, std::nullopt);
    EXPECT_FALSE(env.npm_installed);
    EXPECT_FALSE(env.node_meets_min);
}

TEST_F(LocalNodeTest, PinnedNodeIsTheNodeRowsCustomPath) {
    ToolsDb db;
    auto pinned = root() / "pinned-node";
    write_script(pinned, "echo v20.5.1");
    // A path that does not exist is refused with an error.
    EXPECT_EQ(providers::set_local_node_custom_path(*db.store, "/missing/node").error().display(), "路径不存在: /missing/node");
    ASSERT_TRUE(providers::set_local_node_custom_path(*db.store, pinned.string()));
    // In SQL, joining with a NULL gives NULL, so this one comparison also proves that all three
    // columns are filled.
    EXPECT_EQ(db.query("SELECT display_name || '|' || executable || '|' || custom_path FROM cli_tools WHERE id='node'"),
              "Node.js|node|" + pinned.string());
    EXPECT_EQ(*providers::get_local_node_custom_path(*db.store), pinned.string());
    EXPECT_EQ(providers::detect_local_nodejs(*db.store).node_version, "20.5.1");
    // An empty path removes the pin, and reading it back gives no value rather than an empty
    // string.
    ASSERT_TRUE(providers::set_local_node_custom_path(*db.store, ""));
    EXPECT_EQ(*providers::get_local_node_custom_path(*db.store), std::nullopt);
}
