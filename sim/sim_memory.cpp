// The simulated device's memory: the part table, flash sectors and banks,
// RAM, code read protection and flash timing.
//
// Flash behaves like flash: a copy only clears bits; erase and copy need the
// sectors prepared, and any erase or copy consumes every prepare. Code read
// protection is read from flash word 0x2FC (0x1FC on the ARM7 parts) at
// start and at Reset().
//
// Flash timing
// ------------
// With Options.flashTiming the answer of an erase or copy is held back by the
// flash operation's time, taken from the typical LPC datasheet figures
// ("erase time, sector or multiple consecutive sectors: 95..105 ms",
// "programming time: 0.95..1.05 ms" per 256-byte row):
//   erase:    100 ms per erase command, however many sectors it names,
//   program:  1 ms per 256 bytes copied.
// Stats.flashSeconds always sums these figures; the delay only happens with
// flashTiming.
#include "sim/sim_impl.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace lpcsim {
namespace {

const PartRow kParts[] = {
#include "sim/sim_parts.inc"
};
const int kPartCount = sizeof(kParts) / sizeof(kParts[0]);

std::vector<uint32_t> LayoutSizes(char layout) {
    std::vector<uint32_t> v;
    auto add = [&v](int n, uint32_t size) { v.insert(v.end(), n, size); };
    switch (layout) {
    case 'A': add(15, 8192); break;
    case 'B': add(8, 4096); break;
    case 'C': add(8, 8192); break;
    case 'D': add(8, 8192); add(2, 65536); add(7, 8192); break;
    case 'E': add(8, 8192); add(7, 65536); break;
    case 'F': add(8, 4096); add(14, 32768); add(6, 4096); break;
    case 'G': add(32, 4096); break;
    case 'H': add(16, 4096); add(14, 32768); break;
    case 'I': add(16, 1024); break;
    case 'J': add(64, 1024); break;
    default: break;
    }
    return v;
}

std::string Upper(std::string s) {
    for (char& c : s) c = (char)toupper((unsigned char)c);
    return s;
}

bool ParseU32(const std::string& s, uint32_t* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    if (errno || *end || v > 0xFFFFFFFFull || s[0] == '-') return false;
    *out = (uint32_t)v;
    return true;
}

// Finds the row for a part name or ID words. Among equal matches the highest
// row wins, as with the part search of the engine.
int FindRow(const std::string& text, uint32_t* secondWord) {
    std::string t = Upper(text);
    if (t.compare(0, 3, "LPC") == 0) t = t.substr(3);
    for (int i = kPartCount - 1; i >= 0; --i)
        if (Upper(kParts[i].name) == t) {
            *secondWord = kParts[i].secondByte;
            return i;
        }
    std::string first = text, second;
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
        first = text.substr(0, slash);
        second = text.substr(slash + 1);
    }
    uint32_t id = 0, word = 0;
    if (!ParseU32(first, &id)) return -1;
    bool haveSecond = !second.empty();
    if (haveSecond && !ParseU32(second, &word)) return -1;
    for (int i = kPartCount - 1; i >= 0; --i) {
        if (kParts[i].id != id) continue;
        if (kParts[i].twoWords) {
            uint32_t want = haveSecond ? (word & 0xFF) : 0;
            if (kParts[i].secondByte != want) continue;
            *secondWord = haveSecond ? word : kParts[i].secondByte;
        } else if (haveSecond) {
            continue;
        } else {
            *secondWord = 0;
        }
        return i;
    }
    return -1;
}

// A part ID in hex ("0x1549", or "0xF001D830/0x22" with a second word) that
// FindRow found in no row: the part of a family the table does not hold.
bool UnlistedId(const std::string& text, uint32_t* id, uint32_t* secondWord, bool* twoWords) {
    std::string first = text, second;
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
        first = text.substr(0, slash);
        second = text.substr(slash + 1);
    }
    auto hex = [](const std::string& s) { return s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); };
    if (!hex(first) || !ParseU32(first, id)) return false;
    *twoWords = slash != std::string::npos;
    *secondWord = 0;
    return !*twoWords || (hex(second) && ParseU32(second, secondWord));
}

