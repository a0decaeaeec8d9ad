/*
 * Assembles the tool families into one shared catalogue and makes the functions that shape decoded
 * arguments into host params.
 */
#include "mcp_server/tool_catalogue.h"

#include "mcp_server/tool_families.h"

namespace tarnlex::mcp_server {

std::shared_ptr<const Catalogue> tool_catalogue() {
    // Built on the first call, even with several threads calling at once; later calls share the
    // same object, which is const from then on.
    static const auto catalogue = [] {
        auto built = std::make_shared<Catalogue>();
        add_session_tools(*built);
        add_knowledge_tools(*built);
        add_project_tools(*built);
        add_task_tools(*built);
        add_agent_tools(*built);
        add_browser_tab_tools(*built);
        add_browser_action_tools(*built);
        return std::shared_ptr<const Catalogue>(std::move(built));
    }();
    return catalogue;
}

std::function<nlohmann::json(const nlohmann::json&)> params_with(const Record& record,
                                                                 std::map<std::string, std::string> renamed,
                                                                 std::optional<std::uint32_t> default_limit) {
    // The record is captured by reference and must outlive the returned function, so pass a static
    // one, never a temporary.
    return [&record, renamed = std::move(renamed), default_limit](const nlohmann::json& decoded) {
        auto params = default_params(record, decoded, renamed);
        // Only null is replaced, so an explicit 0 stays 0. The lookup follows the renaming, so
        // limit itself must not be renamed.
        if (default_limit && params["limit"].is_null()) params["limit"] = *default_limit;
        return params;
    };
}

}  // namespace tarnlex::mcp_server
