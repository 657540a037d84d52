// Fuzz target: ParseIspStatus over an arbitrary boot-loader answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/hooks.h"
#include "engine/nxp/isp_status.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DiscardLogOnce(5);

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
