#pragma once
// The transcript area's public face for other subsystems (providers, the session store, MCP,
// the phone server): everything `claude_sessions::*` offers, in one include.
// This area owns reading Claude Code's transcript files and the tracker log, the message
// archive, and the few writes it makes into Claude Code's files (an appended resume line, the
// thinking cleaner, the trust flags). It never rewrites a transcript in place, never drops a
// line the CLI appends, and never uses a session id as a path before checking it.
#include "transcripts/chain_index.h"       // ChainIndex, active_branch_uuids, read_chain_index
#include "transcripts/clear_chain.h"       // resolve_session_chain, collect_chain_messages, set_claude_session_id
#include "transcripts/inline_images.h"     // save_inline_images
#include "transcripts/line_text.h"         // first_user_prompt, command_text_of_message, content_blocks
#include "transcripts/listing.h"           // list_local_sessions, transcript_title, session_prompts
#include "transcripts/live_session.h"      // resolve_chain_leaf, detect_active_session
#include "transcripts/location.h"          // existing_claude_dir, encode_project_dir, find_session_jsonl, find_project_dir
#include "transcripts/message_archive.h"   // archive_messages, load_archived_messages
#include "transcripts/messages.h"          // SessionMessage, ChatHistoryMessage
#include "transcripts/repair.h"            // realign_session_leaf, clean_thinking_blocks
#include "transcripts/session_reading.h"   // read_session_messages_local, read_chat_history_local
#include "transcripts/transcript_reader.h" // parse_transcript_messages, first_prompt_of_file, load_transcript_values
