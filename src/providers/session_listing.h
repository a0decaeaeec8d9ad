#pragma once
// The order and filters every provider listing shares.
#include <vector>

#include "providers/records.h"

namespace tarnlex::providers {

// By updated_at compared as text, greatest first; rows with equal texts keep their order.
void sort_newest_first(std::vector<CliSession>& sessions);

// The whole-store listings keep only rows that name a project (not blank).
void keep_rows_with_project(std::vector<CliSession>& sessions);

}  // namespace tarnlex::providers
