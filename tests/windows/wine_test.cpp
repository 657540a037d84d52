// The Windows build under Wine: the console program zozededa.exe with the
// window's fixed argument vector against the simulated boot loader on a
// pseudo-terminal mapped as a COM port, and the window's COM port discovery
// (comlist.exe) against mapped, held and unmapped port numbers; and
// roz4400-gang.exe, with real engines and with one that says nothing.
#include "wine_support.h"

#include "tests/support/loopback_tcp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace {

// The window's fixed argument vector, for a firmware file and a COM number.
std::vector<std::string> FrontEndVector(const std::string& firmware, int port)
{
    return {Env("ROZ_WIN_BUILD") + "/console/zozededa.exe", "-NXPARM", "-wipe", "-debug2", "-hex",
            WindowsPath(firmware), "\\\\.\\COM" + std::to_string(port), "115200", "14746"};
}

// ---------------------------------------------------------------------------
// Opening the port.

TEST(WineSerialOpen, FailuresEndTheRunWithTheirCodeAndTheWindowsErrorNumber)
{
    std::string firmware = WriteFirmware("open.hex", RandomImage(256, 7), 0);
    unlink(DosDevice("com9").c_str());
    RunResult missing = RunWine(FrontEndVector(firmware, 9));
    EXPECT_EQ(missing.Status, 2) << missing.Output;
    EXPECT_TRUE(Contains(missing.Output, "Can't open COM-Port \\\\.\\COM9 ! - Error: 2\n"))
        << missing.Output;
    EXPECT_TRUE(Contains(missing.Output, "There is no serial port \\\\.\\COM9. "))
        << missing.Output;
    EXPECT_TRUE(Contains(missing.Output, "\nError number 2 occured!\nReason: the serial port could not be opened.\n"))
        << missing.Output;

    // A device that is no serial line: it opens, but its line settings
    // cannot be written.
    std::string noLine = DosDevice("com5");
    unlink(noLine.c_str());
    ASSERT_EQ(symlink("/dev/null", noLine.c_str()), 0);
    RunResult settings = RunWine(FrontEndVector(firmware, 5));
    unlink(noLine.c_str());
    EXPECT_EQ(settings.Status, 3) << settings.Output;
    EXPECT_TRUE(Contains(settings.Output, "Can't set baudrate 115200 ! - Error: ")) << settings.Output;
    EXPECT_FALSE(Contains(settings.Output, "Can't set baudrate 115200 ! - Error: 0"))
        << settings.Output;
    EXPECT_TRUE(Contains(settings.Output, "\nError number 3 occured!\nReason: the serial port refused its "
                                          "settings (baud rate or XON/XOFF).\n"))
        << settings.Output;
}

// COM ports as people type them: the plain name of a port above COM9 (which
// Windows opens only in the device form), in any case, with a colon, and the
// device form itself each update the device; the log names the port as typed.
// Blanks around the name (`set PORT=COM12 ` in a batch file) are not part of it.
TEST(WineSerialOpen, ComPortNamesAsPeopleTypeThemUpdateTheDevice)
{
    std::vector<uint8_t> image = RandomImage(12000, 24);
    std::string firmware = WriteFirmware("names.hex", image, 0);
    const struct {
        const char* Typed;
        const char* Shown;
    } names[] = {{"COM12", "COM12"}, {"com12", "com12"}, {"COM12:", "COM12:"},
                 {"\\\\.\\COM12", "\\\\.\\COM12"}, {"COM12 ", "COM12"}, {" COM12\t", "COM12"}};
    for (const auto& name : names) {
        SCOPED_TRACE(name.Typed);
        SimulatedPort sim(12, "LPC1768", {});
        ASSERT_TRUE(sim.Ready()) << sim.SimLog();
        RunResult run = RunWine({Env("ROZ_WIN_BUILD") + "/console/zozededa.exe", "-wipe", "-debug3",
                                 WindowsPath(firmware), name.Typed, "115200", "12000"});
        EXPECT_EQ(run.Status, 0) << run.Output;
        EXPECT_TRUE(Contains(run.Output, "COM-Port " + std::string(name.Shown) + " opened...\n")) << run.Output;
        EXPECT_EQ(FlashDifferences(sim.FinalFlash(), image), 0u) << run.Output;
    }
}

