// The contract: every command register_all declares has its row in src/commands/commands.tsv
// with the same mode, error style, reply kind and parameters, in handler order; and every reply
// the page has a generated type for is sent in that type's shape.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "commands/register_all.h"
#include "core/record_type_of.h"
#include "ipc/dispatcher.h"
#include "ipc/registrar.h"
#include "support/paths.h"

namespace tarnlex::commands {
namespace {

namespace fs = std::filesystem;

// One line of the table as plain text. The columns are compared with the text form of a registered
// command, so they are not converted to enums.
struct Row {
    std::string name, mode, errors, reply, params;
    // The line number in the file, counted from 1, for use in messages.
    int line = 0;
};

// Rows stay in file order, and index maps a command name to its position in rows. That position
// also serves as the handler order, so rows must not be sorted or removed without rebuilding the
// index.
struct Table {
    std::vector<Row> rows;
    std::map<std::string, std::size_t> index;
};

fs::path table_path() { return ::tarnlex::testing::source_dir() / "src/commands/commands.tsv"; }

// Empty fields between separators are kept, but getline yields nothing after a final separator:
// "a\t" gives one part. A row with an empty last column would thus have four fields, which is why
// a command without parameters is written as "-".
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) out.push_back(part);
    return out;
}

// Parses the table; a malformed line is a failure of the table itself.
Table read_table(const fs::path& path) {
    Table t;
    // A file that cannot be opened gives an empty table and no failure here; the caller checks for
    // that.
    std::ifstream in(path);
    std::string line;
    // Skipped lines are counted too, so the number matches the one an editor shows.
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.empty() || line.starts_with("#")) continue;
        auto f = split(line, '\t');
        std::string where = "commands.tsv:" + std::to_string(n);
        // The order of these checks matters. The field count comes first because the others index
        // into f. The insertion into the index comes last and uses rows.size() as the position of
        // the row about to be added, so a line that fails an earlier check enters neither
        // container.
        if (f.size() != 5) ADD_FAILURE() << where << ": expected 5 tab-separated fields";
        else if (f[1] != "sync" && f[1] != "async") ADD_FAILURE() << where << ": mode " << f[1];
        else if (f[2] != "message" && f[2] != "command_error") ADD_FAILURE() << where << ": errors " << f[2];
        else if (f[3] != "json" && f[3] != "raw") ADD_FAILURE() << where << ": reply " << f[3];
        else if (!t.index.emplace(f[0], t.rows.size()).second) ADD_FAILURE() << where << ": duplicate row " << f[0];
        else t.rows.push_back({f[0], f[1], f[2], f[3], f[4], n});
    }
    return t;
}

