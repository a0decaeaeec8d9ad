// The texts of an event: templates with their fixed replacement order and empty-preview tails,
// the character cuts, and the toast's title and body.
#include <gtest/gtest.h>

#include "notification/render.h"

namespace tarnlex::notification {
namespace {

// The two arguments that vary most come first; the project path is fixed and the payload makes no
// choice about the toast.
NotificationPayload payload(std::string event, std::string preview = "", std::string title = "修复登录",
                            std::string elapsed = "3m", std::string provider = "Claude Code") {
    return {std::move(event), std::move(provider), std::move(title), "/home/u/proj", std::move(elapsed), std::move(preview), std::nullopt};
}

// A default config, written {} in the table, has no template and gets the built-in text of its
// event.
NotificationConfig with_template(std::string text) {
    NotificationConfig c;
    c.template_text = std::move(text);
    return c;
}

TEST(Render, Messages) {
    struct Case {
        const char* name;
        NotificationConfig channel;
        NotificationPayload payload;
        std::string text;
    };
    // Replacement goes in a fixed order, and a value is searched again only for placeholders that
    // come later: "t {elapsed}" in a title becomes "t 3m", while "{session_title}" in the elapsed
    // time stays. A blank preview takes the line breaks before it along, so
    // "A\n{message_preview}\nB" gives "A\nB"; inline only the placeholder goes. Space at the end
    // of the result is cut, space at the start is kept. A template of spaces is used, not replaced
    // by the built-in text, and so ends up empty.
    const std::vector<Case> cases = {
        {"answer with preview", {}, payload("answer_done", "全部测试通过"),
         "回答完成 · [Claude Code]\n会话：修复登录\n项目：/home/u/proj\n用时：3m\n\n全部测试通过"},
        {"answer without preview ends at its time line", {}, payload("answer_done", "  \n "),
         "回答完成 · [Claude Code]\n会话：修复登录\n项目：/home/u/proj\n用时：3m"},
        {"blank preview tail of a one-line-break template", with_template("A\n{message_preview}\nB"), payload("x"), "A\nB"},
        {"blank preview inline", with_template("A {message_preview}!"), payload("x"), "A !"},
        {"quota low", {}, payload("quota_low", "快用完了", "me@x.io", "85%", "Codex"), "额度即将用完 · me@x.io\n/home/u/proj · 已用 85%"},
        {"unknown event uses its id as label", {}, payload("deploy_done", "ok"), "deploy_done · [Claude Code]\n会话：修复登录\n\nok"},
        {"a template without placeholders verbatim less trailing space", with_template("  固定文本 \n\n "), payload("x"), "  固定文本"},
        {"a template of spaces counts as set", with_template("   "), payload("answer_done"), ""},
        {"a title holding a later placeholder has it replaced", with_template("{session_title}"),
         payload("x", "", "t {elapsed}"), "t 3m"},
        {"a value holding an earlier placeholder keeps it", with_template("{elapsed}"),
         payload("x", "", "T", "e {session_title}"), "e {session_title}"},
        {"the preview is replaced first, so its placeholders are replaced too", with_template("{message_preview}"),
         payload("x", "by {provider}"), "by Claude Code"},
        {"event placeholder is the label", with_template("{event}"), payload("session_error"), "错误退出"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_message(c.channel, c.payload), c.text) << c.name;
}

TEST(Render, TruncateChars) {
    const std::string twenty = "一二三四五六七八九十一二三四五六七八九十";
    // The limit counts characters, not bytes: these 20 take 60 bytes in UTF-8. The ellipsis comes
    // on top of the limit, so a cut at 16 gives 17 characters.
    EXPECT_EQ(truncate_chars(twenty, 16), "一二三四五六七八九十一二三四五六…");
    EXPECT_EQ(truncate_chars(twenty, 20), twenty);
    EXPECT_EQ(truncate_chars("", 0), "");
    // With a limit of 0 a text that is not empty shrinks to the ellipsis, while the empty one
    // above fits and stays as it is.
    EXPECT_EQ(truncate_chars("ab", 0), "…");
}

TEST(Render, Toasts) {
    const std::string preview180(180, 'p');
    struct Case {
        const char* name;
        NotificationPayload payload;
        std::string title;
        std::string body;
    };
    // For session events the body leads with title and time; a part that is blank, or a hyphen for
    // the time, is dropped together with its separator. Quota events and unknown ids show the
    // preview without that lead, so the title "t" in the last row does not appear. Without a
    // preview the body is title and project, and the separator stays even if both are empty. The
    // provider is added to the toast's title only when there is one.
    const std::vector<Case> cases = {
        {"session event leads with title and time", payload("answer_done", "done"), "回答完成 · Claude Code", "修复登录 · 3m\ndone"},
        {"a hyphen for the time leaves the title alone", payload("answer_done", "done", "修复登录", "-"), "回答完成 · Claude Code",
         "修复登录\ndone"},
        {"no title and no time: the preview alone", payload("session_error", "boom", " ", ""), "错误退出 · Claude Code", "boom"},
        {"long title cut to 16", payload("long_running", "x", "一二三四五六七八九十一二三四五六七八九十", ""), "长时间运行 · Claude Code",
         "一二三四五六七八九十一二三四五六…\nx"},
        {"quota event: the preview only", payload("quota_low", "快用完了", "me@x.io", "85%", "Codex"), "额度即将用完 · Codex", "快用完了"},
        {"preview of 180 stays whole", payload("quota_low", preview180), "额度即将用完 · Claude Code", preview180},
        {"preview of 181 is cut", payload("quota_low", preview180 + "q"), "额度即将用完 · Claude Code", preview180 + "…"},
        {"empty preview: title and project", payload("answer_done", ""), "回答完成 · Claude Code", "修复登录 · /home/u/proj"},
        {"empty everything: the separator", {"idle_waiting_input", "", "", "", "", "", std::nullopt}, "等待输入", " · "},
        {"unknown event titled by its id", payload("deploy_done", "ok", "t", "", ""), "deploy_done", "ok"},
    };
    for (const auto& c : cases) {
        const auto toast = toast_text(c.payload);
        EXPECT_EQ(toast.title, c.title) << c.name;
        EXPECT_EQ(toast.body, c.body) << c.name;
    }
}

}  // namespace
}  // namespace tarnlex::notification