// A port that is not there: code 2, the name as typed, and the ports that
// are there named in the hint, found without opening any of them.
TEST(WineSerialOpen, MissingPortHintNamesThePortsPresent)
{
    ListedComPorts listed;
    std::string firmware = WriteFirmware("absent.hex", RandomImage(256, 13), 0);
    std::vector<std::unique_ptr<Child>> holders;
    for (int port : {3, 7}) {
        std::string link = DosDevice("com" + std::to_string(port));
        unlink(link.c_str());
        holders.emplace_back(new Child({Env("ROZ_PTYHOLD"), link}));
        ASSERT_TRUE(WaitForPath(link, 5000)) << link;
    }
    unlink(DosDevice("com13").c_str());
    listed.Register({3, 7});
    OpenWatch watch({ComDevice(3), ComDevice(7)});
    RunResult run = RunWine({Env("ROZ_WIN_BUILD") + "/console/zozededa.exe", "-wipe", WindowsPath(firmware),
                             "COM13", "115200", "12000"});
    std::vector<std::string> opened = watch.Opened();
    holders.clear();
    unlink(DosDevice("com3").c_str());
    unlink(DosDevice("com7").c_str());
    EXPECT_EQ(run.Status, 2) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "Can't open COM-Port COM13 ! - Error: 2\n")) << run.Output;
    const std::string head = "There is no serial port COM13. Ports present: ";
    std::size_t at = run.Output.find(head);
    ASSERT_NE(at, std::string::npos) << run.Output;
    std::size_t end = run.Output.find(". A USB adapter gets its COM number", at);
    ASSERT_NE(end, std::string::npos) << run.Output;
    // Wine may add ports of its own (the machine's serial devices).
    std::string list = ", " + run.Output.substr(at + head.size(), end - at - head.size()) + ",";
    EXPECT_TRUE(Contains(list, ", COM3,")) << list;
    EXPECT_TRUE(Contains(list, ", COM7,")) << list;
    EXPECT_FALSE(Contains(list, "COM13")) << list;
    EXPECT_LT(list.find("COM3"), list.find("COM7")) << list;
    EXPECT_EQ(opened, std::vector<std::string>{}) << "naming the ports present opened them";
}

// ---------------------------------------------------------------------------
// COM port discovery.

int PortNumber(const std::string& label)
{
    return label.compare(0, 3, "COM") == 0 ? std::atoi(label.c_str() + 3) : -1;
}

// The ports the system lists, in numeric order, and none of them opened:
// opening a port to see whether it is there applies its DTR and RTS (a
// board on it may reset) and waits seconds on a Bluetooth port. A port
// another program holds is listed too. A link in dosdevices that the system
// does not list is no port to offer: neither a pseudo-terminal behind it,
// which would open, nor a folder, whose open fails as one in use does
// ("access denied" counted as present when ports were found by opening).
TEST(WinePortDiscovery, ListsTheSystemsPortsInNumericOrderAndOpensNone)
{
    ListedComPorts listed;
    std::string hold = Env("ROZ_PTYHOLD");
    std::vector<std::unique_ptr<Child>> holders;
    auto map = [&](int port, bool held) {
        std::string link = DosDevice("com" + std::to_string(port));
        unlink(link.c_str());
        std::vector<std::string> args = {hold, link};
        if (held)
            args.push_back("--hold");
        holders.emplace_back(new Child(args));
        EXPECT_TRUE(WaitForPath(link, 5000)) << link;
    };
    for (int port : {10, 2, 3, 12, 255})
        map(port, port == 12);
    for (int port : {40, 60, 9, 11, 100})
        unlink(DosDevice("com" + std::to_string(port)).c_str());
    listed.Register({2, 3, 10, 12, 255});
    map(40, false);
    std::string folder = ScratchDir() + "/not-a-port";
    mkdir(folder.c_str(), 0755);
    ASSERT_EQ(symlink(folder.c_str(), DosDevice("com60").c_str()), 0);

    std::vector<std::string> devices;
    for (int port : {2, 3, 10, 12, 40, 255})
        devices.push_back(ComDevice(port));
    OpenWatch watch(devices);
    RunResult listing = RunWine({Env("ROZ_WIN_BUILD") + "/comlist.exe"});
    std::vector<std::string> opened = watch.Opened();
    holders.clear();
    unlink(DosDevice("com60").c_str());
    ASSERT_EQ(listing.Status, 0) << listing.Output;

    std::vector<std::string> labels;
    std::istringstream lines(listing.Output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            labels.push_back(line);

    // Wine may add ports of its own (machine serial devices); the ports this
    // test controls must appear exactly as expected, and every label must be
    // a COM number in strictly increasing order.
    std::vector<std::string> ours;
    int previous = 0;
    for (const std::string& label : labels) {
        int number = PortNumber(label);
        EXPECT_GT(number, previous) << label << " in\n" << listing.Output;
        previous = number;
        for (int port : {2, 3, 9, 10, 11, 12, 40, 60, 100, 255})
            if (number == port && label == "COM" + std::to_string(port) && !WinesOwnPort(port))
                ours.push_back(label);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"COM2", "COM3", "COM10", "COM12", "COM255"}))
        << listing.Output;
    EXPECT_EQ(opened, std::vector<std::string>{}) << "listing the ports opened them";
}

