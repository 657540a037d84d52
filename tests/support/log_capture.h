// Collects everything the engine prints, for assertions on the log text.
#pragma once

#include <string>

#include "engine/hooks.h"

class LogCapture {
public:
    LogCapture();   // installs the collecting sink
    ~LogCapture();  // restores the default sink
    const std::string& Text() const;
    void Clear();
};
