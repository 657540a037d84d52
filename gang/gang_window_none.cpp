// roz4400-gang built where the toolkit (FLTK) is missing: no window.
#include <cstdio>

#include "gang/gang_run.h"

int GangWindowMain(Gang&)
{
    std::fprintf(stderr, "roz4400-gang: this build has no window (FLTK was missing); run it without --window\n");
    return 2;
}
