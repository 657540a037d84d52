// The production-line window's tiles in words (gang/gang_tiles.cpp), made
// from the gang's stations as its runs leave them: what the operator reads
// on each tile in one run and in line mode, the grid for 1 to 64 ports, and
// how a tile's lines fit 64 ports on a 1280 by 800 screen.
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

TEST(GangTiles, GridFitsOneToSixtyFourPorts)
{
    const struct {
        int tiles, columns, rows;
    } cases[] = {{1, 1, 1},  {2, 2, 1},  {3, 3, 1},  {4, 2, 2},  {5, 3, 2},  {6, 3, 2},  {7, 4, 2},
                 {8, 4, 2},  {9, 4, 3},  {12, 4, 3}, {13, 4, 4}, {16, 4, 4}, {17, 5, 4}, {20, 5, 4},
                 {21, 5, 5}, {25, 5, 5}, {26, 6, 5}, {32, 6, 6}, {36, 6, 6}, {37, 7, 6}, {48, 7, 7},
                 {49, 7, 7}, {50, 8, 7}, {63, 8, 8}, {64, 8, 8}};
    for (const auto& c : cases) {
        int columns = 0, rows = 0;
        GridShape(c.tiles, &columns, &rows);
        EXPECT_EQ(columns, c.columns) << c.tiles;
        EXPECT_EQ(rows, c.rows) << c.tiles;
    }
}

// Up to 64 ports on a 1280 by 800 screen: the window's grid there is 1264
// by 622 pixels (its first size, less the firmware lines above and the
// buttons below), 6 pixels between tiles. Every tile keeps the port, the
// stage, the part and the outcome in letters of at least 11 pixels, inside
// the tile and one below the other.
TEST(GangTiles, SixtyFourPortsStayLegibleOnA1280By800Screen)
{
    GangTile busy;
    busy.Port = "rfc2217://10.0.7.21:4001";
    busy.Look = TileBusy;
    busy.Stage = "sector 3 of 12";
    busy.Outcome = "";
    GangTile passed;
    passed.Port = "/dev/ttyUSB63";
    passed.Look = TilePassed;
    passed.Part = "LPC1768";
    passed.Outcome = "PASSED";
    passed.Detail = "updated (LPC1768) in 9.2 s";
    GangTile failed = passed;
    failed.Look = TileFailed;
    failed.Outcome = "FAILED";
    failed.Detail = "no answer from the boot loader to \"?\" (synchronisation)";
    passed.Serial = "1000007";  // the device's serial number stays on its tile
    for (int tiles = 17; tiles <= 64; ++tiles) {
        int columns = 0, rows = 0;
        GridShape(tiles, &columns, &rows);
        int w = (1264 - 6 * (columns - 1)) / columns, h = (622 - 6 * (rows - 1)) / rows;
        SCOPED_TRACE(std::to_string(tiles) + " tiles of " + std::to_string(w) + " x " + std::to_string(h));
        EXPECT_GE(w, 140);
        EXPECT_GE(h, 60);
        for (const GangTile& tile : {busy, passed, failed}) {
            SCOPED_TRACE(tile.Port);
            TileLayout at = LayOutTile(tile, w, h);
            std::vector<TileRow> shown = {at.Port, tile.Look == TileBusy ? at.Stage : at.Part};
            if (tile.Look == TileBusy)
                shown.push_back(at.Bar);
            else
                shown.push_back(at.Outcome);
            if (at.Detail.Height)
                shown.push_back(at.Detail);
            int below = 0;
            for (const TileRow& row : shown) {
                EXPECT_GT(row.Height, 0);
                EXPECT_TRUE(row.Size == 0 || row.Size >= 11) << row.Size;
                EXPECT_GE(row.Y, below) << "one line below the other";
                EXPECT_LE(row.Y + row.Height, h) << "inside the tile";
                below = row.Y + row.Height;
            }
            if (tile.Look != TileBusy) {
                EXPECT_GE(at.Outcome.Size, 14) << "the outcome in large words";
            }
            if (!tile.Serial.empty()) {
                EXPECT_GT(at.Serial.Height, 0) << "the serial number shown";
                EXPECT_LE(at.Serial.Y + at.Serial.Height, h);
            }
        }
    }
}

}  // namespace
