// The production-line window of roz4400-gang (--window): what the window
// tests look at. The window itself is GangWindowMain (gang_run.h).
#pragma once

#include "gang/gang_tiles.h"

// The board the tiles show now. Any thread; takes the toolkit's lock.
GangBoard GangWindowBoardShown();
// The message line's text (the last thing the gang said). Same lock.
std::string GangWindowMessageShown();
// The passes the window's worker has made since the program started (each
// a look at the runs and at what the window asked). Any thread.
int GangWindowWorkerPasses();
