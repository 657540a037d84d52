// Telnet with the COM-PORT-OPTION: session opening, commands, escaping and
// the receiver. See rfc2217.h.
#include "engine/serial/rfc2217.h"

namespace {

enum ReceiveState { Data, Command, Option, Subnegotiation, SubnegotiationIac };

std::size_t Put3(unsigned char* out, unsigned char verb, unsigned char option)
{
    out[0] = TelnetIac;
    out[1] = verb;
    out[2] = option;
    return 3;
}

void QueueReply(TelnetReceiver* r, unsigned char verb, unsigned char option)
{
    if (r->ReplyLength + 3 <= TelnetReplyMaximum)
        r->ReplyLength += Put3(r->Reply + r->ReplyLength, verb, option);
}

// Answers one WILL/WONT/DO/DONT. We offer BINARY, SUPPRESS-GO-AHEAD and
// COM-PORT-OPTION and accept the server's BINARY and SUPPRESS-GO-AHEAD;
// everything else is refused. A request that confirms what we already
// agreed gets no answer, so that the two sides never loop (RFC 854). A
// server that refuses BINARY speaks the network virtual terminal in that
// direction: CR is sent as CR NUL, and a received CR NUL is a CR.
void Negotiate(TelnetReceiver* r, unsigned char verb, unsigned char option)
{
    switch (verb) {
    case TelnetDo:
        if (option == TelnetComPort) {
            r->ComPortAccepted = true;  // the answer to our WILL
        } else if (option == TelnetBinary || option == TelnetSuppressGoAhead) {
            bool& agreed = option == TelnetBinary ? r->WillBinary : r->WillSuppressGoAhead;
            if (!agreed)
                QueueReply(r, TelnetWill, option);
            agreed = true;
            if (option == TelnetBinary)
                r->SendTextOnly = false;
        } else {
            QueueReply(r, TelnetWont, option);
        }
        break;
    case TelnetDont:
        if (option == TelnetComPort)
            r->ComPortRefused = true;
        // We do not do what we were told not to; only a change is answered.
        if (option == TelnetBinary)
            r->SendTextOnly = true;
        if (option == TelnetBinary && r->WillBinary) {
            r->WillBinary = false;
            QueueReply(r, TelnetWont, option);
        } else if (option == TelnetSuppressGoAhead && r->WillSuppressGoAhead) {
            r->WillSuppressGoAhead = false;
            QueueReply(r, TelnetWont, option);
        }
        break;
    case TelnetWill:
        if (option == TelnetBinary || option == TelnetSuppressGoAhead) {
            bool& agreed = option == TelnetBinary ? r->DoBinary : r->DoSuppressGoAhead;
            if (!agreed)
                QueueReply(r, TelnetDo, option);
            agreed = true;
            if (option == TelnetBinary)
                r->ServerTextOnly = false;
        } else {
            QueueReply(r, TelnetDont, option);
        }
        break;
    case TelnetWont:
        if (option == TelnetBinary)
            r->ServerTextOnly = true;
        if (option == TelnetBinary && r->DoBinary) {
            r->DoBinary = false;
            QueueReply(r, TelnetDont, option);
        } else if (option == TelnetSuppressGoAhead && r->DoSuppressGoAhead) {
            r->DoSuppressGoAhead = false;
            QueueReply(r, TelnetDont, option);
        }
        break;
    default:
        break;
    }
}

// A complete subnegotiation (IAC SE seen); only COM-PORT-OPTION answers
// matter here, the server's notifications (line and modem state) are
// dropped.
void Subnegotiated(TelnetReceiver* r)
{
    if (r->SubOverflow || r->SubLength < 2 || r->Sub[0] != TelnetComPort)
        return;
    unsigned command = r->Sub[1];
    if (command == ServerAnswerOffset + ComSetBaudRate && r->SubLength >= 6) {
        r->BaudAnswered = true;
        r->BaudAnswer = (uint32_t(r->Sub[2]) << 24) | (uint32_t(r->Sub[3]) << 16) |
                        (uint32_t(r->Sub[4]) << 8) | uint32_t(r->Sub[5]);
    } else if (command == ServerAnswerOffset + ComSetControl) {
        ++r->ControlAnswers;
    } else if (command == ServerAnswerOffset + ComPurgeData) {
        ++r->PurgeAnswers;
    }
}

}  // namespace