// The declared parameters the way the table writes them: "key:kind", "@key", "-" for none.
std::string params_of(const ipc::CommandSpec& spec) {
    // For example, a u32 "pid", a string "data" and a shared "manager" give "pid:u32 data:string
    // @manager". The order is the declared one, so swapped parameters show up as a difference.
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

// Every difference between the registered commands and their rows; counts the matched ones.
std::vector<std::string> differences(const ipc::Dispatcher& dispatcher, const Table& table, std::size_t& registered) {
    std::vector<std::string> out;
    // The furthest table position reached so far.
    std::size_t last_row = 0;
    // The counter belongs to the caller and may hold the result of an earlier comparison.
    registered = 0;
    // The walk goes over commands, not rows: a row that no command was registered for is not
    // reported here.
    for (const auto& command : dispatcher.commands()) {
        const auto& spec = command->spec;
        auto it = table.index.find(spec.name);
        // Without a row there is nothing to compare, so the command is neither counted nor used
        // for the order check.
        if (it == table.index.end()) {
            out.push_back(spec.name + ": registered but has no row");
            continue;
        }
        const Row& row = table.rows[it->second];
        // Adds a message when the two texts differ. Each column is compared separately, so a
        // single command can produce several messages.
        auto differ = [&](std::string_view what, std::string_view have, const std::string& want) {
            if (have != want)
                out.push_back(fmt::format("{} (commands.tsv:{}): {} is {}, the table says {}", spec.name, row.line, what, have, want));
        };
        differ("mode", ipc::to_string(spec.mode), row.mode);
        differ("errors", ipc::to_string(spec.errors), row.errors);
        differ("reply", ipc::to_string(spec.reply), row.reply);
        differ("params", params_of(spec), row.params);
        // If the command at position 1 is registered before the one at position 0, the second is
        // reported, because 0 < 1.
        if (it->second < last_row) out.push_back(spec.name + ": registered out of handler order");
        // Taking the maximum means that one early row does not lower the mark for the commands
        // after it.
        last_row = std::max(last_row, it->second);
        ++registered;
    }
    return out;
}

fs::path source_root() { return ::tarnlex::testing::source_dir(); }

// The declaration's file from the source root on ("src/commands/git.cpp"), whatever folder the
// compiler was given.
std::string relative_source(const std::string& compiled) {
    // The last "/src/" is used, so "/w/src/app/src/commands/git.cpp" gives "src/commands/git.cpp".
    // The + 1 drops the leading slash. A path already relative, such as "src/commands/git.cpp",
    // has no such match and is returned as it is.
    const auto at = compiled.rfind("/src/");
    return at == std::string::npos ? compiled : compiled.substr(at + 1);
}

// The declaration statement that starts at `line`: up to the ";" that closes it.
std::string declaration_text(const fs::path& file, unsigned line) {
    // An unreadable file gives an empty string, and a statement that is not closed gives
    // everything up to the end of the file.
    std::ifstream in(file);
    std::string text, row;
    for (unsigned n = 1; std::getline(in, row); ++n) {
        if (n < line) continue;
        text += row + "\n";
        // The whole text gathered so far is scanned again after each added line, so depth starts
        // from zero each time. Semicolons inside the lambda's braces or parentheses are at a depth
        // above 0 and do not end the statement.
        int depth = 0;
        bool closed = false;
        for (char c : text) {
            if (c == '(' || c == '{') ++depth;
            else if (c == ')' || c == '}') --depth;
            else if (c == ';' && depth == 0) closed = true;
        }
        if (closed) break;
    }
    return text;
}

// The call that does a command's work, read from its body: the first call of the statement the
// body returns (else of the whole body) that is a function of another area ("git::commit"), a
// method of one of the body's parameters ("PtyBackend::write") or a helper of the command file;
// conversions, argument plumbing and the standard library are passed over. "" when none.
std::string first_service_call(const std::string& declaration) {
    // Compared with the first part of a scoped name, so a call such as "fmt::format" is not taken
    // for service work.
    static const std::set<std::string> kPlumbingAreas = {"std", "fmt", "core", "ipc", "nlohmann", "json", "ordered_json",
                                                         "params", "tarnlex"};
    // Compared with the last part of a name, whether it is a plain call, a method or a scoped
    // function. A new conversion helper used around service calls should be added here, or it may
    // be listed as the service call itself.
    static const std::set<std::string> kPassedOver = {
        "return", "if", "for", "while", "switch", "catch", "TRY", "TRY_MSG", "static_cast", "sizeof", "decltype",
        "to_json", "as_message", "to_command_result", "json_list", "json_or_null", "workspace_or_local", "app_db",
        "app_db_for_message", "move", "value_or", "has_value", "value", "error", "emplace_back", "push_back",
        "make_shared", "finish", "string", "optional", "nullopt", "json", "ordered_json", "ordered", "OptStr"};
    // The body's lambda: its parameters "(...)" after "](" (none in "[] {"), then its statements.
    auto open = declaration.find("](");
    std::size_t close = open;
    std::map<std::string, std::string> type_of;  // parameter name → its type's last name
    if (open != std::string::npos) {
        // Starts at the "]" and stops at the parenthesis that closes the parameter list. Counting
        // depth lets a parameter type contain parentheses of its own.
        for (int depth = 0; close < declaration.size(); ++close) {
            if (declaration[close] == '(') ++depth;
            else if (declaration[close] == ')' && --depth == 0) break;
        }
        // The first group is the last name of the type and the second is the parameter's name, so
        // "ipc::PtyBackend& backend" is stored as backend → PtyBackend. The parameter must be
        // followed by a comma or the end of the list.
        static const std::regex kParam(R"(([A-Za-z_]\w*)\s*(?:<[^<>]*>)?\s*[&*]*\s+([A-Za-z_]\w*)\s*(?:,|$))");
        // open is the position of "]", so the list begins two characters later, after "](", and
        // ends before the closing parenthesis.
        const std::string params = declaration.substr(open + 2, close - open - 2);
        for (std::sregex_iterator it(params.begin(), params.end(), kParam), end; it != end; ++it)
            type_of[(*it)[2]] = (*it)[1];
    } else if (close = declaration.find("] "); close == std::string::npos) {
        return "";
    }
    // When the parameter list is not closed, close equals the length of the text. The minimum
    // keeps the start within the string, as substr throws for a start beyond the end.
    const std::string body = declaration.substr(std::min(close + 1, declaration.size()));
    // A function of another area or a parameter's method wins over a helper of the command file.
    auto pick = [&](const std::string& text) {
        // Matches a scoped name, a member access or a plain name, in each case followed by
        // optional template arguments and an opening parenthesis. Nested calls are found from the
        // outside in: in "to_json(b.write(x))", to_json comes first and is passed over, then
        // b.write is examined.
        static const std::regex kCall(
            R"(((?:[A-Za-z_]\w*::)+[A-Za-z_]\w*|[A-Za-z_]\w*(?:\.|->)[A-Za-z_]\w*|[A-Za-z_]\w*)\s*(?:<[^<>()]*>)?\()");
        // The first plain call is only remembered, because a stronger candidate may still follow
        // it.
        std::string helper;
        for (std::sregex_iterator it(text.begin(), text.end(), kCall), end; it != end; ++it) {
            const std::string name = (*it)[1];
            // A scoped call that is passed over does not end the search; the loop goes on to the
            // next match.
            if (const auto scope = name.find("::"); scope != std::string::npos) {
                if (!kPlumbingAreas.contains(name.substr(0, scope)) && !kPassedOver.contains(name.substr(name.rfind("::") + 2)))
                    return name;
            } else if (const auto dot = name.find_first_of(".-"); dot != std::string::npos) {
                // The separator may be "." or "->", so the method starts at the first character
                // after dot that belongs to neither.
                const auto method = name.substr(name.find_first_not_of(".->", dot));
                // Only objects that are parameters of the body count. A method called on a local
                // variable is ignored, since its type is not known from the text.
                if (auto type = type_of.find(name.substr(0, dot)); type != type_of.end() && !kPassedOver.contains(method))
                    return type->second + "::" + method;
            } else if (helper.empty() && !kPassedOver.contains(name)) {
                helper = name;
            }
        }
        return helper;
    };
    // Only the first return statement is tried, up to the next semicolon. If it merely wraps a
    // result computed earlier, nothing is picked and the whole body is searched instead.
    if (auto ret = body.find("return "); ret != std::string::npos) {
        const auto end = body.find(';', ret);
        if (auto call = pick(body.substr(ret, end == std::string::npos ? std::string::npos : end - ret)); !call.empty())
            return call;
    }
    return pick(body);
}

// docs/COMMANDS.md: every row of the table with where it is declared and what its body calls,
// "not built" for a row no group registers.
std::string command_index(const ipc::Dispatcher& dispatcher, const Table& table) {
    // Lets the index follow the table's order while finding each command by name.
    std::map<std::string, std::shared_ptr<const ipc::Command>> by_name;
    for (const auto& command : dispatcher.commands()) by_name.emplace(command->spec.name, command);
    // The heading is part of the text that is compared, so any change to its wording requires the
    // document to be written again.
    std::string out =
        "# Commands\n\n"
        "Every command the front-end can call, in the order of `src/commands/commands.tsv`: the file\n"
        "that declares it and the first service function its body calls. The contract test\n"
        "(`test_commands_contract`) fails while a command, its file or its call is wrong here;\n"
        "`make docs` writes it anew: commit it with your change.\n\n"
        "| command | declared in | calls |\n"
        "|---|---|---|\n";
    for (const auto& row : table.rows) {
        auto it = by_name.find(row.name);
        if (it == by_name.end()) {
            // A row without a command still gets a line, which keeps the index complete with
            // respect to the table.
            out += fmt::format("| `{}` | not built | |\n", row.name);
            continue;
        }
        const auto& spec = it->second->spec;
        const std::string file = relative_source(spec.source_file);
        // The declaration is read from the source tree at run time, while its line number was
        // fixed at compile time. The two agree only when the program was built from the present
        // sources.
        const std::string call = first_service_call(declaration_text(source_root() / file, spec.source_line));
        out += fmt::format("| `{}` | {} | {} |\n", row.name, file, call.empty() ? std::string() : "`" + call + "`");
    }
    return out;
}

TEST(Contract, EveryRegisteredCommandMatchesItsRow) {
    auto path = table_path();
    if (!fs::exists(path)) GTEST_SKIP() << "the contract table " << path << " is not in this tree yet";
    Table table = read_table(path);
    // An empty table would make each registered command look as if it lacked a row, so the test
    // stops here with one clear failure.
    ASSERT_FALSE(table.rows.empty());

    ipc::Dispatcher dispatcher;
    ipc::Registrar reg(dispatcher);
    register_all(reg);
    std::size_t registered = 0;
    // One failure per difference, so a single run lists them all.
    for (const auto& d : differences(dispatcher, table, registered)) ADD_FAILURE() << d;
    // The number of rows still without a command is shown for information and does not fail the
    // test.
    std::cout << registered << " of " << table.rows.size() << " commands registered\n";
}

// The index is compared with what the registered commands give; `make docs` sets
// TARNLEX_WRITE_DOCS to write it instead, so a test run never changes the tree.
TEST(Contract, CommandIndexIsCurrent) {
    auto path = table_path();
    if (!fs::exists(path)) GTEST_SKIP() << "the contract table " << path << " is not in this tree yet";
    ipc::Dispatcher dispatcher;
    ipc::Registrar reg(dispatcher);
    register_all(reg);
    const std::string fresh = command_index(dispatcher, read_table(path));
    const fs::path index = source_root() / "docs/COMMANDS.md";
    std::string current;
    // When the document is missing, current stays empty and is treated like any other outdated
    // index.
    if (std::ifstream in(index); in) current.assign(std::istreambuf_iterator<char>(in), {});
    if (current == fresh) return;
    // The variable only has to be set; its value is not looked at.
    if (std::getenv("TARNLEX_WRITE_DOCS") != nullptr) {
        // Binary mode keeps the line endings as generated, so the next comparison can match byte
        // for byte.
        std::ofstream(index, std::ios::binary | std::ios::trunc) << fresh;
        return;
    }
    std::set<std::string> have, want;
    // The stream holds its own copy of the text, which is why current can be reused as the line
    // buffer here and in the loop below.
    for (std::istringstream in(current); std::getline(in, current);) have.insert(current);
    std::string missing, extra;
    for (std::istringstream in(fresh); std::getline(in, current);) {
        // The lists in the message come from sets of lines. If lines are only reordered or
        // repeated, the test still fails, but both lists are empty.
        want.insert(current);
        if (!have.contains(current)) missing += "\n  + " + current;
    }
    for (const auto& line : have)
        if (!want.contains(line)) extra += "\n  - " + line;
    ADD_FAILURE() << index.string() << " differs from the registered commands (run `make docs` and commit it):"
                  << extra << missing;
}

// The check itself: a declaration that strays from its row in any column is reported.
TEST(Contract, DifferencesAreReported) {
    Table table;
    // Keeps rows and index in step as read_table does. The name and position are recorded before
    // the row is moved from.
    auto add = [&](Row r) {
        table.index.emplace(r.name, table.rows.size());
        table.rows.push_back(std::move(r));
    };
    add({"pty_write", "async", "message", "json", "pid:u32 data:string @manager", 1});
    add({"pty_read", "async", "message", "raw", "pid:u32 @manager", 2});
    add({"list_sessions", "sync", "command_error", "json", "@state", 3});
    add({"set_active_session", "sync", "message", "json", "sessionId:string?", 4});
    struct Backend {};
    struct State {};
    using namespace ipc::params;

    // Registers three of the four rows, in table order. The row left out, set_active_session, must
    // cause no difference, and the count must be 3.
    ipc::Dispatcher good;
    {
        ipc::Registrar reg(good);
        reg.async("pty_write", args(u32("pid"), str("data"), shared<Backend>("manager")), [](std::uint32_t, std::string, Backend&) {});
        // The app parameter does not appear in the table, so this still matches "pid:u32
        // @manager". Returning Bytes is what makes the reply raw.
        reg.async("pty_read", args(u32("pid"), shared<Backend>("manager"), app<State>()), [](std::uint32_t, Backend&, State&) { return ipc::Bytes{}; });
        // The table asks for command_error here, which the call to command_errors() selects.
        reg.sync("list_sessions", args(shared<State>("state")), [](State&) -> Result<int> { return 1; }).command_errors();
    }
    std::size_t registered = 0;
    EXPECT_TRUE(differences(good, table, registered).empty());
    EXPECT_EQ(registered, 3u);

    // Each registration below departs from its row in its own way: reply kind; mode, parameter
    // order and handler order; error style; an optional parameter declared as required; and a name
    // that has no row.
    ipc::Dispatcher bad;
    {
        ipc::Registrar reg(bad);
        reg.async("pty_read", args(u32("pid"), shared<Backend>("manager")), [](std::uint32_t, Backend&) { return 1; });
        reg.sync("pty_write", args(str("data"), u32("pid"), shared<Backend>("manager")), [](std::string, std::uint32_t, Backend&) {});
        reg.sync("list_sessions", args(shared<State>("state")), [](State&) -> Result<int> { return 1; });
        reg.sync("set_active_session", args(str("sessionId")), [](std::string) {});
        reg.sync("not_in_table", args(), [] {});
    }
    auto found = differences(bad, table, registered);
    std::vector<std::string> expected = {
        "pty_read (commands.tsv:2): reply is json, the table says raw",
        "pty_write (commands.tsv:1): mode is sync, the table says async",
        "pty_write (commands.tsv:1): params is data:string pid:u32 @manager, the table says pid:u32 data:string @manager",
        "pty_write: registered out of handler order",
        "list_sessions (commands.tsv:3): errors is message, the table says command_error",
        "set_active_session (commands.tsv:4): params is sessionId:string, the table says sessionId:string?",
        "not_in_table: registered but has no row",
    };
    // The whole list is compared, so the order of the messages is fixed as well: by registration,
    // then by column, with the handler order last.
    EXPECT_EQ(found, expected);
}

// The reply types the page is given (tarnlex_reply_types) against what the commands send: each
// record a command answers, as its writer sends it when the record starts empty, has the keys of
// its type in their order and values of their kinds. A writer that drifts from its field list fails.
std::vector<std::string_view> split_top(std::string_view text, std::string_view sep) {
    // The parts are views into text, so the string behind it must outlive them.
    std::vector<std::string_view> out;
    int depth = 0;
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A separator counts only outside all brackets. In "[number, string | null]" the " | " is
        // at depth 1, so the tuple is not taken apart as a union.
        if (c == '{' || c == '(' || c == '<' || c == '[') ++depth;
        else if (c == '}' || c == ')' || c == '>' || c == ']') --depth;
        else if (depth == 0 && text.substr(i).starts_with(sep)) {
            out.push_back(text.substr(from, i - from));
            from = i + sep.size();
            // The loop adds 1 before the next round. For "number | null" the separator is at 6,
            // from becomes 9 and i becomes 8, so reading continues at 9.
            i = from - 1;
        }
    }
    // Text without a separator comes back as a single part, which is how the caller tells a plain
    // type from a union.
    out.push_back(text.substr(from));
    return out;
}

