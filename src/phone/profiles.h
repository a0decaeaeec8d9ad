#pragma once
// What the desktop's agent tools are set up to use, as a phone sees and changes it: the local
// API profiles of a tool with their keys masked, the switch that applies a profile to the tool's
// own files and marks it active, the tools known to the desktop and the snippet library. A
// profile of another workspace is never applied to this computer's tools, and OAuth logins are
// switched on the desktop only.
#include <string>

#include "phone/router.h"

namespace tarnlex::phone {

// A key as the phone may see it: "" for nothing (after trimming), "***" for 1 to 6 characters,
// else "***" and the last 4 characters (Unicode scalar values, each kept whole).
std::string mask_key(std::string_view key);

http::ServerReply list_api_profiles(const PhoneRequest& request);
http::ServerReply switch_api_profile(const PhoneRequest& request);
http::ServerReply list_providers(const PhoneRequest& request);
http::ServerReply list_snippets(const PhoneRequest& request);

}  // namespace tarnlex::phone
