// "auto" as the port: the boot loader is looked for on every local serial
// port that discovery lists (ROZ4400_EXTRA_PORTS included, network ports
// never), and the run goes on on the port where it answered.
#pragma once

#include <cstdint>

struct IspContext;

// How long one port is listened to after its "?": half of the 100 ms that
// one synchronisation attempt waits. "Synchronized" CR LF takes 1.2 ms at
// 115200 baud and 15 ms at 9600; the rest is room for a USB adapter.
const uint32_t SearchAnswerMilliseconds = 50;

// True for the port name that asks for the search: "auto", in any letter case.
bool IsPortSearchName(const char* name);

// Looks for the boot loader, in rounds: each round sends only "?" to each
// port in turn (USB adapters first) and listens SearchAnswerMilliseconds.
// Each "?" counts as half a synchronisation attempt against RetryCount and
// ContinueSync, so the search ends within the limit of a normal
// synchronisation on one port, and Escape or Ctrl-C stop it the same way.
//
// Found: the port stays open in ctx, SerialPortName names it, NoSync is set
// (the boot loader has answered "Synchronized" and now waits for the
// confirmation, which the dialogue sends next), and the log names the port.
// Not found: the port is closed and the run ends with FailRun: 0x1001 after
// RetryCount attempts, 0x100A when ContinueSync stopped it; the log names
// every port tried with what was heard there. No port to try (none present,
// none could be opened): FailRun 2.
void SearchBootLoader(IspContext* ctx);

// The label (as discovery lists it: "COM7", "ttyUSB0") of the port where the
// last search in this process found the boot loader; "" when none did.
const char* FoundPortLabel();
