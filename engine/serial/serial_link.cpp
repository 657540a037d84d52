// Placeholder until the serial link lands.
#include "engine/serial/serial.h"
#include "engine/isp_context.h"
void SerialOpen(IspContext*) {}
void SerialClose(IspContext* ctx) { ctx->SerialHandle = nullptr; }
void SerialSetXonXoff(IspContext*, int) {}
void SetDeadline(IspContext*, uint32_t) {}
bool DeadlinePassed(IspContext*) { return true; }
void DeadlineTick(IspContext*) {}
void SetControlLines(IspContext*, int, int) {}
void PurgeSerial(IspContext*) {}
void DriveTarget(IspContext*, int) {}
void SerialSend(IspContext*, const void*, std::size_t) {}
void SerialSendString(IspContext*, const char*) {}
void SerialRead(IspContext*, void*, std::size_t, std::size_t* r) { *r = 0; }
void ReceiveAnswer(IspContext*, char* b, std::size_t, std::size_t* l, int, uint32_t) { b[0] = 0; *l = 0; }
int ReceiveExact(IspContext*, void*, std::size_t, uint32_t) { return 1; }
void DumpBytes(int, const void*, std::size_t, const char*) {}
