// Small helpers shared by the benchmark programs.
#pragma once

#include <cstdio>

// The machine's one-minute load average, printed beside every figure: on a
// busy machine every round trip waits for the scheduler.
inline double LoadAverage()
{
    double load = 0;
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1)
            load = 0;
        std::fclose(file);
    }
    return load;
}
