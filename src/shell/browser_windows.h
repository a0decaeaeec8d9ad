#pragma once
// The browser's own application windows (tab menu, local previews) on the window layer, and the
// sources of its proxy decisions.
#include <memory>

#include "database/database.h"

namespace tarnlex::shell {

void install_browser_windows(std::shared_ptr<database::Database> db);

}  // namespace tarnlex::shell
