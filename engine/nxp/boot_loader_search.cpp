// The search for the boot loader over every local serial port ("auto" as the
// port). Each port is opened, sent one "?", listened to briefly and closed,
// in rounds, until one answers "Synchronized". That port is left open with
// its boot loader waiting for the confirmation, so the dialogue goes on
// there as if the port had been given by name, without a second "?".
//
// A port without the boot loader receives nothing but "?" and is left as it
// was found: a port another program uses (a live UUCP lock file, its
// exclusive mark, its flock) is skipped and named with the reason; a probe
// moves neither DTR nor RTS (-control is refused with "auto", see
// command_line.cpp) and puts the port's settings and modem lines back when
// it closes the port.
#include "engine/nxp/boot_loader_search.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/nxp/isp_dialogue.h"
#include "engine/nxp/sync_hints.h"
#include "engine/serial/port_description.h"
#include "engine/serial/port_discovery.h"
#include "engine/serial/serial.h"

namespace {

// The port found last, kept for the run's later messages (SerialPortName
// refers to it) and for a front end that remembers it.
char FoundName[512];
char FoundLabel[512];

struct Candidate {
    std::string Label;   // as discovery lists it
    std::string Name;    // as opened and shown in the log
    bool Usable = true;  // false once it could not be opened or stopped taking data
    std::string Skipped; // why it was not tried, when it was not
    SyncHearing Hearing;
};

enum ProbeResult { ProbeAnswered, ProbeSilent, ProbeUnusable };

// Opens one port, sends "?" and listens. ProbeAnswered leaves the port open.
ProbeResult ProbePort(IspContext* ctx, Candidate* port)
{
    std::string inUse = PortInUseReason(port->Name);
    if (!inUse.empty()) {
        DiagPrintf(1, "%s is in use by another program (%s): not tried.\n", port->Name.c_str(), inUse.c_str());
        port->Skipped = "in use: " + inUse;
        return ProbeUnusable;
    }
    ctx->SerialPortName = port->Name.c_str();
    try {
        SerialOpen(ctx);  // prints why it cannot, with the hint (busy, no permission)
    } catch (const IspFailure&) {
        port->Skipped = "could not be opened";
        return ProbeUnusable;
    }
    char answer[IspAnswerSize];
    std::size_t length = 0;
    try {
        PurgeSerial(ctx);  // nothing another port or an earlier round left
        if (SerialRestartOutput(ctx))
            port->Hearing.OutputHeld = true;
        SerialSendString(ctx, "?");
        std::memset(answer, 0, sizeof answer);
        ReceiveAnswer(ctx, answer, IspAnswerSize - 1, &length, 1, SearchAnswerMilliseconds);
    } catch (const IspFailure& failure) {
        SerialClose(ctx);
        if (failure.Code == SyncAbortedCode)
            throw;  // Escape or Ctrl-C while a send waited
        DiagPrintf(1, "\n%s stopped taking data: not tried again.\n", port->Name.c_str());
        return ProbeUnusable;
    }
    if (SerialPortLost(ctx)) {
        SerialClose(ctx);
        return ProbeUnusable;
    }
    NoteSyncAnswer(&port->Hearing, answer, length);
    std::size_t skip = 0;
    while (skip < length && (answer[skip] == '?' || answer[skip] == '\0'))
        ++skip;
    char label[48];
    std::snprintf(label, sizeof label, "StrippedAnswer(Length=%d): ", static_cast<int>(length - skip));
    DumpBytes(3, answer + skip, length - skip, label);
    StripAnswer(answer + skip, answer + skip);
    if (std::strcmp(answer + skip, "Synchronized\n") == 0)
        return ProbeAnswered;
    SerialClose(ctx);
    return ProbeSilent;
}

// What one port gave back, in a few words.
std::string HeardWords(const SyncHearing& hearing)
{
    switch (ClassifySyncHearing(hearing)) {
    case HeardNothing: return "silent";
    case HeardOwnEcho: return "its own \"?\" came back";
    case HeardNoText: return "bytes that are not text";
    case HeardGarbledSync: return "\"Synchronized\" among other bytes";
    case HeardOtherText: return std::string("text \"") + hearing.Text + "\"";
    case HeardXoff: return "an XOFF held its output";
    }
    return "";
}

std::string NameList(const std::vector<Candidate>& ports)
{
    std::string names;
    for (const Candidate& port : ports)
        names += (names.empty() ? "" : ", ") + port.Name;
    return names;
}

}  // namespace