// The boot ROM window of each family: bytes from address 0 that the read
// and compare commands see as boot ROM while the boot loader runs.
uint32_t BootRomWindow(const PartRow& r) {
    std::string name = r.name;
    switch (r.family) {
    case Family::Lpc2xxx: return 64;   // ARM7: the vectors are mapped to the boot block
    case Family::Lpc17xx:              // users: LPC1765 "R 0 512", LPC1769 compare; an LPC1788 reads right
        return name.compare(0, 3, "177") == 0 || name.compare(0, 3, "178") == 0 ? 0 : 512;
    case Family::Lpc13xx:
    case Family::Lpc11xx:              // LPC1102 manual, compare command: first 512 bytes re-mapped
    case Family::Lpc8xx: return 512;   // Cortex-M: taken to be as on the LPC1102
    default: return 0;                 // Lpc18xx/43xx: flash is not at address 0
    }
}

// Parts whose boot loader keeps more of the RAM than their family's: the
// lowest RAM offset a write command may fill. LPC84x: "W allowed above
// 0x1000 0600" (UM11029 T16), the RAM below taken to be the boot loader's.
uint32_t IspRamFloor(const PartRow& r) {
    if (r.family == Family::Lpc8xx && std::string(r.name).compare(0, 2, "84") == 0) return 0x600;
    return 0;
}

constexpr double kEraseSeconds = 0.100;
constexpr double kProgramSecondsPer256 = 0.001;

}  // namespace

void Simulator::Impl::InitMemory() {
    uint32_t second = 0;
    int index = FindRow(opt.part, &second);
    if (index >= 0) {
        row = &kParts[index];
    } else if (UnlistedId(opt.part, &unlisted.id, &second, &unlisted.twoWords)) {
        // The boot ROM of a part the table does not hold: it answers what
        // every family's boot loader answers alike (synchronisation, U, K,
        // J with this ID, N, A), as a Cortex-M part. Its memory is not
        // known, so none is modelled: every command on flash or RAM is
        // refused with the boot loader's sector or address error.
        unlisted.name = "unknown";
        unlisted.family = Family::None;
        row = &unlisted;
    } else {
        throw std::invalid_argument("lpcsim: unknown part '" + opt.part + "'");
    }
    BuildPart(second);
    flash.assign(part.flashBytes, 0xFF);
    KeepWornCell();
    ram.assign(part.ramBytes, 0);
    prepared.assign(part.banks * part.sectorSizes.size(), false);
}

void Simulator::Impl::BuildPart(uint32_t second) {
    part.name = row->name;
    part.partId = row->id;
    part.secondWord = second;
    part.twoWords = row->twoWords;
    part.family = (int)row->family;
    std::vector<uint32_t> layout = LayoutSizes(row->layout);
    size_t count = std::min<size_t>(row->sectorCount, layout.size());
    part.sectorSizes.assign(layout.begin(), layout.begin() + count);
    uint32_t sum = 0;
    for (uint32_t s : part.sectorSizes) {
        sectorOffsets.push_back(sum);
        sum += s;
    }
    if (row->twoWords) {
        part.flashBase = 0x1A000000;
        bankStride = 0x01000000;
        bankBytes = sum;
        part.banks = sum == 0 ? 0 : (row->flashKiB * 1024u > sum ? 2 : 1);
    } else {
        part.flashBase = 0;
        bankStride = 0;
        bankBytes = std::max<uint32_t>(row->flashKiB * 1024u, sum);
        part.banks = sum == 0 ? 0 : 1;
    }
    part.flashBytes = part.banks * bankBytes;
    part.ramStart = row->family == Family::Lpc2xxx ? 0x40000000u : 0x10000000u;
    part.ramBytes = row->ramKiB * 1024u;
    uint32_t reserved = 0x200;
    if (row->family == Family::Lpc11xx || row->family == Family::Lpc13xx) reserved = 0x300;
    if (row->family == Family::Lpc8xx) reserved = 0x270;
    reserved = std::max(reserved, IspRamFloor(*row));
    part.ramBuffer = part.ramStart + reserved;
    part.bootRomWindow = BootRomWindow(*row);
}

// What the boot ROM shows in the window: its own vector table, words that
// point into the ROM, nothing like the flash's contents.
static uint8_t BootRomByte(uint32_t addr) {
    uint32_t word = 0x1FFF0000u + (addr & ~3u) * 4u + 0x81u;
    return (uint8_t)(word >> (8 * (addr & 3)));
}

bool Simulator::Impl::ReadView(uint32_t addr, uint32_t len, std::vector<uint8_t>* out) {
    uint8_t* mem = Memory(addr, len);
    if (!mem) return false;
    out->assign(mem, mem + len);
    if (part.flashBase == 0 && FlashIndex(addr, len) >= 0)
        for (uint32_t k = 0; k < len && addr + k < part.bootRomWindow; ++k) (*out)[k] = BootRomByte(addr + k);
    return true;
}