// ---------------------------------------------------------------------------
// Full updates through the Windows build.

struct FamilyCase {
    const char* Name;      // test name
    const char* Part;      // simulator part name
    uint32_t FlashBase;    // image placement
    std::size_t Length;    // image length
    uint32_t Start;        // start-address record, 0 for none
    unsigned ChecksumWord; // vector-table slot that carries the checksum
};

const FamilyCase Families[] = {
    {"LPC1768", "LPC1768", 0x00000000, 70000, 0, 7},
    {"LPC2148", "LPC2148", 0x00000000, 40000, 0, 5},
    {"LPC4357", "LPC4357", 0x1A000000, 70000, 0x1A000101, 7},
    {"LPC1857", "LPC1857", 0x1A000000, 40000, 0x1A000101, 7},
    {"LPC1343", "LPC1343", 0x00000000, 20000, 0, 7},
    {"LPC1114", "1114.../302", 0x00000000, 20000, 0, 7},
    {"LPC812", "812M101FDH16", 0x00000000, 9000, 0, 7},
};

class WineFullUpdate : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(WineFullUpdate, WritesTheImageByteForByte)
{
    const FamilyCase& family = GetParam();
    std::vector<uint8_t> image = RandomImage(family.Length, 1000 + static_cast<uint32_t>(family.Length));
    std::string firmware = WriteFirmware(std::string(family.Name) + ".hex", image, family.FlashBase,
                                         family.Start);

    SimulatedPort sim(3, family.Part, {});
    ASSERT_TRUE(sim.Ready()) << sim.SimLog();
    RunResult run = RunWine(FrontEndVector(firmware, 3));
    EXPECT_EQ(run.Status, 0) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "zozededa version 1.97\n")) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "Download Finished... taking ")) << run.Output;
    std::vector<uint8_t> flash = sim.FinalFlash();
    ASSERT_GE(flash.size(), image.size()) << run.Output;

    // Every byte as in the image, the checksum slot excepted, which makes
    // the first eight words sum to zero; everything after the image erased.
    EXPECT_EQ(FlashDifferences(flash, image, family.ChecksumWord), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, WineFullUpdate, ::testing::ValuesIn(Families),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) {
                             return std::string(info.param.Name);
                         });

// ---------------------------------------------------------------------------
// File names a Windows user can have: folders and files in other scripts,
// outside every legacy code page (the check mark), typed on the command line.

struct ScriptName {
    const char* Name;    // test name
    const char* Folder;  // on drive C:
    const char* File;
};

const ScriptName ScriptNames[] = {
    {"Cyrillic", "\xD0\x9F\xD1\x80\xD0\xBE\xD1\x88\xD0\xB8\xD0\xB2\xD0\xBA\xD0\xB8",
     "\xD0\xB4\xD0\xB5\xD0\xBC\xD0\xBE.hex"},                       // Прошивки\демо.hex
    {"Chinese", "\xE5\x9B\xBA\xE4\xBB\xB6", "\xE6\xBC\x94\xE7\xA4\xBA.hex"},  // 固件\演示.hex
    {"PolishAndCheckMark", "\xC5\x81\xC3\xB3" "d\xC5\xBA \xE2\x9C\x93", "fw.hex"},  // Łódź ✓\fw.hex
};

void PrintTo(const ScriptName& name, std::ostream* out) { *out << name.Name; }

class WineFileNames : public ::testing::TestWithParam<ScriptName> {};

TEST_P(WineFileNames, FirmwareUpdatesTheDeviceAndErrorLinesNameTheFileAsTyped)
{
    const ScriptName& name = GetParam();
    std::string folder = Env("WINEPREFIX") + "/drive_c/" + name.Folder;
    mkdir(folder.c_str(), 0755);
    std::vector<uint8_t> image = RandomImage(12000, 2300);
    std::ofstream(folder + "/" + name.File, std::ios::binary) << IntelHex(image, 0, 0);
    std::string typed = std::string("C:\\") + name.Folder + "\\" + name.File;

    SimulatedPort sim(3, "LPC1768", {});
    ASSERT_TRUE(sim.Ready()) << sim.SimLog();
    RunResult run = RunWine({Env("ROZ_WIN_BUILD") + "/console/zozededa.exe", "-wipe", typed, "COM3", "115200",
                             "12000"});
    EXPECT_EQ(run.Status, 0) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "File " + typed + ":\n\tloaded...\n")) << run.Output;
    EXPECT_EQ(FlashDifferences(sim.FinalFlash(), image), 0u) << run.Output;

    // A name that is not there: the error line shows it as typed, never
    // with question marks for the characters outside the code page.
    std::string missing = std::string("C:\\") + name.Folder + "\\\xC3\xA9" + name.File;  // é + the name
    RunResult absent = RunWine({Env("ROZ_WIN_BUILD") + "/console/zozededa.exe", missing, "COM3", "115200",
                                "12000"});
    EXPECT_EQ(absent.Status, 1) << absent.Output;
    EXPECT_TRUE(Contains(absent.Output, "Can't open file " + missing + "\n")) << absent.Output;
    // The same on a console, whatever its code page.
    RunResult shown = RunWineOnTerminal({Env("ROZ_WIN_BUILD") + "/console/zozededa.exe", missing, "COM3",
                                         "115200", "12000"});
    EXPECT_EQ(shown.Status, 1) << shown.Output;
    EXPECT_TRUE(Contains(shown.Output, "Can't open file " + missing + "\n")) << shown.Output;

    unlink((folder + "/" + name.File).c_str());
    rmdir(folder.c_str());
}

