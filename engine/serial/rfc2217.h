// Telnet (RFC 854/855) with the COM-PORT-OPTION (RFC 2217), as the network
// port backend speaks it to a serial server: the bytes it sends to open the
// session and to change the line, the escaping of data (IAC doubled), and a
// receiver that separates the device's data from the server's commands and
// answers them. Pure byte work, no sockets: port_network.cpp moves the
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    TelnetSe = 240,
    TelnetSb = 250,
    TelnetWill = 251,
    TelnetWont = 252,
    TelnetDo = 253,
    TelnetDont = 254,
    TelnetIac = 255,
};

enum { TelnetBinary = 0, TelnetSuppressGoAhead = 3, TelnetComPort = 44 };

// COM-PORT-OPTION commands from client to server; the server answers each
// with the same command plus ServerAnswerOffset and the value in effect.
enum {
    ComSetBaudRate = 1,
    ComSetDataSize = 2,
    ComSetParity = 3,
    ComSetStopSize = 4,
    ComSetControl = 5,
    ComPurgeData = 12,
    ServerAnswerOffset = 100,
};

// Values of ComSetControl and ComSetParity / ComSetStopSize / ComPurgeData.
enum {
    ControlNoFlowControl = 1,
    ControlDtrOn = 8,
    ControlDtrOff = 9,
    ControlRtsOn = 11,
    ControlRtsOff = 12,
    ControlNoInboundFlowControl = 14,
    ParityNone = 1,
    StopBitsOne = 1,
    PurgeBoth = 3,
};

// The longest command Rfc2217Command builds (a 4-byte value, every byte
// escaped) and the longest answer Rfc2217Receive may queue per call.
const std::size_t Rfc2217CommandMaximum = 16;
const std::size_t TelnetReplyMaximum = 96;

// What the receiver has learned from the server, and the negotiation
// answers it wants sent (Reply, ReplyLength; the caller sends and empties
// them).
struct TelnetReceiver {
    int State = 0;
    unsigned char Verb = 0;         // WILL/WONT/DO/DONT being read
    unsigned char Sub[16] = {};     // subnegotiation being read
    std::size_t SubLength = 0;
    bool SubOverflow = false;

    bool ComPortAccepted = false;   // the server said DO COM-PORT-OPTION
    bool ComPortRefused = false;    // ... or DONT
    bool WillBinary = false;        // what we agreed to, so that a repeated
    bool DoBinary = false;          // request is not answered again
    bool WillSuppressGoAhead = false;
    bool DoSuppressGoAhead = false;
    // BINARY refused (RFC 854's network virtual terminal then holds): the
    // server's CR NUL is a CR, and our CR goes as CR NUL.
    bool ServerTextOnly = false;    // the server said WONT BINARY
    bool SendTextOnly = false;      // the server said DONT BINARY
    bool AfterCarriageReturn = false;

    bool BaudAnswered = false;      // a SET-BAUDRATE answer came
    uint32_t BaudAnswer = 0;        // the rate it named
    unsigned ControlAnswers = 0;    // SET-CONTROL answers received
    unsigned PurgeAnswers = 0;

    unsigned char Reply[TelnetReplyMaximum] = {};
    std::size_t ReplyLength = 0;
};

// The opening of a session: WILL and DO BINARY, WILL and DO SUPPRESS-GO-
// AHEAD, WILL COM-PORT-OPTION, noted in the receiver as offered. Returns the
// length written to out (15 bytes).
std::size_t TelnetOpening(TelnetReceiver* receiver, unsigned char* out);

// IAC SB COM-PORT-OPTION command value IAC SE, the value's 0xFF bytes
// doubled. `value` holds `length` (1 or 4) bytes. Returns the length.
std::size_t Rfc2217Command(unsigned char command, const unsigned char* value, std::size_t length,
                           unsigned char* out);
// The same with a 4-byte value in network order (SET-BAUDRATE).
std::size_t Rfc2217Command32(unsigned char command, uint32_t value, unsigned char* out);

// Data for the line with every 0xFF doubled, and with `textOnly` (the
// server refused BINARY) every CR followed by NUL: out must hold 2 * length
// bytes. Returns the length written.
std::size_t TelnetEscape(const unsigned char* data, std::size_t length, unsigned char* out,
                         bool textOnly = false);

// Takes `length` bytes from the server: the device's data (an escaped 0xFF
// as one byte) goes to `data`, which must hold `length` bytes; commands
// update the receiver and queue their answers in Reply. Returns the count
// of data bytes. A session may be fed in pieces of any size.
std::size_t TelnetReceive(TelnetReceiver* receiver, const unsigned char* in, std::size_t length,
                          unsigned char* data);