// Every way `value` differs from the TypeScript type `type`, each prefixed with where.
void shape_differences(const nlohmann::ordered_json& value, std::string_view type, const std::string& at,
                       std::vector<std::string>& out) {
    // Unions are handled first, so the branches below see one alternative at a time. Each
    // alternative collects into its own list, and the first without differences settles the
    // matter. If none fits, one message is added for the whole union and the details of the failed
    // attempts are dropped.
    if (auto alternatives = split_top(type, " | "); alternatives.size() > 1) {
        for (auto alternative : alternatives) {
            std::vector<std::string> found;
            shape_differences(value, alternative, at, found);
            if (found.empty()) return;
        }
        out.push_back(fmt::format("{}: {} is none of {}", at, value.dump(), type));
        return;
    }
    // Records a mismatch and passes the result on, so that branches for containers can stop before
    // they look inside a value of the wrong kind.
    auto expect = [&](bool ok) {
        if (!ok) out.push_back(fmt::format("{}: {} is not {}", at, value.dump(), type));
        return ok;
    };
    // The order of the branches matters: the "[]" ending is tested before the "[" beginning,
    // because an array of tuples written without parentheses would fit both.
    if (type == "null") expect(value.is_null());
    else if (type == "string") expect(value.is_string());
    else if (type == "number") expect(value.is_number());
    else if (type == "boolean") expect(value.is_boolean());
    else if (type == "unknown") return;
    else if (type.starts_with('\'')) expect(value.is_string() && fmt::format("'{}'", value.get<std::string>()) == type);
    else if (type.ends_with("[]")) {
        if (!expect(value.is_array())) return;
        auto element = type.substr(0, type.size() - 2);
        // An element type with a union or tuple in it is wrapped in parentheses, as in "([number,
        // string | null])[]". They are removed so that the element can be read as a type of its
        // own.
        if (element.starts_with('(')) element = element.substr(1, element.size() - 2);
        for (std::size_t i = 0; i < value.size(); ++i) shape_differences(value[i], element, fmt::format("{}[{}]", at, i), out);
    } else if (type.starts_with("Record<string, ")) {
        if (!expect(value.is_object())) return;
        // The prefix "Record<string, " has 15 characters and the closing ">" is one more. For
        // "Record<string, number[]>", which is 24 long, the element is the 8 characters
        // "number[]".
        const auto element = type.substr(15, type.size() - 16);
        for (const auto& [key, item] : value.items()) shape_differences(item, element, at + "." + key, out);
    } else if (type.starts_with('[')) {
        if (!expect(value.is_array())) return;
        const auto members = split_top(type.substr(1, type.size() - 2), ", ");
        // Stops on a wrong count, since the loop below indexes the value by the type's members.
        if (value.size() != members.size()) {
            out.push_back(fmt::format("{}: {} has {} members where the type lists {}", at, value.dump(), value.size(), members.size()));
            return;
        }
        for (std::size_t i = 0; i < members.size(); ++i) shape_differences(value[i], members[i], fmt::format("{}[{}]", at, i), out);
    } else if (type.starts_with('{')) {
        if (!expect(value.is_object())) return;
        // Collects the keys the value should have, in the type's order. Optional keys enter only
        // when they were sent.
        std::vector<std::string> keys;
        const auto inner = type.substr(1, type.size() - 2);
        for (auto member : split_top(inner, "; ")) {
            while (member.starts_with(' ')) member.remove_prefix(1);
            while (member.ends_with(' ')) member.remove_suffix(1);
            // An object type without members leaves only an empty part between its braces.
            if (member.empty()) continue;
            const auto colon = member.find(": ");
            std::string key(member.substr(0, colon));
            // `key?: T` may be left out, never sent as null.
            const bool may_omit = key.ends_with('?');
            if (may_omit) key.pop_back();
            // Skipping the key here also keeps it out of the order check. When the key is present,
            // its value is checked against T alone, so a null is reported.
            if (may_omit && !value.contains(key)) continue;
            keys.push_back(key);
            // The lookup below needs the key to exist, because operator[] on a const value does
            // not insert one. A missing required key is reported here and again in the key list.
            if (!value.contains(key)) out.push_back(fmt::format("{}: no key {}", at, key));
            else shape_differences(value[key], member.substr(colon + 2), at + "." + key, out);
        }
        std::vector<std::string> sent;
        for (const auto& [key, item] : value.items()) sent.push_back(key);
        // One comparison covers missing keys, additional keys and a wrong order. It relies on
        // ordered_json, which keeps keys in the order they were written.
        if (sent != keys) out.push_back(fmt::format("{}: keys {} where the type lists {}", at, fmt::join(sent, ","), fmt::join(keys, ",")));
    } else {
        // A type text the function cannot read counts as a difference, so new syntax does not pass
        // unchecked.
        out.push_back(fmt::format("{}: the type {} is not one the check reads", at, type));
    }
}

