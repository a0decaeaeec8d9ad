#pragma once
// A tab's web view on this system: a page target of its route's Chromium, held by a keeper
// connection. The keeper installs the embed script and the label global for every document
// before the first navigation, relays the page's calls of the two tab commands (main frame
// only), follows the main frame's URL, and reports the view gone when its page closes or its
// route ends.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cdp_pipe.h"
#include "browser/route_plan.h"
#include "core/error.h"

namespace tarnlex::browser {

// The binding a tab page calls with JSON text {"cmd": name, "args": {...}}.
inline constexpr std::string_view kEmbedBinding = "__tarnlexEmbedCall";
// The recorder's binding: one action record as JSON text.
inline constexpr std::string_view kRecorderBinding = "__tarnlexRec";

struct ViewSpec {
    std::string label;
    std::string url;  // normalised
    Route route;
    std::shared_ptr<CdpPipe> pipe;  // the route's browser
};

// Creates the page target and installs the scripts, then navigates; the error is the cause.
Fallible<void> create_view(const ViewSpec& spec);
bool view_alive(std::string_view label);
// The main frame's last URL, the empty text while unknown; none without a view.
std::optional<std::string> view_url(std::string_view label);
// The page's title read after its last load; none while unknown or without a view.
std::optional<std::string> view_title(std::string_view label);
std::optional<Route> view_route(std::string_view label);
std::optional<std::string> view_target_id(std::string_view label);
std::vector<std::string> view_labels();
// The label of the view whose page target (its main frame) has this id.
std::optional<std::string> label_of_target(std::string_view target_id);
// Closes the page; the view is gone at once.
void close_view(std::string_view label);
// At the exit, before the routes stop: the views end with their browsers, none reported gone.
void forget_views();

// A view ended without close_view (its page crashed or closed, its route died): ending is told
// while the view is still listed (so the registry can turn its tab dormant before anything
// prunes it), removed once it no longer is.
void set_view_gone_handlers(std::function<void(const std::string& label)> ending, std::function<void(const std::string& label)> removed);
// A tab page called the binding from its main frame: label, command, arguments.
using EmbedCallHandler = std::function<void(const std::string& label, const std::string& command, const nlohmann::json& args)>;
void set_embed_call_handler(EmbedCallHandler handler);
// The main frame of the label's page called the embed binding with this text: a call of at most
// 1 MiB and of bounded depth goes to the handler, anything else is dropped.
void embed_binding_called(const std::string& label, const std::string& payload);
// The main frame of a view has a new URL.
void set_view_url_handler(std::function<void(const std::string& label, const std::string& url)> handler);

// The page of a view has loaded (or moved within its document) with this title.
void set_view_title_handler(std::function<void(const std::string& label, const std::string& title)> handler);
// The main document of a view failed for a network reason (or the main frame landed on the
// error page).
void set_main_document_failure_handler(std::function<void(const std::string& label)> handler);

// Registers the label's stored dialog policy as the document-start script of its view, in
// place of the one before, so every later document starts from it.
void refresh_dialog_policy(const std::string& label);
std::string dialog_policy_script(const std::string& label);

// The label global script installed after the embed script.
std::string label_script(std::string_view label);

}  // namespace tarnlex::browser
