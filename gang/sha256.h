// SHA-256 (FIPS 180-4), for the record of the image as programmed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Lower-case hexadecimal digest of `length` bytes.
std::string Sha256Hex(const uint8_t* data, std::size_t length);
