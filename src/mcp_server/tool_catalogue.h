#pragma once
// The application's tools: each family adds its definitions here.
#include <memory>

#include "mcp_server/catalogue.h"

namespace tarnlex::mcp_server {

// Built once and shared by every server of the process.
std::shared_ptr<const Catalogue> tool_catalogue();

}  // namespace tarnlex::mcp_server