TEST(Contract, EveryTypedReplyIsSentInItsShape) {
    ipc::Dispatcher dispatcher;
    ipc::Registrar reg(dispatcher);
    register_all(reg);
    std::size_t checked = 0;
    for (const auto& command : dispatcher.commands()) {
        const auto& reply = command->spec.reply_record;
        // A command that declares no reply type has nothing to be held to.
        if (!reply.type) continue;
        const auto type = reply.type();
        // Raw bytes have no JSON to hold to a type; they are typed as the bytes they are.
        if (command->spec.reply == ipc::ReplyKind::raw) {
            EXPECT_EQ(type.type, "Uint8Array") << command->spec.name;
            continue;
        }
        // Ends the test before the parse below, which would throw on empty text.
        ASSERT_FALSE(type.sample.empty()) << command->spec.name << ": " << type.name << " has no sample";
        std::vector<std::string> found;
        // Messages begin with the record's name, or with the command's when the type has no name.
        const std::string at = type.name.empty() ? command->spec.name : std::string(type.name);
        shape_differences(nlohmann::ordered_json::parse(type.sample), type.type, at, found);
        for (const auto& d : found) ADD_FAILURE() << command->spec.name << ": " << d;
        ++checked;
    }
    // Guards against a run that passes because no reply had a type to check.
    EXPECT_GT(checked, 0u);
}

