// The production-line window's tiles in words (gang/gang_tiles.cpp), made
// from the gang's stations as its runs leave them: what the operator reads
// on each tile in one run and in line mode, and the grid for 1 to 16 ports.
#include <gtest/gtest.h>

#include <cstdio>

#include "gang/gang_run.h"
#include "gang/gang_tiles.h"

namespace {

// Stands for a running engine process: the tiles only ask whether there is one.
char RunningProcess;
GangChild* const Running = reinterpret_cast<GangChild*>(&RunningProcess);

Gang OnePort(bool continuous)
{
    Gang gang;
    gang.Options.Continuous = continuous;
    gang.Stations.resize(1);
    gang.Stations[0].Port = "/dev/ttyUSB0";
    return gang;
}

TEST(GangTiles, OneRunFromReadyToTheOutcome)
{
    Gang gang = OnePort(false);
    GangBoard board = BoardOf(gang, GangBoard(), false);
    ASSERT_EQ(board.Tiles.size(), 1u);
    EXPECT_EQ(board.Tiles[0].Look, TileReady);
    EXPECT_EQ(board.Tiles[0].Outcome, "ready");

    Station& s = gang.Stations[0];
    s.Child = Running;
    s.Out.Stage = 4;
    s.Out.Step = 3;
    s.Out.Steps = 12;
    s.Out.Part = "LPC1768";
    board = BoardOf(gang, board, true);
    EXPECT_EQ(board.Tiles[0].Look, TileBusy);
    EXPECT_EQ(board.Tiles[0].Stage, "sector 3 of 12");
    EXPECT_EQ(board.Tiles[0].Percent, 5 + 90 * 3 / 12);
    EXPECT_EQ(board.Tiles[0].Part, "LPC1768");
    EXPECT_TRUE(board.PastSynchronisation) << "closing must ask now";

    s.Child = nullptr;
    s.Failed = 1;
    s.Outcome = "FAILED: no answer from the boot loader";
    board = BoardOf(gang, board, false);
    EXPECT_EQ(board.Tiles[0].Look, TileFailed);
    EXPECT_EQ(board.Tiles[0].Outcome, "FAILED");
    EXPECT_EQ(board.Tiles[0].Detail, "no answer from the boot loader");
    EXPECT_EQ(board.Tiles[0].Part, "LPC1768") << "the part stays once known";
    EXPECT_FALSE(board.PastSynchronisation);
    EXPECT_EQ(board.Failed, 1);
}

// Line mode: the result stays in large words while the port listens and
// while the same device is looked at again; a new device's erasing ends it.
TEST(GangTiles, LineModeKeepsTheResultUntilTheNextDevice)
{
    Gang gang = OnePort(true);
    Station& s = gang.Stations[0];
    GangBoard board = BoardOf(gang, GangBoard(), true);
    EXPECT_EQ(board.Tiles[0].Look, TileWaiting);
    EXPECT_EQ(board.Tiles[0].Outcome, "waiting for a device");

    s.Outcome = "waiting: the serial port could not be opened";
    board = BoardOf(gang, board, true);
    EXPECT_EQ(board.Tiles[0].Outcome, "waiting for a device");
    EXPECT_EQ(board.Tiles[0].Detail, "the serial port could not be opened");

    s.Passed = 1;
    s.Outcome = "updated (LPC1768) in 9.1 s";
    s.Out.Uid = "0x1 0x2 0x3 0x4";
    board = BoardOf(gang, board, true);
    EXPECT_EQ(board.Tiles[0].Outcome, "PASSED");
    EXPECT_EQ(board.Tiles[0].Detail, "updated (LPC1768) in 9.1 s");

    // Listening runs come and go; one that ended leaves "waiting" behind.
    s.Out = RunOutput();
    s.Outcome = "waiting for a device";
    s.Child = Running;
    s.Out.Stage = 1;
    board = BoardOf(gang, board, true);
    EXPECT_EQ(board.Tiles[0].Outcome, "PASSED");
    EXPECT_EQ(board.Tiles[0].Stage, "waiting for a device");
    EXPECT_EQ(board.Tiles[0].Uid, "0x1 0x2 0x3 0x4");

    // The same device again: identified, held, let go.
    s.Out.Stage = 3;
    s.HoldAnswered = true;
    s.SkippedSame = true;
    s.SameAnnounced = true;
    board = BoardOf(gang, board, true);
    EXPECT_EQ(board.Tiles[0].Outcome, "PASSED");
    EXPECT_EQ(board.Tiles[0].Detail, "the same device as the last one, not programmed again");

    // Another device: erasing begins, the tile is busy with it.
    s.SkippedSame = false;
    s.SameAnnounced = false;
    board = BoardOf(gang, board, true);
    EXPECT_EQ(board.Tiles[0].Look, TileBusy);
    EXPECT_EQ(board.Tiles[0].Stage, "erasing");

    // Stopped: nothing waits any more.
    s.Child = nullptr;
    s.Failed = 1;
    s.Outcome = "FAILED: stopped by Ctrl-C";
    board = BoardOf(gang, board, false);
    EXPECT_EQ(board.Tiles[0].Outcome, "FAILED");
    EXPECT_EQ(board.Tiles[0].Stage, "");
}

// Serial numbers: a device waiting for its number says why, its number
// shows once given and stays with the result; the top names the database,
// the station and the next number.
TEST(GangTiles, SerialNumbersAndTheLineDatabase)
{
    for (bool continuous : {false, true}) {
        SCOPED_TRACE(continuous ? "line mode" : "one run");
        Gang gang = OnePort(continuous);
        std::string path = ::testing::TempDir() + "roz_tiles_" + std::to_string(continuous) + ".sqlite";
        for (const char* tail : {"", "-wal", "-shm"})
            std::remove((path + tail).c_str());
        gang.Options.LineDb = "sqlite:" + path;
        gang.Options.Serial = "0x2000";
        gang.Options.SerialFirst = 1000;
        gang.Options.SerialLast = 1001;
        gang.StationName = "east-2";
        std::string error;
        gang.Database = LineDbWorker::Start(gang.Options.LineDb, gang.StationName, path + ".spool", 1000, 1001, &error);
        ASSERT_TRUE(gang.Database) << error;
        Station& s = gang.Stations[0];
        s.Child = Running;
        s.Out.Stage = 3;
        s.Out.HoldAsked = true;
        s.Out.Part = "LPC1768";
        s.Out.Uid = "0x1 0x2 0x3 0x4";
        s.Ticket = 1;
        s.DatabaseWait = "could not connect to server";
        GangBoard board = BoardOf(gang, GangBoard(), true);
        EXPECT_EQ(board.Tiles[0].Stage, "waiting for the line database: could not connect to server");
        EXPECT_EQ(board.Database, "Next serial number: 1000    Line database: sqlite:" + path + " (station east-2)");

        s.DatabaseWait.clear();
        s.HoldAnswered = true;
        s.Serial = "1000";
        s.Out.Stage = 4;
        board = BoardOf(gang, board, true);
        EXPECT_EQ(board.Tiles[0].Serial, "1000");
        s.Child = nullptr;
        s.Passed = 1;
        s.Outcome = "updated (LPC1768, serial 1000) in 9.1 s";
        board = BoardOf(gang, board, true);
        EXPECT_EQ(board.Tiles[0].Outcome, "PASSED");
        EXPECT_EQ(board.Tiles[0].Serial, "1000");
        gang.Database.reset();
        for (const char* tail : {"", "-wal", "-shm", ".spool"})
            std::remove((path + tail).c_str());
    }
}

TEST(GangTiles, GridFitsOneToSixteenPorts)
{
    const struct {
        int tiles, columns, rows;
    } cases[] = {{1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 2, 2}, {5, 3, 2}, {6, 3, 2}, {7, 4, 2}, {8, 4, 2},
                 {9, 4, 3}, {12, 4, 3}, {13, 4, 4}, {16, 4, 4}};
    for (const auto& c : cases) {
        int columns = 0, rows = 0;
        GridShape(c.tiles, &columns, &rows);
        EXPECT_EQ(columns, c.columns) << c.tiles;
        EXPECT_EQ(rows, c.rows) << c.tiles;
    }
}

}  // namespace
