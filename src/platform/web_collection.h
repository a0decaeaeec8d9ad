#pragma once
// How the web processes give back the script garbage a burst of work leaves (tabs opened or
// closed, the screens of hidden tabs given up). JavaScriptCore collects as the page allocates and
// from timers armed as it allocates. WebKit's "opportunistic" collection holds those timed
// collections back while a page is busy drawing and then gives them up, leaving the timer
// unarmed until the heap next grows past its limit: the garbage of the last burst stayed for
// minutes on a page at rest. Here the timed collections run when they are due (the feature off
// in every web view's settings), a web-process extension of ours
// (web_extension/collect_when_quiet.cpp) lets the application's pages ask for a full collection
// once they have been quiet for a few seconds, and the engine's timer may spend more CPU on it.

namespace tarnlex::platform {

// The CPU share JavaScriptCore's timer may give a full collection for each megabyte of garbage
// (its option percentCPUPerMBForFullTimer, 0.0003125 by default; ten times that here, which
// brings a timed collection of a few megabytes from half a minute after the garbage down to a few
// seconds; the engine's cap of 5 % stays). Set in the environment the web processes inherit, as
// the engine reads its options there once at its start and keeps them read-only after (a value
// set beforehand is the user's own). Called first in main(), before any thread starts: it sets
// the process's environment.
void choose_web_collection();

}  // namespace tarnlex::platform
