/*
 * Lists the desktop's terminals for the phone, reads the text on one terminal's screen and
 * subscribes to its output. Local and remote terminals share one id space, and an id's side of
 * kRemoteIdBase chooses the owner asked. Local screens are rendered from a snapshot, remote ones
 * captured by running tmux on their host. Failures travel as message texts, which read_screen
 * sorts into unsupported, not found and other errors.
 */
#include "phone/terminals.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/json_utils.h"
#include "core/text.h"
#include "phone/audit.h"
#include "pty/pty_backend.h"
#include "pty/terminal_screen.h"
#include "remote/terminal.h"
#include "remote/tmux.h"
#include "ssh/remote_pty.h"

namespace tarnlex::phone {
namespace {

// read_screen recognises this case by comparing the whole message, so both uses must share this
// constant.
constexpr std::string_view kScreenUnsupported = "screen unsupported for this pty";

// The screen text of a terminal, or the owner's message.
Fallible<std::string> screen_of(const GatewayServices& s, std::uint32_t id) {
    // Remote owners count from their own zero: id 1,000,007 is remote terminal 7, while 7 is a
    // local one.
    if (id < kRemoteIdBase) {
        if (!s.terminals) return std::unexpected(std::string("Unavailable pid"));
        auto snap = TRY(s.terminals->snapshot(id, false));
        return pty::screen_text(snap.cols, snap.rows, snap.data);
    }
    if (!s.remote_terminals) return std::unexpected(std::string("Unavailable remote pty id"));
    auto handle = TRY(s.remote_terminals->get_handle(id - kRemoteIdBase));
    // A remote screen is obtained through tmux alone, so a terminal without a tmux session cannot
    // be read, though its output can still be subscribed to.
    if (!handle->tmux_session) return std::unexpected(std::string(kScreenUnsupported));
    if (!s.pool) return std::unexpected(std::string("远程主机未连接"));
    // Socket and target are shell-quoted because the command is one line of text. The trailing ":"
    // makes tmux read the name as a session and use its current window.
    const std::string line = fmt::format("tmux -L {} capture-pane -p -t {}", core::shell_quote(remote::kTmuxSocket),
                                         core::shell_quote(*handle->tmux_session + ":"));
    const auto ran = TRY_MSG(remote::run_line(*s.pool, handle->host_id, line));
    // A missing exit status counts as success, so the dereference below happens only when a
    // non-zero status is present.
    if (ran.exit_status.value_or(0) != 0)
        return std::unexpected(fmt::format("capture-pane 失败（exit={}）：{}", *ran.exit_status, core::trim(ran.output)));
    return ran.output;
}

}  // namespace

Fallible<std::shared_ptr<pty::OutputSubscription>> subscribe_terminal(const GatewayServices& s, std::uint32_t id) {
    if (id < kRemoteIdBase) {
        if (!s.terminals) return std::unexpected(std::string("Unavailable pid"));
        return s.terminals->subscribe_output(id);
    }
    if (!s.remote_terminals) return std::unexpected(std::string("Unavailable remote pty id"));
    return TRY(s.remote_terminals->get_handle(id - kRemoteIdBase))->subscribers->subscribe();
}

// The whole text must be digits that fit: "7" and "007" give 7, while "", "+7", "7a" and
// "4294967296" give none.
std::optional<std::uint32_t> parse_terminal_id(const std::string& text) {
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

http::ServerReply list_terminals(const PhoneRequest& request) {
    const auto& s = request.ctx.services;
    nlohmann::json items = nlohmann::json::array(), ids = nlohmann::json::array();
    // Fills both arrays together, so "ids" and "items" keep the same order and length.
    auto add = [&](std::uint32_t id, const std::optional<std::string>& session, bool remote) {
        items.push_back({{"pty_id", id}, {"remote", remote}, {"session_id", session ? nlohmann::json(*session) : nlohmann::json()}});
        ids.push_back(id);
    };
    if (s.terminals)
        for (const auto& [id, session] : s.terminals->list_active()) add(id, session, false);
    if (s.remote_terminals) {
        auto remote = s.remote_terminals->list();
        // Remote terminals are put in id order before being listed; local ones stay in the order
        // their back end gives.
        std::stable_sort(remote.begin(), remote.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [id, handle] : remote) add(id + kRemoteIdBase, handle->session_id, true);
    }
    // Braced initialisers are evaluated left to right, so the count is read before `ids` is moved
    // from; "count" must stay ahead of "ids".
    return sorted_json(200, {{"count", ids.size()}, {"ids", std::move(ids)}, {"items", std::move(items)}});
}

http::ServerReply read_screen(const PhoneRequest& request) {
    const std::string& raw = request.params.at("id");
    auto id = parse_terminal_id(raw);
    if (!id) return http::ServerReply::text(400, fmt::format("Invalid URL: Cannot parse `{}` to a `u32`", raw));
    const std::string target = std::to_string(*id);
    auto* db = request.ctx.services.db.get();
    auto audit = [&](const char* status, std::string detail) {
        write_audit(db, {request.ip, "read_screen", target, status, std::move(detail), std::nullopt});
    };
    // A terminal whose screen cannot be read is a normal answer: 200 with "supported" false,
    // audited as "ok" with the reason.
    auto unsupported = [&](const char* detail) {
        audit("ok", detail);
        return sorted_json(200, {{"pty_id", *id}, {"supported", false}, {"text", ""}});
    };
    auto text = screen_of(request.ctx.services, *id);
    if (text) {
        // The entry holds the length of the screen text, not the text itself.
        audit("ok", fmt::format("{} chars", core::utf8_length(*text)));
        return sorted_json(200, {{"pty_id", *id}, {"supported", true}, {"text", *text}});
    }
    // The failure is known only by its wording, so changing an owner's message can change the
    // reply's status. The exact match comes first, then the not-found texts, then "not supported";
    // whatever is left is a 500.
    const std::string& message = text.error();
    if (message == kScreenUnsupported) return unsupported("unsupported");
    // The in-process and remote owners say "Unavailable"; through the PTY host the back end's own
    // look-up names the id. Both are a terminal that is not there.
    if (message.find("Unavailable") != std::string::npos || message == fmt::format("pty id {} not found", *id)) {
        audit("error", "pty not found");
        return sorted_json(404, {{"error", "pty not found"}});
    }
    if (message.find("not supported") != std::string::npos) return unsupported("backend unsupported");
    audit("error", message);
    return sorted_json(500, {{"error", message}});
}

}  // namespace tarnlex::phone