// The check itself, on a record whose writer lost a key and sends another's kind or word.
enum class Mood { Calm, Cross };
// The words stand in the order of the enumerators, so a new enumerator needs its word at the same
// position. The pointer parameter has no name and serves only to select the overload by type.
constexpr std::array<std::string_view, 2> words_of(const Mood*) { return {"calm", "cross"}; }
// The members cover a plain value, an optional, a list and an enum, which are typed as string,
// "number | null", "string[]" and a union of quoted words.
struct Drifted {
    std::string name;
    std::optional<std::int64_t> size;
    std::vector<std::string> tags;
    Mood mood = Mood::Calm;
};
// The order of the fields sets the key order in both the written JSON and the type text.
constexpr auto fields_of(const Drifted*) {
    return std::tuple{core::field("name", &Drifted::name), core::field("size", &Drifted::size),
                      core::field("tags", &Drifted::tags), core::field("mood", &Drifted::mood)};
}

TEST(Contract, ShapeDifferencesAreReported) {
    const std::string type = core::record_type_of<Drifted>("Drifted").type;
    std::vector<std::string> found;
    EXPECT_EQ(type, "{ name: string; size: number | null; tags: string[]; mood: 'calm' | 'cross' }");
    // A record from the real writer comes first: no differences may be found before the drifted
    // one is tried with the same list.
    shape_differences(core::record_json(Drifted{"a", 3, {"x"}, Mood::Cross}), type, "Drifted", found);
    EXPECT_TRUE(found.empty()) << fmt::format("{}", fmt::join(found, "\n"));

    // Three faults at once: size is a string, "tags" is spelled "tag", and mood is a number
    // instead of a word.
    const auto drifted = nlohmann::ordered_json::parse(R"({"name":"a","size":"3","tag":["x"],"mood":1})");
    shape_differences(drifted, type, "Drifted", found);
    // The unexpected key "tag" gets no message of its own; it appears only in the final line that
    // compares the key lists.
    const std::vector<std::string> expected = {
        R"(Drifted.size: "3" is none of number | null)",
        "Drifted: no key tags",
        "Drifted.mood: 1 is none of 'calm' | 'cross'",
        "Drifted: keys name,size,tag,mood where the type lists name,size,tags,mood",
    };
    EXPECT_EQ(found, expected);

    found.clear();
    // Shows how the place is built up through nesting: object key, record key, then array index,
    // giving R.m.k[1].
    shape_differences(nlohmann::ordered_json::parse(R"({"m":{"k":[1,"2"]}})"), "{ m: Record<string, number[]> }", "R", found);
    EXPECT_EQ(found, std::vector<std::string>{R"(R.m.k[1]: "2" is not number)"});
}

