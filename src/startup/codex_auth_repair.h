#pragma once
// Start-up repair of Codex's config.toml: the model providers that rely on the OpenAI key in
// auth.json say so (requires_openai_auth = true), so Codex sends that key to their base_url.
// Our own providers (x_tarnlex_managed = true) are set to true; an unmarked provider of the same
// shape only gets the key when it has none, and a user's explicit false is kept. The file is
// edited line by line, every comment and the layout kept, and written through the Codex writer
// with its backup.
#include "core/error.h"

namespace tarnlex::startup {

// True when config.toml was rewritten; nothing to do (no home, no config.toml, no usable key in
// auth.json, nothing missing) is false. Errors are the reason the file was left as it was.
Fallible<bool> repair_codex_auth_declarations();

// The start-up thread body: runs the repair once and logs a failure as a warning.
void repair_codex_auth_config();

}  // namespace tarnlex::startup