INSTANTIATE_TEST_SUITE_P(Scripts, WineFileNames, ::testing::ValuesIn(ScriptNames),
                         [](const ::testing::TestParamInfo<ScriptName>& info) {
                             return std::string(info.param.Name);
                         });

// ---------------------------------------------------------------------------
// Reading the device under Windows: -readflash into a file whose folder is
// outside every legacy code page, over an older file of that name (the
// whole file is written under a temporary name and renamed over it), then
// -verifyonly with the image the device holds.

TEST(WineReadFlash, ReadsIntoAFileOverTheOldOneAndVerifies)
{
    // Two 4 KiB sectors of an LPC1768 with a valid vector checksum, as an
    // update leaves them; the rest of the flash erased.
    std::vector<uint8_t> image = RandomImage(8192, 4242);
    uint32_t sum = 0;
    for (int word = 0; word < 7; ++word)
        sum += image[4 * word] | image[4 * word + 1] << 8 | image[4 * word + 2] << 16 |
               static_cast<uint32_t>(image[4 * word + 3]) << 24;
    for (int i = 0; i < 4; ++i)
        image[28 + i] = static_cast<uint8_t>((0u - sum) >> (8 * i));
    std::string flashIn = ScratchDir() + "/read-flash-in.bin";
    std::ofstream(flashIn, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                    static_cast<std::streamsize>(image.size()));
    std::string folderName = "\xE8\xAF\xBB\xE5\x87\xBA \xE2\x9C\x93";  // 读出 ✓
    std::string folder = Env("WINEPREFIX") + "/drive_c/" + folderName;
    mkdir(folder.c_str(), 0755);
    std::ofstream(folder + "/flash.bin") << "an older read";
    std::string typed = "C:\\" + folderName + "\\flash.bin";

    auto sim = std::make_unique<SimulatedPort>(3, "LPC1768", std::vector<std::string>{"--flash-in", flashIn});
    ASSERT_TRUE(sim->Ready()) << sim->SimLog();
    RunResult read = RunWine({Env("ROZ_WIN_BUILD") + "/console/zozededa.exe", "-readflash=" + typed, "COM3",
                              "115200", "12000"});
    EXPECT_EQ(read.Status, 0) << read.Output;
    EXPECT_TRUE(Contains(read.Output, "Not read: 0x00000000 to 0x000001FF (boot ROM window)\n")) << read.Output;
    std::vector<uint8_t> file = ReadFile(folder + "/flash.bin");
    ASSERT_EQ(file.size(), 512u * 1024u) << read.Output;
    for (std::size_t i = 0; i < file.size(); ++i) {
        uint8_t expected = i < 512 || i >= image.size() ? 0xFF : image[i];
        ASSERT_EQ(file[i], expected) << "at " << i;
    }
    struct stat info;
    EXPECT_NE(stat((folder + "/flash.bin.part").c_str(), &info), 0);

    // A fresh boot loader (the first one stays synchronised).
    sim.reset();
    sim = std::make_unique<SimulatedPort>(3, "LPC1768", std::vector<std::string>{"--flash-in", flashIn});
    ASSERT_TRUE(sim->Ready()) << sim->SimLog();
    std::string firmware = WriteFirmware("verify.hex", image, 0);
    RunResult verify = RunWine({Env("ROZ_WIN_BUILD") + "/console/zozededa.exe", "-verifyonly", WindowsPath(firmware),
                                "COM3", "115200", "12000"});
    EXPECT_EQ(verify.Status, 0) << verify.Output;
    EXPECT_TRUE(Contains(verify.Output, "Verify OK: the flash holds the firmware")) << verify.Output;

    unlink((folder + "/flash.bin").c_str());
    rmdir(folder.c_str());
}

