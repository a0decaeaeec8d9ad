#pragma once
// A repository's status answer kept while it is provably current. The work tree's folders and
// the repository's own (its git folder, refs and info) are watched through the kernel, whose
// notice of a change is queued before the writing call returns; the global configuration and
// ignore files are checked by their stamps. Any notice, a missing or reshaped folder, or a
// changed file outside lets the next status run git again, so a file written just before a
// status always shows. Where the watch cannot cover everything git reads (a submodule, a folder
// on another or a network file system, a file with a second link, a configuration with
// includes, too many folders, an environment that moves the repository), git runs every time.
// Not seen by any watch, as by no file system monitor of git's either: a write through a shared
// memory mapping, and one through a link to a tracked file made outside the work tree after the
// watch began.
#include <functional>
#include <string>

#include "core/error.h"
#include "git/records.h"
#include "git/runner.h"

namespace tarnlex::git {

// The status `read` gives for the work tree holding project_path, or what its last successful
// run gave while nothing it was read from has changed since that run began.
Fallible<GitStatus> remembered_status(const std::string& project_path, Trust trust,
                                      const std::function<Fallible<GitStatus>()>& read);

}  // namespace tarnlex::git