// Tuples and keys that may be left out, each sent as it should be and as a drifted writer sends it.
TEST(Contract, TupleAndOmittedKeyDifferencesAreReported) {
    struct Case {
        std::string_view sent;
        std::string_view type;
        std::vector<std::string> found;
    };
    // In the tuple rows, a short tuple gives one message about its length and its members are not
    // checked. In the rows with "b?", leaving b out is accepted, null is not, and the right keys
    // in the wrong order are reported. A missing required key gives two messages, one for the key
    // and one for the key list.
    const std::vector<Case> cases = {
        {R"([1,null])", "[number, string | null]", {}},
        {R"([1,"a"])", "[number, string | null]", {}},
        {R"([[1,"a"],[2,null]])", "([number, string | null])[]", {}},
        {R"([1])", "[number, string | null]", {"R: [1] has 1 members where the type lists 2"}},
        {R"(["a","b"])", "[number, string]", {R"(R[0]: "a" is not number)"}},
        {R"({"a":[1,{"x":true}]})", "{ a: [number, { x: boolean }] }", {}},
        {R"({"a":1})", "{ a: number; b?: string }", {}},
        {R"({"a":1,"b":"x"})", "{ a: number; b?: string }", {}},
        {R"({"a":1,"b":null})", "{ a: number; b?: string }", {"R.b: null is not string"}},
        {R"({"b":"x"})", "{ a: number; b?: string }", {"R: no key a", "R: keys b where the type lists a,b"}},
        {R"({"b":"x","a":1})", "{ a: number; b?: string }", {"R: keys b,a where the type lists a,b"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> found;
        shape_differences(nlohmann::ordered_json::parse(c.sent), c.type, "R", found);
        EXPECT_EQ(found, c.found) << c.sent << " as " << c.type;
    }
}

// A member marked to be left out when absent is written without its key and typed `key?: T`; one
// that is present is written as any other.
struct Sparse {
    std::string id;
    // Absent, this member loses its key altogether, while size below is written as null; the two
    // optionals differ only in how fields_of declares them.
    std::optional<std::string> note;
    std::optional<std::int64_t> size;
};
constexpr auto fields_of(const Sparse*) {
    return std::tuple{core::field("id", &Sparse::id), core::field("note", &Sparse::note).absent_omitted(),
                      core::field("size", &Sparse::size)};
}

// The type text and the written JSON come from the same field list, and the last check in the loop
// holds one against the other.
TEST(Contract, AbsentOmittedMembersAreLeftOutAndTypedOptional) {
    const std::string type = core::record_type_of<Sparse>("Sparse").type;
    EXPECT_EQ(type, "{ id: string; note?: string; size: number | null }");
    const std::vector<std::pair<Sparse, std::string_view>> cases = {
        {{"a", std::nullopt, std::nullopt}, R"({"id":"a","size":null})"},
        {{"a", "n", 2}, R"({"id":"a","note":"n","size":2})"},
    };
    for (const auto& [record, sent] : cases) {
        const auto written = core::record_json(record);
        // Comparing the dumped text also fixes the order of the keys.
        EXPECT_EQ(written.dump(), sent);
        std::vector<std::string> found;
        shape_differences(written, type, "Sparse", found);
        EXPECT_TRUE(found.empty()) << fmt::format("{}", fmt::join(found, "\n"));
    }
}

// A record whose members depend on its kind is written as its tag's word and that kind's fields,
// and typed as one object per kind; a writer that sends another kind's fields under a tag fails.
struct Shape {
    enum class Kind { Circle, Box, Dot };
    // Decides which of the members below are written: r for Circle; w, h and label for Box; none
    // for Dot.
    Kind kind = Kind::Circle;
    double r = 0;
    double w = 0, h = 0;
    std::optional<std::string> label;
};
constexpr std::array<std::string_view, 3> words_of(const Shape::Kind*) { return {"circle", "box", "dot"}; }
// The tuples follow the order of Kind, one for each enumerator. Dot has no fields but still needs
// its empty tuple to hold the third place.
constexpr auto cases_of(const Shape*) {
    using R = Shape;
    return core::tagged("kind", &R::kind, std::tuple{core::field("r", &R::r)},
                        std::tuple{core::field("w", &R::w), core::field("h", &R::h), core::field("label", &R::label).absent_omitted()},
                        std::tuple{});
}
// This overload and the to_json below it let Shape be used as a command's reply under its own
// name, as the last test does.
core::RecordType record_type(const Shape*) { return core::record_type_of<Shape>("Shape"); }
nlohmann::ordered_json to_json(const Shape& s) { return core::record_json(s); }

TEST(Contract, TaggedRecordsAreWrittenAndTypedByTheirKind) {
    const std::string type = core::record_type_of<Shape>("Shape").type;
    EXPECT_EQ(type, "{ kind: 'circle'; r: number } | { kind: 'box'; w: number; h: number; label?: string } | { kind: 'dot' }");
    struct Case {
        Shape shape;
        std::string_view sent;
    };
    // Members that belong to other kinds are filled in on purpose: the circle has w, h and a
    // label, none of which may appear in its JSON.
    const std::vector<Case> written = {
        {{Shape::Kind::Circle, 2, 9, 9, "x"}, R"({"kind":"circle","r":2.0})"},
        {{Shape::Kind::Box, 0, 3, 4, std::nullopt}, R"({"kind":"box","w":3.0,"h":4.0})"},
        {{Shape::Kind::Box, 0, 3, 4, "x"}, R"({"kind":"box","w":3.0,"h":4.0,"label":"x"})"},
        {{Shape::Kind::Dot, 1, 1, 1, "x"}, R"({"kind":"dot"})"},
    };
    for (const auto& c : written) {
        const auto json = core::record_json(c.shape);
        EXPECT_EQ(json.dump(), c.sent);
        std::vector<std::string> found;
        shape_differences(json, type, "Shape", found);
        EXPECT_TRUE(found.empty()) << c.sent << ": " << fmt::format("{}", fmt::join(found, "\n"));
    }
    // In turn: a circle with a box's fields, an unknown tag, no tag, a dot with a field too many,
    // and an optional label sent as null.
    const std::vector<std::string_view> drifted = {
        R"({"kind":"circle","w":3.0,"h":4.0})",
        R"({"kind":"square","r":1.0})",
        R"({"r":1.0})",
        R"({"kind":"dot","r":1.0})",
        R"({"kind":"box","w":3.0,"h":4.0,"label":null})",
    };
    for (const auto sent : drifted) {
        std::vector<std::string> found;
        shape_differences(nlohmann::ordered_json::parse(sent), type, "Shape", found);
        // One message is expected however many alternatives were tried, since a union reports its
        // failure as a whole.
        EXPECT_EQ(found.size(), 1u) << sent;
    }
}

// What the registrar tells the page about each kind of answer: a listed record by its name, a plain
// value by its type (a pair or tuple as a TypeScript tuple), another program's JSON as unknown, raw
// bytes as the bytes, and nothing for a bare JSON document.
core::RecordType record_type(const Drifted*) { return core::record_type_of<Drifted>("Drifted"); }
nlohmann::ordered_json to_json(const Drifted& d) { return core::record_json(d); }

// The commands are only registered, not called; the types come from what the registrar derives
// from each body's return type.
TEST(Contract, RepliesAreTypedByWhatTheBodyReturns) {
    ipc::Dispatcher dispatcher;
    {
        ipc::Registrar reg(dispatcher);
        using ipc::params::args;
        reg.sync("text", args(), []() -> Result<std::string> { return {}; });
        reg.sync("instance", args(), [] { return std::optional<std::uint32_t>(); });
        reg.sync("names", args(), []() -> Fallible<std::vector<std::string>> { return {}; });
        reg.sync("by_key", args(), [] { return std::map<std::string, std::vector<bool>>(); });
        reg.sync("drifted_or_none", args(), [] { return std::optional<Drifted>(); });
        reg.sync("rows", args(), [] { return std::vector<std::vector<std::int64_t>>(); });
        reg.sync("document", args(), [] { return nlohmann::json::object(); });
        reg.sync("foreign", args(), []() -> Fallible<core::ForeignJson> { return core::ForeignJson{}; });
        reg.sync("foreign_or_none", args(), [] { return std::optional<core::ForeignJson>(); });
        reg.sync("bytes", args(), [] { return ipc::Bytes{}; });
        reg.sync("bytes_or_refusal", args(), []() -> Fallible<ipc::Bytes> { return ipc::Bytes{}; });
        reg.sync("pair", args(), [] { return std::pair<int, int>(); });
        reg.sync("active", args(), [] { return std::vector<std::pair<std::uint32_t, std::optional<std::string>>>(); });
        reg.sync("triple", args(), [] { return std::tuple<std::string, bool, std::optional<Drifted>>(); });
        reg.sync("nothing", args(), [] {});
        reg.sync("shape", args(), []() -> Fallible<Shape> { return Shape{}; });
        reg.sync("shapes", args(), [] { return std::vector<Shape>(); });
        reg.sync("shape_and_count", args(), [] { return std::pair<std::optional<Shape>, int>(); });
    }
    // Result and Fallible leave no mark on the type. A record answered directly or as an optional
    // goes by its name, but inside a pair or tuple its full type is spelled out. "shapes" reads
    // just "Shape" because the loop below adds a suffix only to the optional form.
    const std::map<std::string, std::string> expected = {
        {"text", "string"},
        {"instance", "number | null"},
        {"names", "string[]"},
        {"by_key", "Record<string, boolean[]>"},
        {"drifted_or_none", "Drifted | null"},
        {"rows", "number[][]"},
        {"document", "-"},
        {"foreign", "unknown"},
        {"foreign_or_none", "unknown | null"},
        {"bytes", "Uint8Array"},
        {"bytes_or_refusal", "Uint8Array"},
        {"pair", "[number, number]"},
        {"active", "([number, string | null])[]"},
        {"triple", "[string, boolean, { name: string; size: number | null; tags: string[]; mood: 'calm' | 'cross' } | null]"},
        {"nothing", "null"},
        {"shape", "Shape"},
        {"shapes", "Shape"},
        {"shape_and_count", "[{ kind: 'circle'; r: number } | { kind: 'box'; w: number; h: number; label?: string } | { kind: 'dot' } | null, number]"},
    };
    std::map<std::string, std::string> found;
    for (const auto& command : dispatcher.commands()) {
        const auto& reply = command->spec.reply_record;
        // Stays "-" for a command that has no reply type, such as "document".
        std::string type = "-";
        // The value form is shown by its full type text, the other forms by the record's name.
        if (reply.type && reply.form == ipc::ReplyRecord::Form::value) type = reply.type().type;
        else if (reply.type) type = std::string(reply.type().name) + (reply.form == ipc::ReplyRecord::Form::optional ? " | null" : "");
        found[command->spec.name] = type;
    }
    EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace tarnlex::commands