// ---------------------------------------------------------------------------
// Failure codes through fault injection.

struct FaultCase {
    const char* Name;
    std::vector<std::string> SimOptions;
    int Code;                // the dialogue's failure code
    const char* Message;     // a line the engine prints on the way
    const char* Words;       // the line after the failure number
};

const FaultCase Faults[] = {
    {"UnlockRejected", {"--fault", "status=U:16"}, 0x1100 + 16,
     "INVALID_CODE: Unlock code is invalid.\n", "Reason: unlock (U) refused by the boot loader: INVALID_CODE.\n"},
    {"EraseBusy", {"--fault", "status=E:11"}, 0x1300 + 11,
     "BUSY: Flash programming hardware interface is busy.\n",
     "Reason: erase sectors (E) refused by the boot loader: BUSY.\n"},
    {"CopyCompareError", {"--fault", "status=C:10"}, 0x1600 + 10,
     "COMPARE_ERROR: Source and destination data not equal.\n",
     "Reason: copy RAM to flash (C) or compare (M) refused by the boot loader: COMPARE_ERROR.\n"},
    {"ChecksumRejected", {"--fault", "resend=3@0"}, 0x1007, "",
     "Reason: a block checksum was rejected three times while writing to RAM.\n"},
    {"NoStatusAfterWrite", {"--fault", "no-status=W"}, 0x14FF, "Wrong answer on Write-Command\n",
     "Reason: write to RAM (W) failed: no status in the boot loader's answer.\n"},
    // The device's output holds ours with an XOFF after the part ID: the
    // next send ends by its write time-out instead of blocking for ever.
    {"XoffHoldsTheNextSend", {"--fault", "xoff-after=J"}, 0x100C,
     "its output is held by an XOFF (0x13) from the device.\n",
     "Reason: sending stopped: the port's output was held by an XOFF from the device.\n"},
};

class WineFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(WineFaults, EndTheRunWithTheDialoguesCode)
{
    const FaultCase& fault = GetParam();
    std::string firmware = WriteFirmware("fault.hex", RandomImage(20000, 99), 0);
    SimulatedPort sim(3, "LPC1768", fault.SimOptions);
    ASSERT_TRUE(sim.Ready()) << sim.SimLog();
    RunResult run = RunWine(FrontEndVector(firmware, 3));
    EXPECT_EQ(run.Status, 100) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "\nError number " + std::to_string(fault.Code) + " occured!\n" +
                                         fault.Words))
        << run.Output;
    EXPECT_TRUE(Contains(run.Output, fault.Message)) << run.Output;
}

// A device that answers the first "?" with XOFF and then stays silent:
// output is restarted before every attempt, so -try3 ends after three
// attempts (a held "?" would end it with the send failure code instead),
// with a hint. Wine's ClearCommError does not report the XOFF hold, so the
// hint there is the one for silence; Windows names the XOFF.
TEST(WineXoff, SynchronisationEndsAndSaysWhatWasHeard)
{
    SimulatedPort sim(4, "LPC1768", {"--fault", "xoff"});
    ASSERT_TRUE(sim.Ready()) << sim.SimLog();
    auto start = std::chrono::steady_clock::now();
    RunResult run = RunWine({Env("ROZ_WIN_BUILD") + "/console/zozededa.exe", "-detectonly", "-try3",
                             "\\\\.\\COM4", "115200", "14746"});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.Status, 100) << run.Output;
    EXPECT_LT(seconds, 60.0) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "Synchronizing (ESC to abort)... no answer on '?'\nHeard ")) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "\nError number 4097 occured!\nReason: no answer from the boot loader to "
                                     "\"?\" (synchronisation).\n"))
        << run.Output;
}

// ---------------------------------------------------------------------------
// Network ports through Winsock: a real ser2net in front of the simulated
// boot loader's pseudo-terminal, and a port where nothing listens.

