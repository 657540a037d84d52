// Boot-loader status codes, their messages, and the status of an answer.
#pragma once

#include <cstdint>

// Prints the status's message at level 1 (nothing for 255).
void ReportIspStatus(uint8_t status);

// Status from a stripped answer (the number on its second line), 255 when
// none; reports it through ReportIspStatus before returning.
uint8_t ParseIspStatus(const char* answer);