bool IsPortSearchName(const char* name)
{
    if (!name)
        return false;
    static const char word[] = "auto";
    for (std::size_t i = 0; i < sizeof word; ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != word[i])
            return false;
    return true;
}

const char* FoundPortLabel() { return FoundLabel; }

void SearchBootLoader(IspContext* ctx)
{
    FoundName[0] = '\0';
    FoundLabel[0] = '\0';
    std::vector<Candidate> ports;
    for (const std::string& label : UsbPortsFirst(ProbeSerialPorts())) {
        Candidate port;
        port.Label = label;
        port.Name = PortTypedName(label);
        if (!IsNetworkPortName(port.Name.c_str()))
            ports.push_back(port);
    }
    if (ports.empty()) {
        DiagPrintf(1, "No serial port is present to look for the boot loader on. Plug in the update "
                      "cable, or give the port by name.\n");
        FailRun(2);
    }

    ReportStage(StageSynchronising);
    // Every probe leaves its port as found, until one finds the boot loader.
    struct ProbeMode {
        IspContext* ctx;
        ~ProbeMode() { ctx->ProbeOnly = false; }
    } probeMode{ctx};
    ctx->ProbeOnly = true;
    // The header on a line of its own: a port that cannot be opened is named
    // on the lines after it, during the first round. A dot ends each round.
    DiagPrintf(2, "Looking for the boot loader on %s (ESC to abort)\n", NameList(ports).c_str());
    int probes = 0;  // each "?" is half a synchronisation attempt
    bool userAbort = false;
    bool limitReached = false;
    bool anyUsable = true;
    Candidate* found = nullptr;
    while (!found && anyUsable && !limitReached) {
        anyUsable = false;
        int roundStart = probes;
        for (Candidate& port : ports) {
            if (!port.Usable)
                continue;
            int attempt = probes / 2;
            if (attempt >= ctx->RetryCount) {
                limitReached = true;
                break;
            }
            userAbort = AbortPending.load();
            if (ContinueSync(attempt) == 0) {
                limitReached = true;
                break;
            }
            ++probes;
            ProbeResult result = ProbePort(ctx, &port);
            if (result == ProbeAnswered) {
                found = &port;
                break;
            }
            if (result == ProbeUnusable)
                port.Usable = false;
            else
                anyUsable = true;
        }
        if (probes > roundStart)
            DiagPrintf(2, ".");
    }

    if (found) {
        ctx->ProbeOnly = false;  // the port found stays open and is used as it is
        std::snprintf(FoundName, sizeof FoundName, "%s", found->Name.c_str());
        std::snprintf(FoundLabel, sizeof FoundLabel, "%s", found->Label.c_str());
        ctx->SerialPortName = FoundName;
        ctx->SyncAnswered = true;  // "Synchronized" came; the dialogue confirms it
        DiagPrintf(2, "\n");
        DiagPrintf(2, "Found the boot loader on %s\n", FoundName);
        return;
    }

    ctx->SerialPortName = "auto";
    if (userAbort)
        FailRun(SyncAbortedCode);  // as a synchronisation stopped by the user: no message
    std::vector<Candidate> tried;
    std::string skipped;
    for (const Candidate& port : ports) {
        if (port.Hearing.Attempts > 0)
            tried.push_back(port);
        else if (!port.Skipped.empty())
            skipped += (skipped.empty() ? "" : ", ") + port.Name + " (" + port.Skipped + ")";
    }
    if (tried.empty()) {
        DiagPrintf(1, "\nNone of the serial ports could be opened (see above)%s%s.\n",
                   skipped.empty() ? "" : ": ", skipped.c_str());
        FailRun(2);
    }
    // ContinueSync's own limit ends it as it ends a synchronisation on one
    // port (0x100A); the -try count, or ports that all went away, as "no
    // answer" (0x1001).
    bool byRetryCount = !limitReached || probes / 2 >= ctx->RetryCount;
    DiagPrintf(1, "%s\n", byRetryCount ? " no answer on '?'" : "");
    std::string heard;
    for (const Candidate& port : tried)
        heard += (heard.empty() ? "" : ", ") + port.Name + " (" + HeardWords(port.Hearing) + ")";
    DiagPrintf(1, "No boot loader answered on the ports tried: %s.\n", heard.c_str());
    if (!skipped.empty())
        DiagPrintf(1, "Not tried: %s.\n", skipped.c_str());
    DiagPrintf(1, "Check the update cable and the device's power, and hold the device's small knob "
                  "down while powering it on.\n");
    FailRun(byRetryCount ? 0x1001 : SyncAbortedCode);
}
