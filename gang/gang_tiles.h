// What the production-line window shows, made from the gang's stations
// without the toolkit: one tile per port (its stage, part, unique ID and
// outcome in words), the totals, and the grid the tiles sit in. The window
// (gang_window.cpp) only draws it.
#pragma once

#include <string>
#include <vector>

struct Gang;

enum TileLook { TileReady, TileBusy, TilePassed, TileFailed, TileWaiting };

struct GangTile {
    std::string Port;
    std::string Stage;    // the stage in words while a process runs ("sector 3 of 12")
    int Percent = 0;      // of the run, for the progress bar
    std::string Part;     // once known ("LPC1768"); kept while line mode waits
    std::string Uid;      // the unique ID once known
    std::string Serial;   // the device's serial number once given
    TileLook Look = TileReady;
    std::string Outcome;  // the large words: "PASSED", "FAILED", "waiting for a device", ...
    std::string Detail;   // the reason, the run's time, or that the same device came back
    int Passed = 0;
    int Failed = 0;
};

struct GangBoard {
    std::vector<GangTile> Tiles;
    int Passed = 0;
    int Failed = 0;
    bool Running = false;             // runs go on (Start is not offered)
    bool Stopping = false;            // asked to stop: no new device is started
    bool PastSynchronisation = false;  // a run is changing a device: closing asks first
    // The line database (empty without --line-db): where it is, the station,
    // the number the next new device gets, or why it waits.
    std::string Database;
};

// The board now. `previous` is the board shown before (the last result of a
// port stays while line mode waits for its next device); `running` says
// whether the gang still has work.
GangBoard BoardOf(const Gang& gang, const GangBoard& previous, bool running);

// Columns and rows for the tiles: 1 to 3 in a row, 2 by 2, 3 by 2, then 4
// a row up to 16; past 16 as many columns as rows or one more (64: 8 by 8),
// so that the tiles stay wider than high on a screen.
void GridShape(int tiles, int* columns, int* rows);

// Where a tile's lines go in a tile of w by h pixels: the top of each line
// from the tile's top, its height and its font size in pixels (a height of
// 0: not drawn). A tile under CompactTileHeight (more than 16 ports)
// keeps the port, the stage (or the part), the bar and the outcome in large
// words, with one line of the reason when it fits; the unique ID gives way.
const int CompactTileHeight = 120;
struct TileRow {
    int Y = 0;
    int Height = 0;
    int Size = 0;
};
struct TileLayout {
    TileRow Port, Part, Uid, Serial, Stage, Bar, Outcome, Detail;  // Serial on Port's row: at its right
    int DetailLines = 0;
};
TileLayout LayOutTile(const GangTile& tile, int w, int h);

// The firmware line of the window's top: file name, size and the start of
// its sha256 ("main.hex, 20417 bytes, sha256 3f2a9c01..."); `error` when the
// file does not read. The bytes are read from `copy` when given (the
// gang's private copy of the file as taken at start).
std::string FirmwareSummary(const std::string& path, const std::string& copy = std::string());