TEST(WineNetworkPort, UpdatesThroughSer2netAndRefusedConnectionIsCodeTwo)
{
    std::string ser2net = access("/usr/sbin/ser2net", X_OK) == 0 ? "/usr/sbin/ser2net" : "ser2net";
    SimulatedPort sim(6, "LPC1768", {});
    ASSERT_TRUE(sim.Ready()) << sim.SimLog();
    char device[256] = {};
    ASSERT_GT(readlink(DosDevice("com6").c_str(), device, sizeof device - 1), 0);
    int port = FreeTcpPort();
    std::string config = ScratchDir() + "/ser2net.yaml";
    {
        std::ofstream yaml(config);
        yaml << "connection: &sim\n  accepter: telnet(rfc2217),tcp,127.0.0.1," << port
             << "\n  connector: serialdev," << device << ",115200n81,local\n";
    }
    Child server({ser2net, "-n", "-u", "-c", config, "-P", config + ".pid"}, ScratchDir() + "/ser2net.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::vector<uint8_t> image = RandomImage(30000, 77);
    std::string firmware = WriteFirmware("network.hex", image, 0);
    std::string url = "rfc2217://127.0.0.1:" + std::to_string(port);
    RunResult run = RunWine({Env("ROZ_WIN_BUILD") + "/console/zozededa.exe", "-wipe", "-hex",
                             WindowsPath(firmware), url, "115200", "14746"});
    EXPECT_EQ(run.Status, 0) << run.Output;
    EXPECT_EQ(FlashDifferences(sim.FinalFlash(), image), 0u);

    std::string closed = "rfc2217://127.0.0.1:" + std::to_string(FreeTcpPort());
    RunResult refused = RunWine({Env("ROZ_WIN_BUILD") + "/console/zozededa.exe", "-wipe", "-hex",
                                 WindowsPath(firmware), closed, "115200", "14746"});
    EXPECT_EQ(refused.Status, 2) << refused.Output;
    EXPECT_TRUE(Contains(refused.Output, "Nothing accepts connections on 127.0.0.1 port")) << refused.Output;
    EXPECT_TRUE(Contains(refused.Output, "Reason: the serial port could not be opened.")) << refused.Output;
}

// ---------------------------------------------------------------------------
// roz4400-gang.exe: two COM ports at once, each through its own
// zozededa.exe, with a record.

TEST(WineGang, TwoPortsAtOnceWithARecord)
{
    SimulatedPort first(7, "LPC1768", {});
    SimulatedPort second(8, "LPC1768", {});
    ASSERT_TRUE(first.Ready() && second.Ready()) << first.SimLog() << second.SimLog();
    std::vector<uint8_t> image = RandomImage(20000, 78);
    std::string firmware = WriteFirmware("gang.hex", image, 0);
    std::string record = ScratchDir() + "/gang.jsonl";
    RunResult run = RunWine({Env("ROZ_WIN_BUILD") + "/gang/roz4400-gang.exe", "--record=" + WindowsPath(record),
                             WindowsPath(firmware), "COM7", "\\\\.\\COM8"});
    EXPECT_EQ(run.Status, 0) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "Totals: 2 passed, 0 failed")) << run.Output;
    EXPECT_EQ(FlashDifferences(first.FinalFlash(), image), 0u);
    EXPECT_EQ(FlashDifferences(second.FinalFlash(), image), 0u);
    std::vector<uint8_t> text = ReadFile(record);
    std::string lines(text.begin(), text.end());
    std::size_t count = 0;
    for (std::size_t at = lines.find("\"exit\": 0"); at != std::string::npos; at = lines.find("\"exit\": 0", at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << lines;
}

// One port given twice in any of the ways Windows opens it (any case, a
// colon, the device form, blanks around it) is refused before any engine
// starts: two engines on one port would each spoil the other's dialogue.
TEST(WineGang, OnePortGivenTwiceInAnyFormIsRefused)
{
    std::string firmware = WriteFirmware("twice.hex", RandomImage(256, 5), 0);
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"COM3", "com3"}, {"COM3", "COM3:"}, {"COM3", "\\\\.\\COM3"}, {"\\\\.\\com12", "COM12"}, {"COM3", "COM3 "}};
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.first + " / " + pair.second);
        RunResult run = RunWine({Env("ROZ_WIN_BUILD") + "/gang/roz4400-gang.exe", WindowsPath(firmware),
                                 pair.first, pair.second});
        EXPECT_EQ(run.Status, 2) << run.Output;
        EXPECT_TRUE(Contains(run.Output, "roz4400-gang: port given twice")) << run.Output;
    }
}

// The gang's own lines on a console: a firmware path in Cyrillic shows as
// typed, through the console writer the console program has, never as the
// UTF-8 bytes read in the console's code page.
TEST(WineGang, FirmwarePathOnAConsoleShowsAsTyped)
{
    std::string missing = "C:\\\xD0\x9F\xD1\x80\xD0\xBE\xD1\x88\xD0\xB8\xD0\xB2\xD0\xBA\xD0\xB8\\nope.hex";
    RunResult shown = RunWineOnTerminal({Env("ROZ_WIN_BUILD") + "/gang/roz4400-gang.exe", missing, "COM7"});
    EXPECT_EQ(shown.Status, 2) << shown.Output;
    EXPECT_TRUE(Contains(shown.Output, "roz4400-gang: the firmware " + missing + " does not read")) << shown.Output;
}

