// A device's own bytes, its serial number, written into the image before
// the sectors are planned. The front end hands them over while the run holds
// before erasing (HoldBeforeErasing, engine/hooks.h); from then on they are
// part of the image: a sector that holds only them is erased and programmed,
// and -Verify's compare covers them. Refused before anything is erased: a
// RAM image, bytes outside the flash being programmed, and bytes over the
// vector table's checksummed words or the code read protection word (the
// tool writes both itself, and judges the image by them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/hooks.h"  // SerialNumberBytes

struct IspContext;
struct LpcFamily;
struct ProgrammingPlan;

// The vector table's words that its checksum covers: the first 32 bytes of
// the flash bank the part boots from (vector_checksum.cpp).
const uint32_t ChecksummedVectorBytes = 0x20;

// Reads the text form "0xADDRESS:HEXBYTES": ADDRESS 1 to 8 hex digits after
// "0x" (or "0X"), HEXBYTES an even number of 2 to 64 hex digits, the bytes
// in the order they lie in flash; either case. False for anything else
// (*serial is then left alone).
bool ParseSerialNumberBytes(const char* text, SerialNumberBytes* serial);

// The text form of `serial` ("0x0007F000:2A000000", upper-case hex), cut to
// `size`.
void SerialNumberText(const SerialNumberBytes& serial, char* text, std::size_t size);

// What `count` bytes from `address` would overwrite on a part of `family`
// booting from flash bank `bank` (0 on a part with one bank): "the vector
// table's checksummed words" or "the code read protection word", with the
// first address of those words in *at; nullptr when neither.
const char* SerialNumberOverlap(const LpcFamily& family, uint32_t bank, uint32_t address, uint32_t count,
                                uint32_t* at);

// Writes `serial` into the run's image (growing it with 0xFF to take bytes
// past its end) and logs "Serial number: 0xADDRESS HEXBYTES" at level 1.
// Nothing to do for Count 0. Refused with a "Reason: " line and 0x1009
// (nothing changed): a RAM download, bytes outside the flash the plan
// programs, bytes that SerialNumberOverlap finds. Called once the image's
// own checks have passed, before the sectors are planned.
int InsertSerialNumber(IspContext* ctx, const ProgrammingPlan* plan, const SerialNumberBytes& serial);
