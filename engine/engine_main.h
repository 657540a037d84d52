// Engine entry: one whole run from an argument vector.
#pragma once

struct IspContext;

// Returns 0 when the run completes; otherwise throws IspFailure.
int EngineMain(int argc, char* argv[]);

// Runs the fixed sequence on a parsed context.
int RunEngine(IspContext* ctx);