// The wake-ups of a running process so far: its threads' voluntary
// context switches. Under Wine each wait and each call into the system
// (PeekNamedPipe, WaitForSingleObject, Sleep) goes to the wine server and
// back, so a process that looks on a timer of its own switches many times
// a second; one that sleeps until something happens does not.
long WakeUps(pid_t pid)
{
    std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(folder.c_str());
    if (!tasks)
        return -1;
    long total = 0;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::ifstream status(folder + "/" + task->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0)
                total += std::atol(line.c_str() + 24);
    }
    closedir(tasks);
    return total;
}

// An engine that runs but says nothing (quiet_engine.exe, which waits for
// its input to end) wakes the gang for nothing: over two seconds the gang
// switches a few times at most (its look at the firmware file every 2 s),
// where looking every 50 ms made it switch hundreds of times.
TEST(WineGang, AnEngineThatSaysNothingWakesNoOne)
{
    std::string firmware = WriteFirmware("quiet.hex", RandomImage(256, 6), 0);
    std::string mark = ScratchDir() + "/quiet-engine-runs";
    std::remove(mark.c_str());
    setenv("ROZ_ZOZEDEDA", WindowsPath(Env("ROZ_WIN_BUILD") + "/quiet_engine.exe").c_str(), 1);
    setenv("ROZ_QUIET_MARK", WindowsPath(mark).c_str(), 1);
    Child gang({Env("ROZ_WINE"), Env("ROZ_WIN_BUILD") + "/gang/roz4400-gang.exe", WindowsPath(firmware), "COM7"},
               ScratchDir() + "/quiet-gang.txt");
    unsetenv("ROZ_ZOZEDEDA");
    unsetenv("ROZ_QUIET_MARK");
    ASSERT_TRUE(WaitForPath(mark, 60000)) << "the engine did not start";
    long before = WakeUps(gang.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long after = WakeUps(gang.Pid());
    ASSERT_GE(before, 0);
    EXPECT_LT(after - before, 60) << "the gang woke for nothing";
    EXPECT_EQ(gang.Wait(0), -1) << "the gang still waits for its engine";
    gang.Stop();
}

// ---------------------------------------------------------------------------
// The device lost in the middle of writing: the simulator's unplug-after
// closes its pseudo-terminal behind COM14, as a USB adapter pulled out
// takes its port away. The run ends at once with the step's code, and its
// reason names the loss and what it means for the device.

TEST(WineLostPort, DeviceGoneMidUpdateEndsTheRunAndNamesTheLoss)
{
    std::string firmware = WriteFirmware("lost.hex", RandomImage(20000, 61), 0);
    SimulatedPort sim(14, "LPC1768", {"--fault", "unplug-after=8000"});
    ASSERT_TRUE(sim.Ready()) << sim.SimLog();
    auto start = std::chrono::steady_clock::now();
    RunResult run = RunWine(FrontEndVector(firmware, 14));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.Status, 100) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "The serial port \\\\.\\COM14 went away (error ")) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "Reason: the serial port went away (adapter unplugged or device without "
                                     "power) after erasing had begun: run the update again once the device is "
                                     "back in its boot loader;"))
        << run.Output;
    // Wine's start and end take a few seconds of their own; a run that
    // waited out its answer time-outs instead would take minutes.
    EXPECT_LT(seconds, 30.0) << run.Output;
    std::printf("lost port under Wine: the run took %.1f s in all\n", seconds);
}

// ---------------------------------------------------------------------------
// The FTDI latency timer: read from the device's registry parameters, as
// the FTDI driver keeps them, never changed.

const char FtdiBus[] = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";

// An FTDI adapter whose port is COMn and whose latency timer is `timer` ms,
// beside another FTDI adapter on COM7 with 16 ms, imported as a .reg file
// (one Wine start); timer < 0: no FTDI device at all.
void SetFtdiDevices(int port, int timer)
{
    RunWine({"reg", "delete", FtdiBus, "/f"});
    if (timer < 0)
        return;
    char text[1024];
    std::snprintf(text, sizeof text,
                  "Windows Registry Editor Version 5.00\r\n\r\n"
                  "[%s\\VID_0403+PID_6015+DN0ROZ7A\\0000\\Device Parameters]\r\n"
                  "\"PortName\"=\"COM7\"\r\n\"LatencyTimer\"=dword:00000010\r\n\r\n"
                  "[%s\\VID_0403+PID_6001+A50ROZ44A\\0000\\Device Parameters]\r\n"
                  "\"PortName\"=\"COM%d\"\r\n\"LatencyTimer\"=dword:%08x\r\n",
                  "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS",
                  "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS", port, timer);
    std::string file = ScratchDir() + "/ftdi.reg";
    FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fputs(text, out);
    std::fclose(out);
    RunResult import = RunWine({"reg", "import", WindowsPath(file)});
    ASSERT_EQ(import.Status, 0) << import.Output;
}

