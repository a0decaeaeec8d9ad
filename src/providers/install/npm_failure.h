#pragma once
// What a failed `npm install -g` tells a person: one sentence from npm's own error code (not
// found, no such version, registry unreachable, no permission, disk full, …), with npm's log
// kept apart for those who want the details.
#include <string>
#include <string_view>

namespace tarnlex::providers::install {

// The code npm names in its standard error ("npm error code E404"; "npm ERR! code E404" before
// npm 10); empty when it names none.
std::string npm_error_code(std::string_view stderr_text);

// The sentence, in both languages, for the failed install of `spec` from `registry`.
std::string npm_failure_reason(std::string_view stderr_text, const std::string& spec, const std::string& registry);

// The failure the page shows for any install (npm's or a vendor script's): kInstallFailed, a space,
// {"reason": the sentence, "output": what the installer printed}.
std::string install_failure(std::string_view reason, std::string_view output);

}  // namespace tarnlex::providers::install