uint32_t Simulator::Impl::CrpWord() const {
    // Offset 0x2FC of the flash (of bank A on the two-bank parts); 0x1FC on
    // the ARM7 parts (LPC21xx/23xx manuals, as remembered).
    size_t at = part.family == (int)Family::Lpc2xxx ? 0x1FC : 0x2FC;
    if (flash.size() < at + 4) return 0;
    return flash[at] | flash[at + 1] << 8 | flash[at + 2] << 16 | (uint32_t)flash[at + 3] << 24;
}

void Simulator::Impl::ReadCrp() {
    switch (CrpWord()) {
    case 0x12345678: crp = 1; break;
    case 0x87654321: crp = 2; break;
    case 0x43218765: crp = 3; break;
    default: crp = 0; break;
    }
}

// Index into flash of [addr, addr+len) when it lies in one bank, else -1.
long Simulator::Impl::FlashIndex(uint32_t addr, uint32_t len) const {
    for (int b = 0; b < part.banks; ++b) {
        uint64_t base = (uint64_t)part.flashBase + (uint64_t)b * bankStride;
        if (addr >= base && (uint64_t)addr + len <= base + bankBytes) return (long)(b * bankBytes + (addr - base));
    }
    return -1;
}

long Simulator::Impl::RamIndex(uint32_t addr, uint32_t len) const {
    if (addr >= part.ramStart && (uint64_t)addr + len <= (uint64_t)part.ramStart + part.ramBytes)
        return (long)(addr - part.ramStart);
    return -1;
}

uint8_t* Simulator::Impl::Memory(uint32_t addr, uint32_t len) {
    long i = FlashIndex(addr, len);
    if (i >= 0) return flash.data() + i;
    i = RamIndex(addr, len);
    if (i >= 0) return ram.data() + i;
    return nullptr;
}

// Sector of a byte offset within a bank (sectors cover the bank's start).
int Simulator::Impl::SectorOf(uint32_t offset) const {
    for (size_t s = 0; s < sectorOffsets.size(); ++s)
        if (offset < sectorOffsets[s] + part.sectorSizes[s]) return (int)s;
    return -1;
}

bool Simulator::Impl::DualBank() const { return row->twoWords; }

void Simulator::Impl::EraseSectors(uint32_t bank, uint32_t first, uint32_t last) {
    {
        std::lock_guard<std::mutex> lock(mu);
        uint32_t from = bank * bankBytes + sectorOffsets[first];
        uint32_t to = bank * bankBytes + sectorOffsets[last] + part.sectorSizes[last];
        std::fill(flash.begin() + from, flash.begin() + to, 0xFF);
        KeepWornCell();
    }
    prepared.assign(prepared.size(), false);
    FlashTime(kEraseSeconds);
}

// A worn cell cannot hold a 1: erasing does not raise it, and a copy only
// ever clears bits, so it stays 0 while the copy still answers success.
void Simulator::Impl::KeepWornCell() {
    long address = opt.faults.wornCellAddress;
    if (address < 0) return;
    long i = FlashIndex((uint32_t)address, 1);
    if (i >= 0) flash[i] &= (uint8_t)~(1u << opt.faults.wornCellBit);
}

bool Simulator::Impl::FirstNonBlankWord(uint32_t bank, uint32_t s, uint32_t* offset, uint32_t* word) const {
    uint32_t from = bank * bankBytes + sectorOffsets[s];
    for (uint32_t k = 0; k < part.sectorSizes[s]; k += 4) {
        uint32_t w;
        memcpy(&w, &flash[from + k], 4);
        if (w != 0xFFFFFFFFu) {
            *offset = sectorOffsets[s] + k;
            *word = w;
            return true;
        }
    }
    return false;
}

void Simulator::Impl::ProgramFlash(long fi, long ri, uint32_t count) {
    {
        std::lock_guard<std::mutex> lock(mu);
        for (uint32_t k = 0; k < count; ++k) flash[fi + k] &= ram[ri + k];
    }
    prepared.assign(prepared.size(), false);
    FlashTime(count / 256 * kProgramSecondsPer256);
}

void Simulator::Impl::FlashTime(double seconds) {
    {
        std::lock_guard<std::mutex> lock(mu);
        stats.flashSeconds += seconds;
    }
    if (opt.flashTiming) {
        busyUntil = std::max(busyUntil, procTime) + seconds;
        procTime = busyUntil;
    }
}

}  // namespace lpcsim
