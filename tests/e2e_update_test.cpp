// Whole engine runs against the simulated boot loader over a pseudo-terminal:
// one update per chip family with the flash checked byte for byte, the
// options that change a run, the failure codes through fault injection, two
// golden log transcripts, and the console program (exit status, Ctrl-C).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_main.h"
#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/nxp/isp_dialogue.h"
#include "engine/nxp/ram_transfer.h"
#include "engine/serial/serial.h"
#include "sim/lpc_sim.h"
#include "support/engine_run.h"
#include "support/firmware_files.h"

namespace {

// ------------------------------------------------------------------ helpers

int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    int n = 0;
    for (const std::string& l : lines)
        n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// Waits (at most about 5 s) until the simulator has received a command
// starting with prefix.
void WaitForCommand(const lpcsim::Simulator& sim, const std::string& prefix)
{
    for (int i = 0; i < 500 && CountPrefix(sim.Transcript(), prefix) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

class E2eTest : public EngineRunTest {};

// ------------------------------------------------------- one per family

struct FamilyCase {
    const char* part;
    int family;
    uint32_t base;        // flash address of image byte 0
    size_t length;
    size_t ffFrom, ffTo;  // an all-0xFF stretch inside the image
};

TEST_F(E2eTest, FullUpdatePerFamily)
{
    const FamilyCase cases[] = {
        {"LPC812M101FDH20", 7, 0, 3000, 1024, 2048},  // raw transfer, sector 1 skipped
        {"LPC1114.../302", 6, 0, 9000, 0, 0},
        {"LPC1343", 5, 0, 9000, 4096, 8192},
        {"LPC1768", 4, 0, 9000, 0, 0},
        {"LPC1857", 3, 0x1A000000, 20000, 0, 0},
        {"LPC2378", 2, 0, 9000, 0, 0},
        {"LPC4357", 1, 0x1A000000, 20000, 8192, 16384},
    };
    for (const FamilyCase& c : cases) {
        SCOPED_TRACE(c.part);
        lpcsim::Simulator sim(SimOptions(c.part));
        sim.Start();
        std::vector<uint8_t> image = Firmware(c.length, c.family, c.ffFrom, c.ffTo);
        // A start address record as toolchains write it: the reset handler.
        // (ARM7 parts: no record, so the go command starts at 0 in ARM state.)
        std::string hex = Hex("family.hex", image, c.base, c.family == 2 ? 0 : c.base + 0x101);
        RunResult run = RunEngineWith({"zozededa", "-wipe", hex, sim.DevicePath(), "115200", "12000"});
        sim.Stop();
        ASSERT_EQ(run.code, 0) << run.log;
        std::vector<uint8_t> before(sim.Flash().size(), 0xFF);
        EXPECT_TRUE(sim.Flash() == ExpectedFlash(before, Patched(image, c.family), sim.Part(), true))
            << "flash differs from the image";
        EXPECT_TRUE(sim.VectorChecksumValid());
        EXPECT_TRUE(sim.GetStats().started);
        EXPECT_TRUE(Contains(run.log, "Download Finished... taking ")) << run.log;
        if (c.ffTo > c.ffFrom) {
            EXPECT_TRUE(Contains(run.log, "Whole sector contents is 0xFFs, skipping programming.")) << run.log;
        }
        std::vector<std::string> transcript = sim.Transcript();
        bool dualBank = c.family == 1 || c.family == 3;
        EXPECT_EQ(CountPrefix(transcript, "S 0"), dualBank ? 1 : 0);
        const char* go = c.family == 7 ? "G 0 T" : c.family == 2 ? "G 0 A" : nullptr;
        std::string thumb = "G " + std::to_string(c.base + 0x100) + " T";
        EXPECT_EQ(transcript.back(), go ? std::string(go) : thumb);
        EXPECT_EQ(Contains(run.log, "ATTENTION: Only bank A was wiped!!!\n"), dualBank);
    }
}

// The LPC8xx parts after the LPC81x, each played by its part ID and
// updated as the console program runs: identified by name and sizes, the
// flash byte for byte, every write into the RAM the boot loader leaves
// free (LPC84x: from 0x10000600 on) and below the top 32 bytes its flash
// commands use. The crystal line is sent as to any part.
TEST_F(E2eTest, LaterLpc8xxPartsUpdateByPartId)
{
    const struct {
        const char* id;
        const char* identified;  // after "Read part ID: "
        uint32_t writeFloor;     // lowest RAM address a write may use
    } cases[] = {
        {"0x8221", "LPC822M101JHI33, 16 kiB FLASH / 4 kiB SRAM (0x00008221)", 0x10000270},
        {"0x8222", "LPC822M101JDH20, 16 kiB FLASH / 4 kiB SRAM (0x00008222)", 0x10000270},
        {"0x8241", "LPC824M201JHI33, 32 kiB FLASH / 8 kiB SRAM (0x00008241)", 0x10000270},
        {"0x8242", "LPC824M201JDH20, 32 kiB FLASH / 8 kiB SRAM (0x00008242)", 0x10000270},
        {"0x8322", "LPC832M101FDH20, 16 kiB FLASH / 4 kiB SRAM (0x00008322)", 0x10000270},
        {"0x8341", "LPC834M101FHI33, 32 kiB FLASH / 4 kiB SRAM (0x00008341)", 0x10000270},
        {"0x8441", "LPC844M201JBD64, 64 kiB FLASH / 8 kiB SRAM (0x00008441)", 0x10000600},
        {"0x8442", "LPC844M201(JBD48,JHI48), 64 kiB FLASH / 8 kiB SRAM (0x00008442)", 0x10000600},
        {"0x8443", "LPC844M201JHI48, 64 kiB FLASH / 8 kiB SRAM (0x00008443)", 0x10000600},
        {"0x8444", "LPC844M201JHI33, 64 kiB FLASH / 8 kiB SRAM (0x00008444)", 0x10000600},
        {"0x8451", "LPC845M301JBD64, 64 kiB FLASH / 16 kiB SRAM (0x00008451)", 0x10000600},
        {"0x8452", "LPC845M301JBD48, 64 kiB FLASH / 16 kiB SRAM (0x00008452)", 0x10000600},
        {"0x8453", "LPC845M301JHI48, 64 kiB FLASH / 16 kiB SRAM (0x00008453)", 0x10000600},
        {"0x8454", "LPC845M301JHI33, 64 kiB FLASH / 16 kiB SRAM (0x00008454)", 0x10000600},
        {"0x8021", "LPC802M001JDH20, 16 kiB FLASH / 2 kiB SRAM (0x00008021)", 0x10000270},
        {"0x8022", "LPC802M011JDH20, 16 kiB FLASH / 2 kiB SRAM (0x00008022)", 0x10000270},
        {"0x8023", "LPC802M001JDH16, 16 kiB FLASH / 2 kiB SRAM (0x00008023)", 0x10000270},
        {"0x8024", "LPC802M001JHI33, 16 kiB FLASH / 2 kiB SRAM (0x00008024)", 0x10000270},
        {"0x8040", "LPC804UK, 32 kiB FLASH / 4 kiB SRAM (0x00008040)", 0x10000270},
        {"0x8041", "LPC804M101JDH20, 32 kiB FLASH / 4 kiB SRAM (0x00008041)", 0x10000270},
        {"0x8042", "LPC804M101JDH24, 32 kiB FLASH / 4 kiB SRAM (0x00008042)", 0x10000270},
        {"0x8043", "LPC804M111JDH24, 32 kiB FLASH / 4 kiB SRAM (0x00008043)", 0x10000270},
        {"0x8044", "LPC804M101JHI33, 32 kiB FLASH / 4 kiB SRAM (0x00008044)", 0x10000270},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        lpcsim::Simulator sim(SimOptions(c.id));
        // Most of the flash, with a part-ID-dependent pattern; the last
        // sector's tail stays erased.
        size_t length = sim.Part().flashBytes - 700;
        std::vector<uint8_t> image = Firmware(length, static_cast<uint32_t>(std::strtoul(c.id, nullptr, 16)));
        std::vector<uint8_t> before(sim.Part().flashBytes, 0x5A);
        sim.SetFlash(before);
        sim.Start();
        std::string hex = Hex("lpc8xx.hex", image, 0, 0x101);
        RunResult run = RunEngineWith({"zozededa", "-wipe", hex, sim.DevicePath(), "115200", "12000"});
        sim.Stop();
        ASSERT_EQ(run.code, 0) << run.log;
        EXPECT_TRUE(Contains(run.log, std::string("Read part ID: ") + c.identified + "\n")) << run.log;
        EXPECT_TRUE(sim.Flash() == ExpectedFlash(before, Patched(image, 7), sim.Part(), true))
            << "flash differs from the image";
        EXPECT_TRUE(sim.VectorChecksumValid());
        EXPECT_TRUE(sim.GetStats().started);
        uint32_t ramEnd = sim.Part().ramStart + sim.Part().ramBytes;
        int writes = 0;
        for (const std::string& command : sim.Transcript()) {
            unsigned long address = 0, count = 0;
            if (std::sscanf(command.c_str(), "W %lu %lu", &address, &count) != 2)
                continue;
            ++writes;
            EXPECT_GE(address, c.writeFloor) << command;
            EXPECT_LE(address + count + 32, ramEnd) << command;
        }
        EXPECT_GE(writes, static_cast<int>(length / 1024)) << "one write per sector at least";
        // The crystal line goes out as to any part (the LPC84x ignores it).
        std::vector<std::string> t = sim.Transcript();
        auto confirmed = std::find(t.begin(), t.end(), "Synchronized");
        ASSERT_TRUE(confirmed != t.end() && confirmed + 1 != t.end());
        EXPECT_EQ(confirmed[1], "12000");
        EXPECT_EQ(t.back(), "G 0 T");
    }
}

// An LPC84x RAM image linked at the RAM's start: its bytes from 0x10000600
// on are written, never the boot loader's RAM below.
TEST_F(E2eTest, Lpc84xRamImageStaysAboveTheBootLoadersRam)
{
    lpcsim::Simulator sim(SimOptions("LPC845M301JBD48"));
    sim.Start();
    std::vector<uint8_t> image = Firmware(0x600 + 2000, 31);
    std::string hex = Hex("ram84x.hex", image, 0x10000000, 0x10000601);
    RunResult run = RunEngineWith({"zozededa", "-wipe", hex, sim.DevicePath(), "115200", "12000"});
    WaitForCommand(sim, "G ");
    sim.Stop();
    ASSERT_EQ(run.code, 0) << run.log;
    std::vector<std::string> t = sim.Transcript();
    EXPECT_EQ(CountPrefix(t, "W 268436992 2000"), 1) << "0x10000600, the image from offset 0x600 on";
    EXPECT_EQ(CountPrefix(t, "W "), 1);
    EXPECT_EQ(CountPrefix(t, "C "), 0);
    EXPECT_EQ(t.back(), "G 268436992 T");
}

// Firmware in folders and files named in other scripts, as Windows users
// have them (the Wine tests run the same names through zozededa.exe): the
// update writes the image, and a missing file is named as it was given.
TEST_F(E2eTest, FileNamesInAnyScriptUpdateAndAreNamedAsGiven)
{
    const struct {
        const char* Folder;
        const char* File;
    } cases[] = {
        {"\xD0\x9F\xD1\x80\xD0\xBE\xD1\x88\xD0\xB8\xD0\xB2\xD0\xBA\xD0\xB8",
         "\xD0\xB4\xD0\xB5\xD0\xBC\xD0\xBE.hex"},                       // Прошивки/демо.hex
        {"\xE5\x9B\xBA\xE4\xBB\xB6", "\xE6\xBC\x94\xE7\xA4\xBA.hex"},  // 固件/演示.hex
        {"\xC5\x81\xC3\xB3" "d\xC5\xBA \xE2\x9C\x93", "fw.hex"},            // Łódź ✓/fw.hex
    };
    std::vector<uint8_t> image = Firmware(6000, 23);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Folder);
        std::string folder = TempPath(c.Folder);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
        std::string path = folder + "/" + c.File;
        WriteHex(path, image);

        lpcsim::Simulator sim(SimOptions("LPC1768"));
        sim.Start();
        RunResult run = RunEngineWith({"zozededa", "-wipe", "-debug3", path, sim.DevicePath(), "115200", "12000"});
        sim.Stop();
        EXPECT_EQ(run.code, 0) << run.log;
        EXPECT_TRUE(Contains(run.log, "File " + path + ":\n\tloaded...\n")) << run.log;
        std::vector<uint8_t> before(sim.Flash().size(), 0xFF);
        EXPECT_TRUE(sim.Flash() == ExpectedFlash(before, Patched(image, 4), sim.Part(), true));

        std::string missing = folder + "/" + "\xC3\xA9" + c.File;  // é + the name
        RunResult absent = RunEngineWith({"zozededa", missing, sim.DevicePath(), "115200", "12000"});
        EXPECT_EQ(absent.code, 1);
        EXPECT_TRUE(Contains(absent.log, "Can't open file " + missing + "\n")) << absent.log;

        std::remove(path.c_str());
        rmdir(folder.c_str());
    }
}

// Parts whose whole flash is uniform 4 KiB sectors, filled to the last byte.
TEST_F(E2eTest, WholeFlashOfUniformSectorParts)
{
    struct Case {
        const char* part;
        uint32_t flashKiB;
        const char* wipe;
    } cases[] = {
        {"LPC1224.../101", 32, "P 0 7"},
        {"LPC1227", 128, "P 0 31"},
        {"LPC1114.../333", 56, "P 0 13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        lpcsim::Simulator sim(SimOptions(c.part));
        ASSERT_EQ(sim.Part().flashBytes, c.flashKiB * 1024);
        sim.Start();
        std::vector<uint8_t> image = Firmware(c.flashKiB * 1024, 6);
        std::string hex = Hex("whole.hex", image, 0, 0x101);
        RunResult run = RunEngineWith({"zozededa", "-wipe", hex, sim.DevicePath(), "115200", "12000"});
        sim.Stop();
        ASSERT_EQ(run.code, 0) << run.log;
        EXPECT_TRUE(sim.Flash() == Patched(image, 6));
        EXPECT_TRUE(Contains(run.log, "LPC" + std::string(c.part).substr(3) + ", " + std::to_string(c.flashKiB) +
                                          " kiB FLASH"));
        EXPECT_EQ(CountPrefix(sim.Transcript(), c.wipe), 1);
        EXPECT_TRUE(sim.GetStats().started);
    }
}

// ------------------------------------------------- options that shape a run

TEST_F(E2eTest, WithoutWipeOnlyTheImageSectorsChangeAndVerifyCompares)
{
    lpcsim::Simulator sim(SimOptions("LPC1768"));
    std::vector<uint8_t> old(sim.Part().flashBytes, 0x5A);
    sim.SetFlash(old);
    sim.Start();
    std::vector<uint8_t> image = Firmware(4096 * 2 + 700, 11);
    std::string hex = Hex("nowipe.hex", image, 0);
    RunResult run = RunEngineWith({"zozededa", "-Verify", hex, sim.DevicePath(), "115200", "12000"});
    sim.Stop();
    ASSERT_EQ(run.code, 0) << run.log;
    EXPECT_TRUE(sim.Flash() == ExpectedFlash(old, Patched(image, 4), sim.Part(), false));
    EXPECT_TRUE(Contains(run.log, "Erasing sector 0 first, to invalidate checksum. OK \n"));
    EXPECT_TRUE(Contains(run.log, "Download Finished and Verified correct... taking "));
    EXPECT_TRUE(Contains(run.log, "Compare leaves out 0x00000000 to 0x000001FF: the boot ROM shows there"))
        << run.log;
    std::vector<std::string> t = sim.Transcript();
    EXPECT_EQ(CountPrefix(t, "M "), 3);
    // The boot ROM window of the LPC1768 (512 bytes) is left out of the
    // compare: the boot loader's compare sees the ROM there.
    EXPECT_EQ(CountPrefix(t, "M 512 268436480 3584"), 1);
    EXPECT_EQ(CountPrefix(t, "E 3 3"), 0);  // past the image: untouched
    EXPECT_EQ(CountPrefix(t, "E 2 2"), 1);
}

// An image linked for flash bank B (0x1B000000) of a dual-bank part goes
// into bank B with bank 1 sector commands, and the part boots from bank B;
// bank A keeps what it held. A part without bank B refuses it before erasing.
TEST_F(E2eTest, BankBImageGoesToBankBAndBootsFromIt)
{
    const uint32_t bankB = 0x1B000000;
    struct Case {
        const char* part;
        std::vector<std::string> options;
        std::vector<std::string> commands;  // each sent
        const char* logPart;
    } cases[] = {
        {"LPC4357", {"-wipe"}, {"P 0 14 1", "E 0 14 1", "P 1 1 1", "S 1"}, "ATTENTION: Only bank B was wiped!!!\n"},
        {"LPC1857", {}, {"P 0 0 1", "E 0 0 1", "E 1 1 1", "S 1"}, "Erasing sector 0 first, to invalidate checksum. OK \n"},
        {"LPC1853", {"-wipe"}, {"P 0 10 1", "E 0 10 1", "S 1"}, "ATTENTION: Only bank B was wiped!!!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        lpcsim::Simulator sim(SimOptions(c.part));
        const lpcsim::PartInfo& part = sim.Part();
        ASSERT_EQ(part.banks, 2);
        uint32_t bankBytes = part.flashBytes / 2;
        std::vector<uint8_t> old(part.flashBytes, 0x5A);
        sim.SetFlash(old);
        sim.Start();
        std::vector<uint8_t> image = Firmware(20000, 8);
        std::string hex = Hex("bankb.hex", image, bankB, bankB + 0x101);
        std::vector<std::string> args = {"zozededa"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {hex, sim.DevicePath(), "115200", "12000"});
        RunResult run = RunEngineWith(args);
        sim.Stop();
        ASSERT_EQ(run.code, 0) << run.log;
        std::vector<uint8_t> flash = sim.Flash();
        EXPECT_TRUE(std::vector<uint8_t>(flash.begin(), flash.begin() + bankBytes) ==
                    std::vector<uint8_t>(old.begin(), old.begin() + bankBytes))
            << "bank A changed";
        std::vector<uint8_t> patched = Patched(image, 1);
        EXPECT_TRUE(std::vector<uint8_t>(flash.begin() + bankBytes, flash.begin() + bankBytes + patched.size()) ==
                    patched)
            << "bank B does not hold the image";
        std::vector<std::string> t = sim.Transcript();
        for (const std::string& command : c.commands)
            EXPECT_GE(CountPrefix(t, command), 1) << command;
        EXPECT_EQ(CountPrefix(t, "S 1"), 1);
        EXPECT_EQ(CountPrefix(t, "S 0"), 0);
        for (const std::string& command : t) {
            if (command[0] == 'P' || command[0] == 'E') {
                EXPECT_EQ(command.substr(command.size() - 2), " 1") << command;  // never bank A
            }
        }
        EXPECT_EQ(t.back(), "G " + std::to_string(bankB + 0x100) + " T");
        EXPECT_TRUE(sim.GetStats().started);
        EXPECT_TRUE(Contains(run.log, c.logPart)) << run.log;
    }

    SCOPED_TRACE("single-bank part");
    lpcsim::Simulator sim(SimOptions("LPC4312"));
    ASSERT_EQ(sim.Part().banks, 1);
    sim.Start();
    std::string hex = Hex("bankb.hex", Firmware(20000, 8), bankB, bankB + 0x101);
    RunResult run = RunEngineWith({"zozededa", "-wipe", hex, sim.DevicePath(), "115200", "12000"});
    sim.Stop();
    EXPECT_EQ(run.code, 0x1009);
    EXPECT_TRUE(Contains(run.log, "The image is linked for flash bank B (0x1B000000), but LPC4312 has no bank B.\n"))
        << run.log;
    EXPECT_EQ(CountPrefix(sim.Transcript(), "P "), 0);
    EXPECT_EQ(CountPrefix(sim.Transcript(), "E "), 0);
}

TEST_F(E2eTest, DetectOnlyStartAddressAndDoNotStart)
{
    {
        SCOPED_TRACE("detect only");
        lpcsim::Simulator sim(SimOptions("LPC4357"));
        sim.Start();
        RunResult run = RunEngineWith({"zozededa", "-detectonly", sim.DevicePath(), "115200", "12000"});
        sim.Stop();
        EXPECT_EQ(run.code, 0) << run.log;
        EXPECT_TRUE(Contains(run.log, "Read part ID: LPC4357, 1024 kiB FLASH / 512 kiB SRAM "
                                      "(0xA001C830 / 0x00000000 -> 00000000)\n")) << run.log;
        EXPECT_EQ(sim.Transcript().back(), "N");  // the unique ID, after the part ID
        EXPECT_TRUE(Contains(run.log, "\nRead unique ID: 0x")) << run.log;
        EXPECT_EQ(Verbosity.load(), 1);
    }
    {
        SCOPED_TRACE("start address record");
        lpcsim::Simulator sim(SimOptions("LPC1768"));
        sim.Start();
        std::string hex = Hex("start.hex", Firmware(2000, 3), 0, 0xC1);
        RunResult run = RunEngineWith({"zozededa", hex, sim.DevicePath(), "115200", "12000"});
        sim.Stop();
        EXPECT_EQ(run.code, 0) << run.log;
        EXPECT_EQ(sim.Transcript().back(), "G 192 T");
        EXPECT_TRUE(sim.GetStats().started);
    }
    {
        SCOPED_TRACE("do not start");
        lpcsim::Simulator sim(SimOptions("LPC4357"));
        sim.Start();
        std::string hex = Hex("nostart.hex", Firmware(2000, 4), 0x1A000000, 0x1A000101);
        RunResult run = RunEngineWith({"zozededa", "-donotstart", hex, sim.DevicePath(), "115200", "12000"});
        sim.Stop();
        EXPECT_EQ(run.code, 0) << run.log;
        EXPECT_EQ(sim.Transcript().back(), "S 0");
        EXPECT_FALSE(sim.GetStats().started);
        EXPECT_FALSE(Contains(run.log, "Now launching"));
        EXPECT_TRUE(sim.VectorChecksumValid());
    }
}

TEST_F(E2eTest, RamDownloadPlacesTheImageAtItsAddresses)
{
    // Image linked at 0x10000000 (RAM start); the boot loader's own RAM ends
    // at 0x10000200, so the image's bytes from offset 512 on are written
    // there and nothing of flash but sector 0 is touched.
    lpcsim::Simulator sim(SimOptions("LPC1768"));
    sim.Start();
    std::vector<uint8_t> image = Firmware(512 + 1000, 5);
    std::string hex = Hex("ram.hex", image, 0x10000000, 0x10000201);
    RunResult run = RunEngineWith({"zozededa", "-wipe", hex, sim.DevicePath(), "115200", "12000"});
    WaitForCommand(sim, "G ");
    sim.Stop();
    ASSERT_EQ(run.code, 0) << run.log;
    std::vector<std::string> t = sim.Transcript();
    EXPECT_EQ(CountPrefix(t, "P 0 0"), 1);
    EXPECT_EQ(CountPrefix(t, "W 268435968 1080"), 1);
    EXPECT_EQ(CountPrefix(t, "C "), 0);
    EXPECT_EQ(t.back(), "G 268435968 T");
    EXPECT_TRUE(sim.GetStats().started);
    // -wipe or not, only flash sector 0 is erased, and the log says so.
    EXPECT_TRUE(Contains(run.log, "Erasing flash sector 0 before the RAM download, to invalidate checksum. OK \n"))
        << run.log;
    EXPECT_FALSE(Contains(run.log, "Wiping Device")) << run.log;
}

// Where only firmware for the flash is wanted (the window), a RAM image is
// refused after the identification, before anything is erased.
TEST_F(E2eTest, RamImageIsRefusedWhereOnlyFlashImagesAreWanted)
{
    lpcsim::Simulator sim(SimOptions("LPC1768"));
    sim.Start();
    std::string hex = Hex("ram-only.hex", Firmware(4096, 5), 0x10000200, 0x10000201);
    FlashImagesOnly.store(true);
    RunResult run = RunEngineWith({"zozededa", "-wipe", hex, sim.DevicePath(), "115200", "12000"});
    FlashImagesOnly.store(false);
    sim.Stop();
    EXPECT_EQ(run.code, RamImageRefusedCode) << run.log;
    EXPECT_TRUE(Contains(run.log, "Read part ID: LPC1768, 512 kiB FLASH / 64 kiB SRAM (0x26013F37)\n")) << run.log;
    EXPECT_TRUE(Contains(run.log, "The firmware is linked for the part's RAM, not for its flash: it would not stay "
                                  "in the device. Nothing was erased.\n"))
        << run.log;
    EXPECT_EQ(FirstChangingCommand(sim.Transcript()), "");
}

// A RAM image is started where its own code begins: the file's start
// address, else the reset vector of its vector table (Cortex-M parts). An
// image whose start lies outside the bytes sent to RAM is refused before
// anything is erased, and a refused go command is a failure.
TEST_F(E2eTest, RamImageStartsTheCodeItDownloaded)
{
    struct Case {
        const char* name;
        const char* part;
        uint32_t base;
        uint32_t start;        // start address record, 0 for none
        uint32_t resetVector;  // image word 1, 0 to keep the image's own (a flash address)
        lpcsim::Faults faults;
        int code;
        const char* go;        // the last command, or nullptr when refused before erasing
        const char* logPart;
    };
    lpcsim::Faults goRefused;
    goRefused.statusCommand = "G";
    goRefused.status = 13;
    const Case cases[] = {
        {"LPC8xx, reset vector", "LPC812M101FDH20", 0x10000000, 0, 0x10000301, {}, 0, "G 268436224 T",
         "Now launching the brand new code\n"},
        {"LPC8xx, start record", "LPC812M101FDH20", 0x10000000, 0x10000401, 0x10000301, {}, 0, "G 268436480 T",
         "Now launching the brand new code\n"},
        {"LPC8xx, reset vector in flash", "LPC812M101FDH20", 0x10000000, 0, 0, {}, 0x100B, nullptr,
         "The RAM image cannot be started: its start address 0x00000110 is not in the bytes downloaded to RAM "
         "(0x10000270 to 0x100005DC).\n"},
        {"LPC17xx, start record in flash", "LPC1768", 0x10000000, 0x101, 0x10000301, {}, 0x100B, nullptr,
         "The RAM image cannot be started: its start address 0x00000100"},
        {"LPC17xx, vector table below the RAM buffer", "LPC1768", 0x10000000, 0, 0x10000101, {}, 0x100B, nullptr,
         "The RAM image cannot be started: its start address 0x10000100"},
        {"ARM7 without start record", "LPC2106", 0x40000000, 0, 0, {}, 0x100B, nullptr,
         "The RAM image cannot be started: its start address 0x00000000"},
        {"ARM7 start record", "LPC2106", 0x40000000, 0x40000400, 0, {}, 0, "G 1073742848 A",
         "Now launching the brand new code\n"},
        {"go refused", "LPC812M101FDH20", 0x10000000, 0, 0x10000301, goRefused, 0x170D, "G 268436224 T",
         "Failed to run the new downloaded code: ADDR_ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lpcsim::Simulator sim(SimOptions(c.part, c.faults));
        sim.Start();
        std::vector<uint8_t> image = Firmware(1500, 4);
        if (c.resetVector)
            for (int b = 0; b < 4; ++b)
                image[4 + b] = static_cast<uint8_t>(c.resetVector >> (8 * b));
        std::string hex = Hex("ramstart.hex", image, c.base, c.start);
        RunResult run = RunEngineWith({"zozededa", hex, sim.DevicePath(), "115200", "12000"});
        if (c.go)
            WaitForCommand(sim, "G ");
        sim.Stop();
        EXPECT_EQ(run.code, c.code) << run.log;
        EXPECT_TRUE(Contains(run.log, c.logPart)) << run.log;
        std::vector<std::string> t = sim.Transcript();
        ASSERT_FALSE(t.empty());
        if (c.go) {
            EXPECT_EQ(t.back(), c.go);
            EXPECT_EQ(sim.GetStats().started, c.code == 0);
        } else {
            EXPECT_EQ(CountPrefix(t, "P "), 0);
            EXPECT_EQ(CountPrefix(t, "E "), 0);
            EXPECT_EQ(CountPrefix(t, "W "), 0);
            EXPECT_EQ(CountPrefix(t, "G "), 0);
        }
    }
}

// ------------------------------------------------------ progress stages

struct StageReport {
    RunStage stage;
    int step, steps;
};
std::vector<StageReport> Stages;
void CollectStage(RunStage stage, int step, int steps) { Stages.push_back({stage, step, steps}); }

// The stages a front end shows: synchronising, identifying, erasing, each
// sector as "n of N" in writing order, starting; N is the number of sectors
// the run writes (the log's "Sector k: " lines).
TEST_F(E2eTest, ProgressStagesCountTheSectorsWritten)
{
    struct Case {
        const char* what;
        const char* part;
        int family;
        uint32_t base;
        size_t length;
        int sectors;
    } cases[] = {
        {"one sector exactly", "LPC1768", 4, 0, 4096, 1},
        {"one byte into the next", "LPC1768", 4, 0, 4097, 2},
        {"into the large sectors", "LPC1768", 4, 0, 70000, 17},
        {"1 KiB sectors, raw transfer", "LPC812M101FDH20", 7, 0, 3000, 3},
        {"two-word part, flash at 0x1A000000", "LPC4357", 1, 0x1A000000, 20000, 3},
        {"RAM download", "LPC1768", 4, 0x10000000, 1512, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lpcsim::Simulator sim(SimOptions(c.part));
        sim.Start();
        std::vector<uint8_t> image = Firmware(c.length, c.family);
        uint32_t start = c.base == 0x10000000 ? 0x10000201 : c.family == 2 ? 0 : c.base + 0x101;
        std::string hex = Hex("stages.hex", image, c.base, start);
        Stages.clear();
        SetProgressSink(CollectStage);
        RunResult run = RunEngineWith({"zozededa", "-wipe", hex, sim.DevicePath(), "115200", "12000"});
        SetProgressSink(nullptr);
        WaitForCommand(sim, "G ");
        sim.Stop();
        ASSERT_EQ(run.code, 0) << run.log;

        std::vector<StageReport> want = {{StageSynchronising, 0, 0}, {StageIdentifying, 0, 0}, {StageErasing, 0, 0}};
        for (int n = 1; n <= c.sectors; ++n)
            want.push_back({StageProgramming, n, c.sectors});
        want.push_back({StageStarting, 0, 0});
        ASSERT_EQ(Stages.size(), want.size()) << run.log;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(Stages[i].stage, want[i].stage) << i;
            EXPECT_EQ(Stages[i].step, want[i].step) << i;
            EXPECT_EQ(Stages[i].steps, want[i].steps) << i;
        }
        int sectorLines = 0;
        for (size_t at = run.log.find("\nSector "); at != std::string::npos; at = run.log.find("\nSector ", at + 1))
            ++sectorLines;
        EXPECT_EQ(sectorLines, c.sectors) << run.log;
    }
}

// --------------------------------------------------------- failure codes

struct FailureCase {
    const char* name;
    const char* part;
    lpcsim::Faults faults;
    std::vector<std::string> extraArgs;
    size_t imageLength;
    int code;
    std::vector<std::string> logParts;  // each must appear in the log
};

lpcsim::Faults Status(const char* command, int status)
{
    lpcsim::Faults f;
    f.statusCommand = command;
    f.status = status;
    return f;
}

lpcsim::Faults Resend(int count, int after)
{
    lpcsim::Faults f;
    f.resendCount = count;
    f.resendAfterBlock = after;
    return f;
}

TEST_F(E2eTest, FailureCodes)
{
    lpcsim::Faults silent;
    silent.silent = true;
    lpcsim::Faults badSync;
    badSync.badEchoCommand = "Synchronized";
    lpcsim::Faults badLine;
    badLine.badEchoDataLine = 5;
    lpcsim::Faults trailingGo;
    trailingGo.trailingHighBytes = 2;
    trailingGo.trailingHighCommand = "G";
    lpcsim::Faults marks;
    marks.extraQuestionMarks = 2;

    const std::vector<FailureCase> cases = {
        {"silent, three tries", "LPC1768", silent, {"-try3"}, 2000, 0x1001,
         {"Synchronizing (ESC to abort)... no answer on '?'\n"}},
        {"sync confirmation garbled", "LPC1768", badSync, {}, 2000, 0x1002, {"No answer on 'Synchronized'\n"}},
        {"unlock rejected", "LPC1768", Status("U", 16), {}, 2000, 4368,
         {"Unlock-Command:\nINVALID_CODE: Unlock code is invalid.\n"}},
        {"leading question marks", "LPC1768", marks, {}, 2000, 0, {"Synchronizing (ESC to abort). OK\n"}},
        {"checksum rejected once", "LPC1768", Resend(1, 0), {}, 2000, 0, {"Download Finished"}},
        {"checksum after 20 lines rejected three times", "LPC1768", Resend(3, 0), {}, 9000, 4103,
         {"Error on writing block_CRC (1)\n"}},
        {"last checksum rejected three times", "LPC1768", Resend(3, 4), {}, 9000, 4104,
         {"Error on writing block_CRC (3)\n"}},
        {"data line echo wrong", "LPC1768", badLine, {}, 2000, 4102, {"Error on writing data (1)\n"}},
        {"wipe prepare rejected", "LPC1768", Status("P", 11), {"-wipe"}, 2000, 0x120B,
         {"Wiping Device. Wrong answer on Prepare-Command\nBUSY"}},
        {"sector erase rejected", "LPC1768", Status("E 1 1", 9), {}, 9000, 0x1309,
         {"Wrong answer on Erase-Command (Sector 1)\nSECTOR_NOT_PREPARED"}},
        {"write rejected", "LPC1768", Status("W", 14), {}, 2000, 0x140E, {"Wrong answer on Write-Command\n"}},
        {"copy rejected", "LPC1768", Status("C", 9), {}, 2000, 0x1609, {"Wrong answer on Copy-Command\n"}},
        {"compare rejected", "LPC1768", Status("M", 10), {"-Verify"}, 2000, 0x160A,
         {"Wrong answer on Compare-Command\nCOMPARE_ERROR"}},
        {"go refused, read protection", "LPC1768", Status("G", 19), {}, 2000, 5907,
         {"Failed to run the new downloaded code: CODE READ PROTECTION ENABLED\n"}},
        {"go answer with high bytes", "LPC1768", trailingGo, {}, 2000, 0, {"Now launching the brand new code\n"}},
        {"boot bank rejected", "LPC4357", Status("S", 12), {}, 2000, 0x180C,
         {"Wrong answer on SetActiveBootFlashBank-Command\nPARAM_ERROR"}},
        {"too large for the flash, refused before erasing", "LPC812M101FDH20", {}, {"-wipe"}, 20000, 0x1009,
         {"Program too large; running out of Flash sectors.\n"}},
        // 1 KiB of RAM: the 360-byte write of a 256-byte piece does not fit.
        {"write larger than the RAM buffer, refused before erasing", "LPC1110.../002", {}, {"-wipe"}, 2000, 0x1009,
         {"The RAM buffer (0x10000300 to 0x10000400) cannot take a write of 360 bytes.\n"}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        lpcsim::Simulator sim(SimOptions(c.part, c.faults));
        sim.Start();
        uint32_t base = std::string(c.part) == "LPC4357" ? 0x1A000000 : 0;
        std::string hex = Hex("fail.hex", Firmware(c.imageLength, 9), base, base + 0x101);
        std::vector<std::string> args = {"zozededa"};
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        args.insert(args.end(), {hex, sim.DevicePath(), "115200", "12000"});
        RunResult run = RunEngineWith(args);
        sim.Stop();
        EXPECT_EQ(run.code, c.code) << run.log;
        for (const std::string& part : c.logParts)
            EXPECT_TRUE(Contains(run.log, part)) << "missing: " << part << "\n--- log:\n" << run.log;
        if (c.code == 0x1009) {
            EXPECT_EQ(CountPrefix(sim.Transcript(), "P "), 0);
            EXPECT_EQ(CountPrefix(sim.Transcript(), "E "), 0);
        }
    }
}

TEST_F(E2eTest, SilentTargetStopsAfterSixteenAttemptsInTheWindowsPolicy)
{
    lpcsim::Faults silent;
    silent.silent = true;
    lpcsim::Simulator sim(SimOptions("LPC1768", silent));
    sim.Start();
    std::string hex = Hex("silent.hex", Firmware(64, 1), 0);
    RunResult run = RunEngineWith({"zozededa", hex, sim.DevicePath(), "115200", "12000"});
    sim.Stop();
    EXPECT_EQ(run.code, 0x100A);
    EXPECT_TRUE(Contains(run.log, "Synchronizing (ESC to abort)" + std::string(16, '.')));
    EXPECT_FALSE(Contains(run.log, "no answer"));
    EXPECT_EQ(Verbosity.load(), 2);
}

// The raw transfer of the Lpc8xx parts sends data bytes 0x11 and 0x13, and
// the boot loader echoes them: a port that still does XON/XOFF takes the
// echoed 0x13 as "stop sending". The engine switches flow control off first.
TEST_F(E2eTest, RawTransferNeedsSoftwareFlowControlOff)
{
    std::vector<uint8_t> image = Firmware(3000, 9);
    for (size_t i = 32; i < image.size(); i += 2)
        image[i] = (i % 4) ? 0x11 : 0x13;
    {
        SCOPED_TRACE("whole update");
        lpcsim::Simulator sim(SimOptions("LPC812M101FDH20"));
        sim.Start();
        std::string hex = Hex("xonxoff.hex", image, 0);
        RunResult run = RunEngineWith({"zozededa", "-wipe", hex, sim.DevicePath(), "115200", "12000"});
        sim.Stop();
        ASSERT_EQ(run.code, 0) << run.log;
        std::vector<uint8_t> before(sim.Flash().size(), 0xFF);
        EXPECT_TRUE(sim.Flash() == ExpectedFlash(before, Patched(image, 7), sim.Part(), true));
        EXPECT_TRUE(sim.GetStats().started);
    }

    // One raw write of 256 such bytes on a port opened as every run opens
    // it (8N1 with XON/XOFF), with and without the switch-off.
    lpcsim::Simulator sim(SimOptions("LPC812M101FDH20"));
    sim.Start();
    auto transfer = [&](bool switchOff) {
        sim.Reset();
        IspContext ctx;
        ctx.SerialPortName = sim.DevicePath().c_str();
        ctx.BaudRate = "115200";
        ctx.BinaryContent = static_cast<uint8_t*>(std::malloc(image.size()));
        std::memcpy(ctx.BinaryContent, image.data(), image.size());
        ctx.BinaryLength = static_cast<uint32_t>(image.size());
        SerialOpen(&ctx);
        char answer[IspAnswerSize];
        std::size_t length = 0;
        const char* const steps[][2] = {{"?", "Synchronized\r\n"},
                                        {"Synchronized\r\n", "Synchronized\r\nOK\r\n"},
                                        {"12000\r\n", "12000\r\nOK\r\n"}};
        for (const auto& step : steps) {
            SerialSendString(&ctx, step[0]);
            ReceiveAnswer(&ctx, answer, IspAnswerSize - 1, &length, step[0][0] == '?' ? 1 : 2, 5000);
            EXPECT_STREQ(answer, step[1]);
        }
        if (switchOff)
            SerialSetXonXoff(&ctx, 0);
        EXPECT_TRUE(SendCommandAndCheck(&ctx, "W 268436080 256\r\n", IspAnswerSize, answer));
        int code = TransferToRam(&ctx, 32, 256, 256, true);
        SerialClose(&ctx);
        return code;
    };
    EXPECT_EQ(transfer(true), 0);
    EXPECT_EQ(transfer(false), 0x1006);  // the echo stops short at the first 0x11 or 0x13
    sim.Stop();
}

TEST_F(E2eTest, RamImageThatDoesNotFitIsRefusedBeforeErasing)
{
    lpcsim::Simulator sim(SimOptions("LPC812M101FDH20"));  // 4 KiB RAM
    sim.Start();
    std::string hex = Hex("bigram.hex", Firmware(5000, 2), 0x10000000);
    RunResult run = RunEngineWith({"zozededa", "-wipe", hex, sim.DevicePath(), "115200", "12000"});
    sim.Stop();
    EXPECT_EQ(run.code, 0x1009);
    EXPECT_TRUE(Contains(run.log, "Program too large; it does not fit into RAM")) << run.log;
    EXPECT_EQ(CountPrefix(sim.Transcript(), "E "), 0);
}

// A firmware that does not fit the identified part's flash, or lies outside
// it, on every family: refused before anything is erased, with the line
// that says so. (Before the check, an image outside the flash was refused by
// the boot loader's copy command only after sector 0 had been erased.)
TEST_F(E2eTest, ImageOutsideOrLargerThanTheFlashIsRefusedBeforeErasing)
{
    struct Case {
        const char* what;
        const char* part;
        int family;
        uint32_t base;
        size_t length;
        bool binary;
        const char* line;
    } cases[] = {
        {"LPC2xxx, linked above the flash", "LPC2378", 2, 0x00400000, 4000, false,
         "The image starts at 0x00400000, outside the flash of LPC2378 (0x00000000 to 0x0007DFFF).\n"},
        {"LPC2xxx, too large", "LPC2378", 2, 0, 504 * 1024 + 4, false,
         "Program too large; running out of Flash sectors.\n"},
        {"LPC17xx, linked for LPC18xx/43xx flash", "LPC1768", 4, 0x1A000000, 4000, false,
         "The image starts at 0x1A000000, outside the flash of LPC1768 (0x00000000 to 0x0007FFFF).\n"},
        {"LPC17xx, too large", "LPC1768", 4, 0, 512 * 1024 + 4, false,
         "Program too large; running out of Flash sectors.\n"},
        {"LPC13xx, too large", "LPC1343", 5, 0, 32 * 1024 + 4, false,
         "Program too large; running out of Flash sectors.\n"},
        {"LPC11xx, linked above the flash", "LPC1114.../302", 6, 0x00400000, 4000, false,
         "The image starts at 0x00400000, outside the flash of LPC1114.../302 (0x00000000 to 0x00007FFF).\n"},
        {"LPC8xx, linked for LPC18xx/43xx flash", "LPC812M101FDH20", 7, 0x1A000000, 4000, false,
         "The image starts at 0x1A000000, outside the flash of LPC812M101FDH20 (0x00000000 to 0x00003FFF).\n"},
        {"LPC18xx, binary image from address 0", "LPC1857", 3, 0, 4000, true,
         "The image starts at 0x00000000, outside the flash of LPC1857 (0x1A000000 to 0x1A07FFFF).\n"},
        {"LPC43xx, linked for address 0", "LPC4357", 1, 0, 4000, false,
         "The image starts at 0x00000000, outside the flash of LPC4357 (0x1A000000 to 0x1A07FFFF).\n"},
        {"LPC43xx, larger than bank A", "LPC4357", 1, 0x1A000000, 512 * 1024 + 4, false,
         "Program too large; running out of Flash sectors.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lpcsim::Simulator sim(SimOptions(c.part));
        sim.Start();
        std::vector<uint8_t> image = Firmware(c.length, c.family);
        std::vector<std::string> args = {"zozededa", "-wipe"};
        if (c.binary) {
            std::string bin = TempPath("outside.bin");
            std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                       static_cast<std::streamsize>(image.size()));
            files.push_back(bin);
            args.insert(args.end(), {"-bin", bin});
        } else {
            args.push_back(Hex("outside.hex", image, c.base, c.family == 2 ? 0 : c.base + 0x101));
        }
        args.insert(args.end(), {sim.DevicePath(), "115200", "12000"});
        RunResult run = RunEngineWith(args);
        sim.Stop();
        EXPECT_EQ(run.code, 0x1009) << run.log;
        EXPECT_TRUE(Contains(run.log, c.line)) << run.log;
        std::vector<std::string> t = sim.Transcript();
        EXPECT_EQ(CountPrefix(t, "P "), 0);
        EXPECT_EQ(CountPrefix(t, "E "), 0);
        EXPECT_EQ(CountPrefix(t, "W "), 0);
    }
}

// ------------------------------------------------------------- golden logs

std::string Normalised(std::string log, const std::string& hex, const std::string& port)
{
    auto replace = [&](const std::string& from, const std::string& to) {
        for (size_t at = log.find(from); at != std::string::npos; at = log.find(from, at + to.size()))
            log.replace(at, from.size(), to);
    };
    replace(hex, "FIRMWARE");
    replace(port, "PORT");
    size_t at = log.find("taking ");
    if (at != std::string::npos) {
        size_t end = log.find(" seconds", at);
        log.replace(at + 7, end - at - 7, "N");
    }
    return log;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct GoldenCase {
    const char* file;
    const char* part;
    uint32_t base;
    size_t length;
    std::vector<std::string> options;
};

TEST_F(E2eTest, GoldenTranscripts)
{
    const GoldenCase cases[] = {
        // The window's own options.
        {"lpc1768_frontend.log", "LPC1768", 0, 4096 * 3 + 700, {"-NXPARM", "-wipe", "-debug2", "-hex"}},
        // No wipe, compare after every copy, a dual-bank part.
        {"lpc4357_verify.log", "LPC4357", 0x1A000000, 9000, {"-Verify"}},
    };
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.file);
        lpcsim::Simulator sim(SimOptions(c.part));
        sim.Start();
        std::string hex = Hex("golden.hex", Firmware(c.length, 7), c.base, c.base + 0x101);
        std::vector<std::string> args = {"zoruzo "};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {hex, sim.DevicePath(), "115200", "14746"});
        RunResult run = RunEngineWith(args);
        sim.Stop();
        EXPECT_EQ(run.code, 0);
        std::string got = Normalised(run.log, hex, sim.DevicePath());
        std::string path = std::string(ROZ_SOURCE_DIR) + "/tests/golden/" + c.file;
        if (std::getenv("ROZ_UPDATE_GOLDEN")) {
            std::ofstream(path, std::ios::binary) << got;
            continue;
        }
        EXPECT_EQ(got, ReadFile(path)) << "set ROZ_UPDATE_GOLDEN=1 to rewrite " << path;
    }
}

// The boot loader stops the host with XOFF in the middle of a streamed
// block and lets it go on with XON 300 ms later, while it works through
// what it has. Where the host meets the held output depends on where the
// pause falls: reading echoes (line 10), or about to send the next block
// (line 19, the block's last; line 45, in the last block of a write). The
// update goes through with the log of an undisturbed run, on a paced line
// too.
TEST_F(E2eTest, XoffPauseInsideAStreamedBlock)
{
    std::vector<uint8_t> image = Firmware(4096 * 2 + 900, 4);
    std::string hex = Hex("xoffpause.hex", image, 0, 0x101);
    auto update = [&](int pauseLine, uint32_t baud, double* seconds) {
        lpcsim::Faults faults;
        faults.xoffPauseLine = pauseLine;
        faults.xoffPauseMs = 300;
        lpcsim::Options options = SimOptions("LPC1768", faults);
        options.baud = baud;
        lpcsim::Simulator sim(options);
        sim.Start();
        auto start = std::chrono::steady_clock::now();
        RunResult run = RunEngineWith({"zozededa", "-wipe", hex, sim.DevicePath(), "115200", "12000"});
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        sim.Stop();
        EXPECT_EQ(run.code, 0) << run.log;
        std::vector<uint8_t> before(sim.Flash().size(), 0xFF);
        EXPECT_TRUE(sim.Flash() == ExpectedFlash(before, Patched(image, 4), sim.Part(), true));
        return Normalised(run.log, hex, sim.DevicePath());
    };
    double undisturbed = 0;
    std::string expected = update(-1, 0, &undisturbed);
    for (uint32_t baud : {0u, 115200u}) {
        for (int line : {10, 19, 45}) {
            SCOPED_TRACE("XOFF with data line " + std::to_string(line) + ", baud " + std::to_string(baud));
            double seconds = 0;
            EXPECT_EQ(update(line, baud, &seconds), expected);
            EXPECT_GE(seconds, 0.3);
        }
    }
}

// --------------------------------------------------------- console program

struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string text;

    void Start(const std::vector<std::string>& args)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            ExecConsoleProgram(args);
        }
        close(fds[1]);
        out = fds[0];
    }
    // Reads until `what` appears or the child's output ends.
    bool ReadUntil(const std::string& what)
    {
        char buffer[256];
        while (text.find(what) == std::string::npos) {
            ssize_t n = read(out, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            text.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    int Wait()
    {
        ReadUntil(std::string(1, '\0'));  // to the end of the output
        close(out);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
};

TEST_F(E2eTest, ConsoleProgramExitStatusAndFailureLine)
{
    {
        SCOPED_TRACE("success");
        lpcsim::Simulator sim(SimOptions("LPC1768"));
        sim.Start();
        std::string hex = Hex("console.hex", Firmware(3000, 8), 0);
        Child child;
        child.Start({"zozededa", "-wipe", hex, sim.DevicePath(), "115200", "12000"});
        EXPECT_EQ(child.Wait(), 0) << child.text;
        sim.Stop();
        EXPECT_TRUE(Contains(child.text, "zozededa version 1.97\n"));
        EXPECT_TRUE(Contains(child.text, "Now launching the brand new code\n")) << child.text;
        EXPECT_TRUE(sim.VectorChecksumValid());
    }
    {
        SCOPED_TRACE("silent, -try3");
        lpcsim::Faults silent;
        silent.silent = true;
        lpcsim::Simulator sim(SimOptions("LPC1768", silent));
        sim.Start();
        std::string hex = Hex("console2.hex", Firmware(64, 8), 0);
        Child child;
        child.Start({"zozededa", "-try3", hex, sim.DevicePath(), "115200", "12000"});
        EXPECT_EQ(child.Wait(), 100);
        sim.Stop();
        EXPECT_TRUE(Contains(child.text, "Synchronizing (ESC to abort)... no answer on '?'\n"
                                         "Heard nothing at all from the device in 3 attempts.\n"))
            << child.text;
        EXPECT_TRUE(Contains(child.text, "\nError number 4097 occured!\nReason: no answer from the boot "
                                         "loader to \"?\" (synchronisation).\n"))
            << child.text;
    }
}

// A part the table does not hold (the simulator playing an LPC1549 by its
// ID): the console program ends an update after the identification, with
// the part's reason and its own code, and nothing sent that could change
// the device; -detectonly says what it knows (boot code, part ID, unique
// ID) and succeeds.
TEST_F(E2eTest, ConsoleOnAnUnknownPartEndsAfterItsIdentification)
{
    const std::string identified = "Read part ID: unknown (0x00001549)\n"
                                   "Read unique ID: 0x00000011 0x00000022 0x00000033 0x00000044\n";
    const std::string words = "part ID 0x00001549 is not in the table of known parts: it is an LPC15xx, a family "
                              "this tool does not support.\n";
    const struct {
        const char* what;
        bool detectOnly;
        int status;
        std::string tail;
    } cases[] = {
        {"update", false, 100,
         identified + "Reason: " + words + "\nError number 4114 occured!\nReason: the device's part is not in the "
                      "table of known parts (see the line above); -detectonly shows what it is without changing the "
                      "device.\n"},
        {"detection", true, 0, identified + "Not supported: " + words},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lpcsim::Options options = SimOptions("0x1549");
        options.uid = {0x11, 0x22, 0x33, 0x44};
        lpcsim::Simulator sim(options);
        sim.Start();
        std::vector<std::string> args = {"zozededa", "-wipe"};
        if (c.detectOnly)
            args = {"zozededa", "-detectonly"};
        else
            args.push_back(Hex("unknown.hex", Firmware(3000, 4), 0));
        for (const char* rest : {"", "115200", "12000"})
            args.push_back(*rest ? rest : sim.DevicePath());
        Child child;
        child.Start(args);
        EXPECT_EQ(child.Wait(), c.status) << child.text;
        sim.Stop();
        EXPECT_TRUE(Contains(child.text, "Read bootcode version: ")) << child.text;
        EXPECT_TRUE(child.text.size() >= c.tail.size() &&
                    child.text.compare(child.text.size() - c.tail.size(), c.tail.size(), c.tail) == 0)
            << child.text;
        EXPECT_FALSE(Contains(child.text, "Internal error")) << child.text;
        EXPECT_FALSE(Contains(child.text, "Error in ")) << child.text;
        EXPECT_EQ(FirstChangingCommand(sim.Transcript()), "");
    }
}

TEST_F(E2eTest, ConsoleCtrlCStopsSynchronisationAndASecondOneEndsAtOnce)
{
    lpcsim::Faults silent;
    silent.silent = true;
    std::string hex = Hex("ctrlc.hex", Firmware(64, 8), 0);
    {
        SCOPED_TRACE("one Ctrl-C: stops like Escape");
        lpcsim::Simulator sim(SimOptions("LPC1768", silent));
        sim.Start();
        Child child;
        child.Start({"zozededa", "-try1000", hex, sim.DevicePath(), "115200", "12000"});
        ASSERT_TRUE(child.ReadUntil("Synchronizing (ESC to abort)."));
        kill(child.pid, SIGINT);
        EXPECT_EQ(child.Wait(), 100);
        sim.Stop();
        EXPECT_TRUE(Contains(child.text, "\nError number 4106 occured!\n")) << child.text;
    }
    {
        SCOPED_TRACE("two Ctrl-C: ends at once with status 130");
        // The unlock answer lacks its status line, so the engine waits its
        // 5000 ms for it; the first Ctrl-C comes after synchronisation and
        // changes nothing, the second ends the program during the wait.
        lpcsim::Faults noStatus;
        noStatus.statusCommand = "U";
        noStatus.noStatusLine = true;
        lpcsim::Simulator sim(SimOptions("LPC1768", noStatus));
        sim.Start();
        Child child;
        child.Start({"zozededa", hex, sim.DevicePath(), "115200", "12000"});
        ASSERT_TRUE(child.ReadUntil("Synchronizing (ESC to abort). OK\n"));
        kill(child.pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(child.pid, SIGINT);
        EXPECT_EQ(child.Wait(), 130) << child.text;
        sim.Stop();
        EXPECT_FALSE(Contains(child.text, "Error number"));
    }
}

}  // namespace
