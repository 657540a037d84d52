// The engine's argument vector, read like a console program's.
#pragma once

struct IspContext;

// Fills ctx from argv[1..argc-1]. Fewer than five entries: banner, usage
// text and FailRun(1).
void ParseEngineArguments(IspContext* ctx, int argc, char* argv[]);
