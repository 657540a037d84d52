// The vector-table checksum the boot ROM checks before it runs flash code.
#pragma once

struct IspContext;

// Writes the checksum word into the image for the detected part's core.
// Does nothing with DetectOnly; FailRun(1) for an unknown chip variant.
// An image shorter than 32 bytes is first padded with 0xFF to 32 bytes.
void PatchVectorChecksum(IspContext* ctx);
