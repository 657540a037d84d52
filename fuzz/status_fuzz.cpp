// Fuzz target: ParseIspStatus over an arbitrary boot-loader answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/hooks.h"
#include "engine/nxp/isp_status.h"

static void DiscardLog(const char* text, std::size_t length)
{
    // Touch every byte so a bad length shows up under the address checker.
    volatile unsigned char sink = 0;
    for (std::size_t i = 0; i < length; ++i)
        sink = sink ^ static_cast<unsigned char>(text[i]);
    (void)sink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        SetDiagSink(DiscardLog);
        Verbosity = 5;
        ready = true;
    }

    // The answer as the dialogue holds it: a NUL-terminated text.
    std::vector<char> answer(data, data + size);
    answer.push_back('\0');
    const char* text = answer.data();

    uint8_t status = ParseIspStatus(text);

    // Cross-check with an independent reading of the same rule.
    const char* lineEnd = std::strchr(text, '\n');
    if (!lineEnd || lineEnd[1] < '0' || lineEnd[1] > '9') {
        if (status != 255)
            std::abort();
    } else {
        unsigned expected = 0;
        for (const char* p = lineEnd + 1; *p >= '0' && *p <= '9'; ++p)
            expected = (expected * 10u + static_cast<unsigned>(*p - '0')) % 256u;
        if (status != expected)
            std::abort();
    }
    return 0;
}
