// Telnet with the COM-PORT-OPTION as bytes: escaping both ways, the
// receiver fed in pieces of any size, the negotiation answers, and the
// server's answers to the line commands.
#include <gtest/gtest.h>

#include <vector>

#include "engine/serial/rfc2217.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Receive(TelnetReceiver* r, const Bytes& in, std::size_t piece)
{
    Bytes data;
    for (std::size_t at = 0; at < in.size(); at += piece) {
        std::size_t n = in.size() - at < piece ? in.size() - at : piece;
        unsigned char out[64];
        std::size_t got = TelnetReceive(r, in.data() + at, n, out);
        data.insert(data.end(), out, out + got);
    }
    return data;
}

TEST(Rfc2217, DataSurvivesEscapingAndCommandsInAnyPieces)
{
    Bytes data = {0x00, 0xFF, 0x11, 0x13, 0xFF, 0xFF, 0xF0, 0xFA, 0x0D, 0x0A, 0x0D, 0x00, 0xFF};
    unsigned char escaped[64];
    std::size_t length = TelnetEscape(data.data(), data.size(), escaped);
    EXPECT_EQ(length, data.size() + 4);
    // Between the data: a SET-BAUDRATE answer whose value holds an escaped
    // 0xFF, a NOP, and a modem-state notification.
    Bytes stream(escaped, escaped + 5);
    const Bytes commands = {TelnetIac, TelnetSb, TelnetComPort, 101, 0x00, 0x01, 0xFF, 0xFF, 0x00, TelnetIac,
                            TelnetSe,  TelnetIac, 241, TelnetIac, TelnetSb, TelnetComPort, 107, 0x30, TelnetIac,
                            TelnetSe};
    stream.insert(stream.end(), commands.begin(), commands.end());
    stream.insert(stream.end(), escaped + 5, escaped + length);
    for (std::size_t piece : {1u, 2u, 3u, 7u, 64u}) {
        SCOPED_TRACE(piece);
        TelnetReceiver r;
        EXPECT_EQ(Receive(&r, stream, piece), data);
        EXPECT_TRUE(r.BaudAnswered);
        EXPECT_EQ(r.BaudAnswer, 0x0001FF00u);
        EXPECT_EQ(r.ReplyLength, 0u);
    }
}

TEST(Rfc2217, CommandsCarryTheirValuesEscaped)
{
    unsigned char out[Rfc2217CommandMaximum];
    std::size_t n = Rfc2217Command32(ComSetBaudRate, 115200, out);
    EXPECT_EQ(Bytes(out, out + n), (Bytes{TelnetIac, TelnetSb, TelnetComPort, 1, 0x00, 0x01, 0xC2, 0x00, TelnetIac,
                                          TelnetSe}));
    n = Rfc2217Command32(ComSetBaudRate, 0xFF00FFFFu, out);
    EXPECT_EQ(Bytes(out, out + n), (Bytes{TelnetIac, TelnetSb, TelnetComPort, 1, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF,
                                          0xFF, TelnetIac, TelnetSe}));
    unsigned char value = ControlDtrOn;
    n = Rfc2217Command(ComSetControl, &value, 1, out);
    EXPECT_EQ(Bytes(out, out + n), (Bytes{TelnetIac, TelnetSb, TelnetComPort, 5, 8, TelnetIac, TelnetSe}));
}

