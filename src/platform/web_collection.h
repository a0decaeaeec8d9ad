#pragma once
// How the web processes give back the script garbage a burst of work leaves (tabs opened or
// closed, screens given up). JavaScriptCore's full collections come as the page allocates, or from
// a timer that WebKit defers while the page is busy drawing and that nothing re-arms on a page at
// rest: the garbage of the last burst stayed for minutes. A web-process extension of ours
// (web_extension/collect_when_quiet.cpp) lets the application's pages ask for a collection once they
// have been quiet for a few seconds; the engine then collects from its own timer, which it spaces
// out by how much CPU a collection may take for each megabyte it would reclaim.

namespace tarnlex::platform {

// The CPU share JavaScriptCore's timer may give a full collection for each megabyte of garbage
// (its option percentCPUPerMBForFullTimer; the engine's own is 0.0003125): ten times the engine's,
// so a collection asked for comes a second or two after it (with the engine's own, half a minute),
// at most one per quiet spell. Set in the environment the web processes inherit, as the engine
// reads its options there once (a value set beforehand is the user's own). Called first in
// main(), before any thread starts: it sets the process's environment.
void choose_web_collection();

}  // namespace tarnlex::platform
