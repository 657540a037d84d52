// The simulated boot loader's inside, shared by its source files:
//
//   lpc_sim.cpp     the Simulator class itself: start, stop, reset, accessors,
//                   files written at the end, the line-rate bound
//   sim_line.cpp    the line: pseudo-terminal, pacing, FIFO-sized bursts,
//                   half-duplex echo, the serving loop
//   sim_rom.cpp     the boot ROM's command interpreter: synchronisation,
//                   commands, status answers, echo, uuencoded and raw data
//   sim_memory.cpp  the device's memory: part table, flash sectors and banks,
//                   RAM, code read protection, flash timing
//   sim_faults.cpp  the fault injection
//   sim_parts.inc   the part table's rows
//
// Not part of the public interface (sim/lpc_sim.h).
#pragma once

#include "sim/lpc_sim.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lpcsim {

enum class Family { None = 0, Lpc43xx = 1, Lpc2xxx = 2, Lpc18xx = 3, Lpc17xx = 4, Lpc13xx = 5, Lpc11xx = 6, Lpc8xx = 7 };

struct PartRow {
    uint32_t id;
    uint32_t secondByte;
    bool twoWords;
    const char* name;
    uint32_t flashKiB;
    uint32_t ramKiB;
    uint32_t sectorCount;
    uint32_t copyBlock;
    char layout;
    Family family;
};

double Now();  // steady clock, seconds

struct Simulator::Impl {
    enum class Mode { Autobaud, AwaitSyncLine, AwaitCrystal, Command, WriteData, WriteChecksum, RawWrite, ReadAck, Started, Closed };

    struct TxByte {
        uint8_t byte;
        bool echo;
        double when;
        bool lineEcho;           // the single wire's own return of a host byte
    };
    struct RxByte {
        uint8_t byte;
        double when;
    };

    Options opt;
    const PartRow* row = nullptr;
    // The row of a part ID that no row of the table holds (Options.part
    // "0xID" or "0xID/0xWORD2"): row points here then.
    PartRow unlisted{};
    PartInfo part;
    uint32_t bankStride = 0;     // address distance between flash banks
    uint32_t bankBytes = 0;      // bytes of one bank in Flash()
    std::vector<uint32_t> sectorOffsets;

    int master = -1, slave = -1;
    int wake[2] = {-1, -1};
    std::string devicePath;
    std::thread thread;
    std::atomic<bool> stopRequested{false};
    bool running = false, stopped = false;

    mutable std::mutex mu;  // guards everything below that accessors read
    std::condition_variable resetCv;
    uint64_t resetsRequested = 0, resetsDone = 0;
    std::vector<uint8_t> flash, ram;
    std::vector<std::string> transcript;
    Stats stats;
    uint64_t echoBytes = 0;
    std::atomic<uint64_t> collisions{0};  // host bytes that met the boot loader's on a single wire
    std::atomic<uint64_t> echoTails{0};
    std::atomic<uint64_t> wakeups{0};     // Stats.wakeups

    // Boot loader state.
    Mode mode = Mode::Autobaud;
    std::string line;
    bool holdEcho = false;       // the current line's echo waits for its end (echo fault pending)
    bool lineEchoed = false;
    bool echo = true;
    bool unlocked = false;
    int crp = 0;
    std::vector<bool> prepared;  // per bank and sector
    int bootBank = 0;
    // Write to RAM in progress.
    uint32_t wrPos = 0, wrRemaining = 0, wrBlockStart = 0, wrBlockSum = 0;
    int wrBlockLines = 0;
    // Read memory in progress.
    uint32_t rdNext = 0, rdEnd = 0, rdBlockStart = 0;
    std::vector<uint8_t> rdData;  // the bytes being read, as the boot ROM sees them
    long readBlockIndex = 0;
    bool badReadChecksumUsed = false;
    // Fault bookkeeping.
    bool badEchoUsed = false, statusUsed = false, xoffAfterUsed = false;
    bool mute = false;           // nothing more is sent (after the "xoff" fault's XOFF)
    long dataLineIndex = 0;
    long checksumIndex = 0;
    uint64_t received = 0;
    bool closing = false;
    uint64_t crossed = 0;        // bytes that crossed the line, both ways (unplug-after)
    bool unplugged = false;
    uint32_t rng = 1;

    // Line timing.
    double byteTime = 0;
    double lastRxAvail = 0, lastTxEnd = 0, busyUntil = 0, procTime = 0;
    std::deque<RxByte> rx;
    std::deque<TxByte> tx;
    // The adapter (Options.adapter): its clock starts with the simulator;
    // `released` bytes at the front of tx have left it for the host.
    double adapterEpoch = 0;
    size_t released = 0;
    long lastFrame = -1;         // Usb1ms: the last frame that carried a packet
    double xonAt = 0;            // xoff-pause fault: when the XON goes out (0: none due)

