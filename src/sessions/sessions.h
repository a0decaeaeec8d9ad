#pragma once
// The session store: the application's own session rows, their checkpoints, the project
// memories and the summaries an agent writes of a session. It changes rows only through bound
// statements, never puts a caller's id into a path unchecked, and runs agents only through
// core's child runner with an argument vector.
#include "sessions/ai_memory.h"        // generate_ai_memory
#include "sessions/auto_summary.h"     // auto_summarize_session
#include "sessions/checkpoints.h"      // create/list/restore/delete checkpoints
#include "sessions/memories.h"         // ProjectMemory and its rows
#include "sessions/memory_prompt.h"    // build_memory_prompt, write_memory_prompt_file
#include "sessions/session_edits.h"    // locks, model, bindings, trash, recent projects
#include "sessions/session_ref.h"      // build_session_ref
#include "sessions/session_store.h"    // create, get, update, soft delete, favourite
#include "sessions/transcript_lookup.h"  // find_file_in_tree, resolve_session_jsonl_path
