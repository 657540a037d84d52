// Code read protection: the level an image would set, judged on the image as
// it goes to the device, before anything on the device changes.
#include "engine/nxp/code_read_protection.h"

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/nxp/flash_banks.h"
#include "engine/nxp/flash_programming.h"
#include "engine/nxp/lpc_families.h"

namespace {

// The values from the LPC manuals (LPC82x, LPC17xx).
struct CrpValue {
    uint32_t Word;
    CrpLevel Level;
    const char* Name;
    const char* Effect;  // what the level does to the device
};
const CrpValue CrpValues[] = {
    {0x12345678u, Crp1, "CRP1",
     "once it runs, the device cannot be read, verified or partly updated through this tool; a whole-chip "
     "wipe (-wipe) still works"},
    {0x87654321u, Crp2, "CRP2",
     "once it runs, the device cannot be read, verified or written through this tool; only a whole-chip "
     "wipe still works, and an update after it"},
    {0x43218765u, Crp3, "CRP3",
     "at its next start the device would shut its serial boot loader out for good"},
    {0x4E697370u, CrpNoIsp, "NO_ISP", "at its next start the device would stop sampling its boot loader pin"},
};

const CrpValue* ValueOfLevel(CrpLevel level)
{
    for (const CrpValue& v : CrpValues)
        if (v.Level == level)
            return &v;
    return nullptr;
}

}  // namespace

// A two-bank part is known to read the word at offset 0x2FC of bank A; one
// made to boot from bank B is taken to read it at the same offset of bank B
// (belief: judging both stays safe if it proves wrong).
uint32_t CrpAddressFor(const LpcFamily& family, uint32_t bank)
{
    if (family.BankArgument && bank == 1 && family.CrpAddress >= FlashBankA)
        return family.CrpAddress - FlashBankA + FlashBankB;
    return family.CrpAddress;
}

CrpLevel CrpLevelOf(uint32_t word)
{
    for (const CrpValue& v : CrpValues)
        if (v.Word == word)
            return v.Level;
    return CrpNone;
}

const char* CrpLevelName(CrpLevel level)
{
    const CrpValue* v = ValueOfLevel(level);
    return v ? v->Name : "";
}

uint32_t ImageWordAt(const uint8_t* image, uint32_t length, uint32_t base, uint32_t address)
{
    uint32_t word = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        uint64_t at = static_cast<uint64_t>(address) + i;
        uint8_t byte = 0xFF;
        if (image && at >= base && at - base < length)
            byte = image[at - base];
        word |= static_cast<uint32_t>(byte) << (8 * i);
    }
    return word;
}

int CheckCodeReadProtection(const IspContext* ctx, const ProgrammingPlan* plan)
{
    LpcFamily family = DetectedFamily(ctx);
    if (plan->RamDownload || family.CrpAddress == 0)
        return 0;  // RAM is not flash: the word stays as the erase leaves it
    uint32_t address = CrpAddressFor(family, plan->FlashBank);
    uint32_t word = ImageWordAt(ctx->BinaryContent, ctx->BinaryLength, ctx->BinaryOffset, address);
    const CrpValue* value = ValueOfLevel(CrpLevelOf(word));
    if (!value)
        return 0;
    unsigned long shownWord = static_cast<unsigned long>(word);
    unsigned long shownAddress = static_cast<unsigned long>(address);
    if (!CrpLocksBootLoader(value->Level)) {
        DiagPrintf(1, "Warning: the firmware sets code read protection %s (0x%08lX at 0x%08lX): %s.\n", value->Name,
                   shownWord, shownAddress, value->Effect);
        return 0;
    }
    if (ctx->AllowCrp) {
        DiagPrintf(1, "Warning: programming code read protection %s (0x%08lX at 0x%08lX) as -allowcrp asks: %s, "
                      "and this tool could never reach it again.\n",
                   value->Name, shownWord, shownAddress, value->Effect);
        return 0;
    }
    DiagPrintf(1, "Reason: the firmware sets code read protection %s (0x%08lX at 0x%08lX): %s, and this tool "
                  "could never reach it again. Nothing on the device was changed; to program it anyway, give "
                  "-allowcrp.\n",
               value->Name, shownWord, shownAddress, value->Effect);
    return CrpRefusedCode;
}

CrpFinding FindBootLoaderLock(const uint8_t* image, uint32_t length, uint32_t base)
{
    CrpFinding found;
    LpcFamily family;
    for (uint32_t variant = 1; *(family = LpcFamilyOfVariant(variant)).Name != '\0'; ++variant) {
        for (uint32_t bank = 0; bank <= (family.BankArgument ? 1u : 0u); ++bank) {
            uint32_t address = CrpAddressFor(family, bank);
            if (family.CrpAddress == 0)
                continue;
            CrpLevel level = CrpLevelOf(ImageWordAt(image, length, base, address));
            if (CrpLocksBootLoader(level)) {
                found.Level = level;
                found.Address = address;
                return found;
            }
        }
    }
    return found;
}