    explicit Impl(const Options& o);
    ~Impl();
    void WriteFiles();

    // ---- the line (sim_line.cpp) ----
    void OpenPty();
    void CloseLine();
    void Unplug();               // the device goes away: line closed, nothing more sent
    void ClosePty();
    void Wake();
    void Queue(const std::string& s, bool isEcho = false, bool force = false);
    void ReadInput();
    uint8_t SingleWire(uint8_t b, double when);
    bool OnWireTogether(double a, double b) const;
    uint8_t CollideWithHost(uint8_t b, double when);
    bool FlushOutput(double now, bool all, size_t most = SIZE_MAX);
    double FifoHoldSeconds() const;
    bool Holds(double now) const;
    bool WholeLines() const;
    double NextLineEnd(double now, size_t* dueLines) const;
    double ReceivedLineEnd() const;
    void ReleaseFromAdapter(double now);
    double NextAdapterEvent() const;
    void NoteHostByte(double when);
    void ActOnDue(double now);
    double AdapterTick(double t) const;
    double NextActTime(double sendAt) const;
    void Serve();

    // ---- the device's memory (sim_memory.cpp) ----
    void InitMemory();  // part row, flash, RAM, prepare flags from opt.part
    void BuildPart(uint32_t second);
    uint32_t CrpWord() const;
    void ReadCrp();
    void KeepWornCell();  // with mu held: the worn-cell fault's bit back to 0
    long FlashIndex(uint32_t addr, uint32_t len) const;
    long RamIndex(uint32_t addr, uint32_t len) const;
    uint8_t* Memory(uint32_t addr, uint32_t len);
    // The bytes of [addr, addr+len) as read and compare see them while the
    // boot loader runs: the boot ROM inside the window, else the memory;
    // false when the range is not mapped.
    bool ReadView(uint32_t addr, uint32_t len, std::vector<uint8_t>* out);
    int SectorOf(uint32_t offset) const;
    bool DualBank() const;
    void EraseSectors(uint32_t bank, uint32_t first, uint32_t last);
    // Offset in the bank and value of sector s's first word that is not
    // erased; false when the sector is blank.
    bool FirstNonBlankWord(uint32_t bank, uint32_t s, uint32_t* offset, uint32_t* word) const;
    void ProgramFlash(long flashIndex, long ramIndex, uint32_t count);
    void FlashTime(double seconds);

    // ---- the boot ROM's command interpreter (sim_rom.cpp) ----
    void Echo(const std::string& s);
    void Send(const std::string& s);
    void SendStatus(int status);
    void OnByte(uint8_t b);
    bool IsCommandMode() const;
    void OnLine(const std::string& text);
    void Record(const std::string& text);
    void AnswerQuestionMark();
    void OnDataLine(const std::string& text);
    void OnChecksumLine(const std::string& text);
    void OnRawByte(uint8_t b);
    void SendReadBlock();
    void OnReadAck(const std::string& text);
    static bool ParseDecimal(const std::string& s, uint32_t* out);
    void RunCommand(const std::string& text);
    int Execute(const std::vector<std::string>& w, const std::vector<uint32_t>& a, bool numeric);
    int SectorCommand(char cmd, const std::vector<uint32_t>& a);
    int WriteCommand(const std::vector<uint32_t>& a);
    int ReadCommand(const std::vector<uint32_t>& a);
    int CopyCommand(const std::vector<uint32_t>& a);
    int CompareCommand(const std::vector<uint32_t>& a);
    int CrcCommand(const std::vector<uint32_t>& a);
    int GoCommand(const std::vector<std::string>& w, const std::vector<uint32_t>& a);
    void DoReset();  // called with mu held

    // ---- fault injection (sim_faults.cpp) ----
    uint32_t Random();
    std::string NoiseAfterSync();
    bool EchoFaultPending() const;
    static std::string Garble(std::string raw, size_t pos);
    void EchoHeldLine(const std::string& raw, const std::string& text);
    // Answers the command with the injected status fault when it is due.
    bool AnswerStatusFault(const std::string& text);
    void FinishAnswer(const std::string& text);
    bool LineFaultTakesByte(uint8_t* b);
    uint8_t LineFaultOnSentByte(uint8_t c) const;
    void XoffPauseAtDataLine();
    // unplug-after: bytes that may still cross before the device goes away
    // (SIZE_MAX when it never does); CountCrossed unplugs when none are left.
    size_t BytesBeforeUnplug() const;
    void CountCrossed(size_t n);
};

}  // namespace lpcsim
