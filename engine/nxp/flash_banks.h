// Flash banks of the two-bank parts (BankArgument in the family table,
// lpc_families.cpp: Lpc18xx and Lpc43xx with flash): bank A
// at 0x1A000000, bank B at 0x1B000000, each with its own sectors. An image
// linked for bank B is written into bank B (the bank argument of the "P" and
// "E" commands, PlanProgramming and ProgramImage in flash_programming.cpp),
// and bank B is made the boot bank with "S 1" before the go command
// (CompleteAndStart in isp_dialogue.cpp). A part with one bank refuses such
// an image before anything is erased (4105).
#pragma once

#include <cstdint>

const uint32_t FlashBankA = 0x1A000000u;
const uint32_t FlashBankB = 0x1B000000u;

// The bank an image whose first byte is at `base` is written into: 1 when it
// is linked for bank B of a two-bank part, else 0.
inline uint32_t FlashBankFor(bool twoBanks, uint32_t base)
{
    return twoBanks && base >= FlashBankB && base - FlashBankB < FlashBankB - FlashBankA ? 1 : 0;
}

// The first address of a flash bank (0 bank A, 1 bank B); 0 on a part whose
// flash is at address 0 (one bank).
inline uint32_t FlashBankBase(bool twoBanks, uint32_t bank)
{
    return twoBanks ? (bank == 0 ? FlashBankA : FlashBankB) : 0;
}