TEST(Rfc2217, NegotiationAnswersOnlyWhatChangesAndRefusesTheRest)
{
    TelnetReceiver r;
    unsigned char opening[32];
    std::size_t n = TelnetOpening(&r, opening);
    EXPECT_EQ(Bytes(opening, opening + n),
              (Bytes{TelnetIac, TelnetWill, 0, TelnetIac, TelnetDo, 0, TelnetIac, TelnetWill, 3, TelnetIac, TelnetDo,
                     3, TelnetIac, TelnetWill, 44}));
    const struct {
        Bytes in;
        Bytes reply;
        bool accepted;
        bool refused;
    } cases[] = {
        // Confirmations of what we offered: no answer.
        {{TelnetIac, TelnetDo, 0, TelnetIac, TelnetWill, 0, TelnetIac, TelnetDo, 44}, {}, true, false},
        // Echo and terminal type are refused; COM-PORT refused by the server.
        {{TelnetIac, TelnetWill, 1, TelnetIac, TelnetDo, 24, TelnetIac, TelnetDont, 44},
         {TelnetIac, TelnetDont, 1, TelnetIac, TelnetWont, 24},
         false,
         true},
        // The server turns BINARY off: acknowledged once, not twice.
        {{TelnetIac, TelnetWont, 0, TelnetIac, TelnetWont, 0}, {TelnetIac, TelnetDont, 0}, false, false},
    };
    for (const auto& c : cases) {
        TelnetReceiver fresh;
        TelnetOpening(&fresh, opening);
        unsigned char data[32];
        EXPECT_EQ(TelnetReceive(&fresh, c.in.data(), c.in.size(), data), 0u);
        EXPECT_EQ(Bytes(fresh.Reply, fresh.Reply + fresh.ReplyLength), c.reply);
        EXPECT_EQ(fresh.ComPortAccepted, c.accepted);
        EXPECT_EQ(fresh.ComPortRefused, c.refused);
    }
}

// A server that refuses BINARY speaks the network virtual terminal (RFC
// 854) in that direction: its CR NUL is a CR (a zero after anything else
// stays data), and our CR goes out as CR NUL. With BINARY agreed, or before
// any refusal, CR NUL is two data bytes both ways.
TEST(Rfc2217, BinaryRefusedMeansCarriageReturnNul)
{
    const Bytes data = {'A', 0x0D, 0x00, 'B', 0x00, 0x0D, 0x0A, 0x0D};
    struct Case {
        const char* name;
        unsigned char verb;  // the server's answer to our offer
        Bytes received;      // data from the server's `data` plus a NUL after the split
        bool textOnly;
    } cases[] = {
        {"WONT BINARY", TelnetWont, {'A', 0x0D, 'B', 0x00, 0x0D, 0x0A, 0x0D}, false},
        {"DONT BINARY", TelnetDont, data, true},
        {"WILL BINARY", TelnetWill, data, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetReceiver r;
        unsigned char opening[32];
        TelnetOpening(&r, opening);
        Bytes stream = {TelnetIac, c.verb, TelnetBinary};
        stream.insert(stream.end(), data.begin(), data.end());
        stream.push_back(0x00);  // the NUL of the last CR, in the next piece
        Bytes expected = c.received;
        if (c.verb != TelnetWont)
            expected.push_back(0x00);
        for (std::size_t piece : {1u, 64u}) {
            TelnetReceiver fresh = r;
            EXPECT_EQ(Receive(&fresh, stream, piece), expected) << piece;
            EXPECT_EQ(fresh.SendTextOnly, c.textOnly);
        }
        TelnetReceive(&r, stream.data(), stream.size(), opening);
        unsigned char escaped[32];
        const Bytes line = {'?', 0x0D, 0x0A, 0x0D};
        std::size_t n = TelnetEscape(line.data(), line.size(), escaped, r.SendTextOnly);
        EXPECT_EQ(Bytes(escaped, escaped + n),
                  c.textOnly ? (Bytes{'?', 0x0D, 0x00, 0x0A, 0x0D, 0x00}) : line);
    }
}

TEST(Rfc2217, ServerAnswersToLineCommandsAreCounted)
{
    TelnetReceiver r;
    Bytes in = {TelnetIac, TelnetSb, TelnetComPort, 105, 8,   TelnetIac, TelnetSe, 'O', TelnetIac, TelnetSb,
                TelnetComPort, 105, 12, TelnetIac, TelnetSe, 'K', TelnetIac, TelnetSb, TelnetComPort, 112, 3,
                TelnetIac, TelnetSe};
    EXPECT_EQ(Receive(&r, in, 4), (Bytes{'O', 'K'}));
    EXPECT_EQ(r.ControlAnswers, 2u);
    EXPECT_EQ(r.PurgeAnswers, 1u);
    EXPECT_FALSE(r.BaudAnswered);
}

}  // namespace
