// COM port names as people type them (see com_port_name.h).
#include "engine/serial/com_port_name.h"

#include <cctype>
#include <cstdio>

const char* ComPortDeviceName(const char* typed, char* buffer, std::size_t size)
{
    if (!typed || std::toupper(static_cast<unsigned char>(typed[0])) != 'C' ||
        std::toupper(static_cast<unsigned char>(typed[1])) != 'O' ||
        std::toupper(static_cast<unsigned char>(typed[2])) != 'M')
        return typed;
    const char* p = typed + 3;
    unsigned long number = 0;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p)) && digits < 8) {
        number = number * 10 + static_cast<unsigned long>(*p - '0');
        ++digits;
        ++p;
    }
    if (*p == ':')
        ++p;
    // Port numbers start at 1; anything after the number or the colon makes
    // it some other name.
    if (digits == 0 || number == 0 || *p != '\0')
        return typed;
    int written = std::snprintf(buffer, size, "\\\\.\\COM%lu", number);
    if (written < 0 || static_cast<std::size_t>(written) >= size)
        return typed;
    return buffer;
}