std::size_t TelnetOpening(TelnetReceiver* r, unsigned char* out)
{
    // The offers count as agreed from here on, so that the server's
    // confirmations are not answered once more; a refusal undoes them.
    r->WillBinary = r->DoBinary = true;
    r->WillSuppressGoAhead = r->DoSuppressGoAhead = true;
    std::size_t n = 0;
    n += Put3(out + n, TelnetWill, TelnetBinary);
    n += Put3(out + n, TelnetDo, TelnetBinary);
    n += Put3(out + n, TelnetWill, TelnetSuppressGoAhead);
    n += Put3(out + n, TelnetDo, TelnetSuppressGoAhead);
    n += Put3(out + n, TelnetWill, TelnetComPort);
    return n;
}

std::size_t Rfc2217Command(unsigned char command, const unsigned char* value, std::size_t length,
                           unsigned char* out)
{
    std::size_t n = 0;
    out[n++] = TelnetIac;
    out[n++] = TelnetSb;
    out[n++] = TelnetComPort;
    out[n++] = command;
    n += TelnetEscape(value, length, out + n);
    out[n++] = TelnetIac;
    out[n++] = TelnetSe;
    return n;
}

std::size_t Rfc2217Command32(unsigned char command, uint32_t value, unsigned char* out)
{
    unsigned char bytes[4] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                              static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    return Rfc2217Command(command, bytes, 4, out);
}

std::size_t TelnetEscape(const unsigned char* data, std::size_t length, unsigned char* out, bool textOnly)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < length; ++i) {
        out[n++] = data[i];
        if (data[i] == TelnetIac)
            out[n++] = TelnetIac;
        else if (textOnly && data[i] == '\r')
            out[n++] = 0;
    }
    return n;
}

std::size_t TelnetReceive(TelnetReceiver* r, const unsigned char* in, std::size_t length, unsigned char* data)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char byte = in[i];
        switch (r->State) {
        case Data:
            if (byte == TelnetIac) {
                r->State = Command;
                break;
            }
            if (!(byte == 0 && r->AfterCarriageReturn && r->ServerTextOnly))
                data[count++] = byte;
            r->AfterCarriageReturn = byte == '\r';
            break;
        case Command:
            if (byte == TelnetIac) {
                data[count++] = byte;  // an escaped 0xFF is data
                r->AfterCarriageReturn = false;
                r->State = Data;
            } else if (byte >= TelnetWill && byte <= TelnetDont) {
                r->Verb = byte;
                r->State = Option;
            } else if (byte == TelnetSb) {
                r->SubLength = 0;
                r->SubOverflow = false;
                r->State = Subnegotiation;
            } else {
                r->State = Data;  // NOP, GA, and the other two-byte commands
            }
            break;
        case Option:
            Negotiate(r, r->Verb, byte);
            r->State = Data;
            break;
        case Subnegotiation:
            if (byte == TelnetIac) {
                r->State = SubnegotiationIac;
            } else if (r->SubLength < sizeof r->Sub) {
                r->Sub[r->SubLength++] = byte;
            } else {
                r->SubOverflow = true;
            }
            break;
        case SubnegotiationIac:
            if (byte == TelnetSe) {
                Subnegotiated(r);
                r->State = Data;
            } else {
                // IAC IAC inside: an escaped 0xFF of the value.
                if (r->SubLength < sizeof r->Sub)
                    r->Sub[r->SubLength++] = byte;
                else
                    r->SubOverflow = true;
                r->State = Subnegotiation;
            }
            break;
        }
    }
    return count;
}
