#pragma once
// A text the core shows a person, said with its code in the page's catalogue of core texts
// (frontend/src/ipc/core-texts/, one file per area). Every text the core can hand to the page is a say
// with its entry in both languages, a lower call's error a value of it (core/try_context.h). Plain stay:
// other programs' files, exports, log lines, answers to agents (MCP tools); such callers get the Chinese
// text. The page recognises it by its template and shows it in the user's language; `{name}` holes in order:
//
//   return std::unexpected(core::say("spawn.project_missing", "项目文件夹不存在: {path}", {cwd}));
//
// The code and template must be literals here: the page's unit test reads every say(...) of the
// source and fails while one has no entry with the same template in both languages.
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarnlex::core {

// The Chinese text: the template with each hole replaced by the next value. `code` names the
// catalogue entry for the reader and for the check; the text itself does not carry it.
std::string say(std::string_view code, std::string_view zh, std::initializer_list<std::string_view> values = {});

}  // namespace tarnlex::core
