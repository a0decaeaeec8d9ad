#pragma once
// The phone picking a folder: the workspaces (this computer and every SSH host with whether the
// pool holds its connection), one directory of a workspace, its recent projects and a new
// folder. A host's folders go through the pool's existing connection only; every value reaches
// the host's shell as one quoted word.
#include <optional>
#include <string>

#include "phone/router.h"

namespace tarnlex::phone {

// A workspace as a phone names it: trimmed, blank "local"; "remote:<id>" (id not empty) an SSH host.
struct PhoneWorkspace {
    std::string text;                    // the trimmed value ("local" when blank)
    std::optional<std::string> host_id;  // set for an SSH host
};
PhoneWorkspace parse_workspace(const std::optional<std::string>& raw);

// The parent of a listed folder as the phone shows it: none for "/" and for a name without a
// folder part, "/" for a child of the root, else the text before the last "/".
std::optional<std::string> parent_text(std::string_view path);

http::ServerReply list_workspaces(const PhoneRequest& request);
http::ServerReply list_directory(const PhoneRequest& request);
http::ServerReply list_recent_projects(const PhoneRequest& request);
http::ServerReply make_directory(const PhoneRequest& request);

}  // namespace tarnlex::phone