TEST(WineFtdiLatency, HintOnlyForAnFtdiPortWhoseTimerIsAboveTwoMilliseconds)
{
    const char hint[] = "Hint: the FTDI adapter on COM6 holds short answers for up to 16 ms (its latency "
                        "timer); set it to 1 ms for a faster update: Device Manager > Ports (COM & LPT) > COM6 > "
                        "Properties > Port Settings > Advanced > Latency Timer (msec).\n";
    struct Case {
        const char* Name;
        int Timer;  // -1: no FTDI device on COM6
        bool Hint;
    };
    const Case cases[] = {{"FTDI at 16 ms", 16, true}, {"FTDI at 2 ms", 2, false}, {"not FTDI", -1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SetFtdiDevices(6, c.Timer);
        SimulatedPort sim(6, "LPC1768", {});
        ASSERT_TRUE(sim.Ready()) << sim.SimLog();
        RunResult run = RunWine({Env("ROZ_WIN_BUILD") + "/console/zozededa.exe", "-detectonly", "-debug3",
                                 "\\\\.\\COM6", "115200", "14746"});
        EXPECT_EQ(run.Status, 0) << run.Output;
        EXPECT_EQ(Contains(run.Output, hint), c.Hint) << run.Output;
        // Exactly one line about it.
        EXPECT_TRUE(Contains(run.Output, "Low latency: ") != c.Hint) << run.Output;
    }
    SetFtdiDevices(6, -1);
}

INSTANTIATE_TEST_SUITE_P(Faults, WineFaults, ::testing::ValuesIn(Faults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.Name);
                         });

// Removes the scratch folder when the run ends.

}  // namespace

// ---------------------------------------------------------------------------
// "auto" as the port: the boot loader looked for among the COM ports.

// A silent port on COM2, another program holding COM4 and a listed COM5
// whose device is gone, beside the simulated boot loader on COM3:
// zozededa.exe finds it on COM3, names it, and updates it; the port that
// cannot be opened is tried once.
TEST(WineAutoPort, FindsTheBootLoaderAmongComPorts)
{
    ListedComPorts listed;
    std::vector<uint8_t> image = RandomImage(12000, 2310);
    std::string firmware = WriteFirmware("auto.hex", image, 0);
    std::vector<std::unique_ptr<Child>> holders;
    unlink(DosDevice("com2").c_str());
    unlink(DosDevice("com4").c_str());
    holders.emplace_back(new Child({Env("ROZ_PTYHOLD"), DosDevice("com2")}));
    holders.emplace_back(new Child({Env("ROZ_PTYHOLD"), DosDevice("com4"), "--hold"}));
    ASSERT_TRUE(WaitForPath(DosDevice("com2"), 5000));
    ASSERT_TRUE(WaitForPath(DosDevice("com4"), 5000));
    SimulatedPort sim(3, "LPC1768", {});
    ASSERT_TRUE(sim.Ready()) << sim.SimLog();
    // A port the system lists whose device is gone: its open fails.
    std::string gone = DosDevice("com5");
    unlink(gone.c_str());
    ASSERT_EQ(symlink((ScratchDir() + "/unplugged").c_str(), gone.c_str()), 0);
    listed.Register({2, 3, 4, 5});

    RunResult run = RunWine({Env("ROZ_WIN_BUILD") + "/console/zozededa.exe", "-wipe", WindowsPath(firmware),
                             "auto", "115200", "12000"});
    std::vector<uint8_t> flash = sim.FinalFlash();
    // Rounds without an answer (the simulator has ended): a port that cannot
    // be opened is left out after its first try ("Not tried"), while the
    // silent ones are asked in every round.
    RunResult rounds = RunWine({Env("ROZ_WIN_BUILD") + "/console/zozededa.exe", "-detectonly", "-try6", "auto",
                                "115200", "12000"});
    holders.clear();
    unlink(DosDevice("com2").c_str());
    unlink(DosDevice("com4").c_str());
    unlink(gone.c_str());
    EXPECT_EQ(run.Status, 0) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "Looking for the boot loader on ")) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "COM2, COM3, COM4, COM5")) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "Found the boot loader on COM3\n")) << run.Output;
    EXPECT_EQ(FlashDifferences(flash, image), 0u) << run.Output;

    EXPECT_EQ(rounds.Status, 100) << rounds.Output;
    EXPECT_TRUE(Contains(rounds.Output, "No boot loader answered on the ports tried: ")) << rounds.Output;
    std::size_t at = rounds.Output.find("\nNot tried: ");
    ASSERT_NE(at, std::string::npos) << rounds.Output;
    EXPECT_TRUE(Contains(rounds.Output.substr(at), "COM5 (could not be opened)")) << rounds.Output;
}
