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
