// The terminal after the update (-term): once the go command has started the
// new code, the port stays open at the same baud rate and the program shows
// what the device sends and sends what is typed, until ESC or Ctrl-C is
// typed or the port goes away. The loop is engine/terminal.cpp; the keyboard
// and screen belong to the front end that offers -term (the console program:
// console/terminal_keys_posix.cpp, console/terminal_keys_win32.cpp).
#pragma once

#include <cstddef>

struct IspContext;

// The front end's keyboard and screen, as the terminal uses them.
struct TerminalIo {
    // Puts the keyboard into raw mode when standard input is a terminal or
    // console (every key as typed, no echo, no line editing, Ctrl-C a key).
    void (*Begin)();
    // Bytes typed since the last call, without waiting: their count, 0 when
    // nothing is waiting, -1 once the input has ended (a pipe that closed).
    int (*ReadKeys)(unsigned char* buffer, int maximum);
    // Shows the device's bytes unchanged, at once.
    void (*Show)(const char* bytes, std::size_t length);
    // Restores the keyboard as Begin found it. Safe without Begin.
    void (*End)();
};

// Installed by the front end before the run; without it the terminal shows
// the device's bytes and reads no keys.
void SetTerminalIo(const TerminalIo* io);

// The failure code of a terminal whose port went away (adapter unplugged,
// device without power, a network server that closed the connection).
enum { TerminalPortLostCode = 0x1010 };

// Why -term cannot be used with the options given (the new code would not be
// started), as a line for the log; null when it can.
const char* TerminalRefusal(const IspContext* ctx);

// Keeps what the device sent after the go command's answer (its first
// `lines` lines) in the same read, for the terminal to show first. `answer`
// holds `length` raw bytes as ReceiveAnswer delivered them.
void KeepNewCodeOutput(const IspContext* ctx, const char* answer, std::size_t length, int lines);

// Runs the terminal on the open port; returns when ESC or Ctrl-C is typed.
// A port that goes away ends it with FailRun(TerminalPortLostCode).
void RunTerminal(IspContext* ctx);
