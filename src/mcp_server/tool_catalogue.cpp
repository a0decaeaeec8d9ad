#include "mcp_server/tool_catalogue.h"

namespace tarnlex::mcp_server {

std::shared_ptr<const Catalogue> tool_catalogue() {
    static const auto catalogue = std::make_shared<const Catalogue>();
    return catalogue;
}

}  // namespace tarnlex::mcp_server
