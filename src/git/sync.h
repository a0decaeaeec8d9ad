#pragma once
// Exchanging commits with remotes (fetch, pull, push under the network limit) and the preview of
// what a push would send, computed from local refs only.
#include <optional>
#include <string>

#include "core/error.h"
#include "git/records.h"

namespace tarnlex::git {

// Fetches remote, all remotes for "--all", or the default remote when remote is absent or empty.
Fallible<void> fetch(const std::string& project_path, const std::optional<std::string>& remote);
Fallible<void> pull(const std::string& project_path, const std::optional<std::string>& remote,
                    const std::optional<std::string>& branch, bool rebase);
// Pushes, then pushes tags when asked; a refspec is checked and used only with a remote.
Fallible<void> push(const std::string& project_path, const std::optional<std::string>& remote, bool tags,
                    const std::optional<std::string>& refspec);
Fallible<GitPushPreview> push_preview(const std::string& project_path, const std::string& remote,
                                      const std::optional<std::string>& local_branch,
                                      const std::optional<std::string>& remote_branch);

}  // namespace tarnlex::git
