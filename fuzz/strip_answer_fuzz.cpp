// Fuzz target: StripAnswer over an arbitrary boot-loader answer, out of place
// and in place, checked against an independent reading of its rule: every
// run of CR/LF becomes one LF, a run at the very start disappears, all other
// characters stay in their order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/nxp/isp_dialogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The answer as the dialogue holds it: a NUL-terminated text, in an
    // allocation of its exact size so that a read or write past it shows.
    std::vector<char> source(data, data + size);
    source.push_back('\0');
    std::size_t textLength = std::strlen(source.data());

    std::string expected;
    bool inRun = false;
    for (std::size_t i = 0; i < textLength; ++i) {
        char c = source[i];
        if (c == '\r' || c == '\n') {
            inRun = true;
            continue;
        }
        if (inRun && !expected.empty())
            expected += '\n';
        inRun = false;
        expected += c;
    }
    if (inRun && !expected.empty())
        expected += '\n';

    std::vector<char> out(textLength + 1);
    StripAnswer(source.data(), out.data());
    if (expected != out.data())
        std::abort();

    std::vector<char> inPlace(source);
    StripAnswer(inPlace.data(), inPlace.data());
    if (expected != inPlace.data())
        std::abort();
    return 0;
}
