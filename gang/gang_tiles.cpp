/*
 * Turns the gang's state into what the window draws, with no toolkit calls. BoardOf builds one
 * tile per station and carries over from the board before it what a station no longer tells, so
 * the caller has to hand each board back in for the next one. GridShape and LayOutTile are plain
 * arithmetic: the grid decides a tile's size, and the layout then places the tile's lines within
 * its height. FirmwareSummary stands apart and reads the whole firmware file at each call.
 */
#include "gang/gang_tiles.h"

#include <algorithm>
#include <cstdio>

#include "engine/file_access.h"
#include "gang/gang_run.h"
#include "gang/sha256.h"

namespace {

// A text shorter than `start` compares as different, so an empty outcome matches none of the
// prefixes used here.
bool StartsWith(const std::string& text, const char* start)
{
    return text.compare(0, std::char_traits<char>::length(start), start) == 0;
}

// The outcome of the port's last counted run, as the station's words and
// counts tell it; a port that only listened keeps what it showed before.
void LastResult(const Station& s, const GangTile& before, GangTile* tile)
{
    // Nothing counted yet: the tile stays TileReady, and BoardOf then picks its words.
    if (s.Passed + s.Failed == 0)
        return;
    // The station's Outcome can change without a new count (BoardOf meets "waiting: " in it), so
    // while both counts stand still a result already on show is copied from the previous tile, not
    // read from the words again.
    bool changed = s.Passed != before.Passed || s.Failed != before.Failed;
    if (!changed && (before.Look == TilePassed || before.Look == TileFailed)) {
        tile->Look = before.Look;
        tile->Outcome = before.Outcome;
        tile->Detail = before.Detail;
        return;
    }
    // The cut of 8 is the prefix's length: "FAILED: no answer" leaves "no answer". An outcome with
    // neither prefix leaves the tile at TileReady.
    if (StartsWith(s.Outcome, "FAILED: ")) {
        tile->Look = TileFailed;
        tile->Outcome = "FAILED";
        tile->Detail = s.Outcome.substr(8);
    } else if (StartsWith(s.Outcome, "updated")) {
        tile->Look = TilePassed;
        tile->Outcome = "PASSED";
        tile->Detail = s.Outcome;
    }
}

}  // namespace

GangBoard BoardOf(const Gang& gang, const GangBoard& previous, bool running)
{
    GangBoard board;
    board.Running = running;
    board.Stopping = gang.InterruptsSeen > 0;
    bool continuous = gang.Options.Continuous;
    for (std::size_t i = 0; i < gang.Stations.size(); ++i) {
        const Station& s = gang.Stations[i];
        // Tiles are matched to stations by index; the first board is made from an empty one, where
        // a default tile stands in.
        GangTile before = i < previous.Tiles.size() ? previous.Tiles[i] : GangTile();
        GangTile tile;
        tile.Port = s.Port;
        tile.Passed = s.Passed;
        tile.Failed = s.Failed;
        tile.Part = s.Out.Part.empty() ? before.Part : s.Out.Part;
        tile.Uid = s.Out.Uid.empty() ? before.Uid : s.Out.Uid;
        // The old number stays only until the run has a unique ID or a serial of its own. From
        // then on an empty serial shows as empty, which keeps the former device's number from
        // standing beside the new ID.
        tile.Serial = s.Serial.empty() && s.Out.Uid.empty() ? before.Serial : s.Serial;
        board.Passed += s.Passed;
        board.Failed += s.Failed;

        // Past synchronisation a run may change the device: closing asks.
        board.PastSynchronisation = board.PastSynchronisation || (s.Child && s.Out.Stage >= 2);
        // In line mode the last result stays in large words until the next
        // device is being changed: erasing started on a device that is not
        // the one just done.
        bool hasResult = s.Passed + s.Failed > 0;
        // A port showing PASSED that reaches stage 3 with its hold unanswered keeps PASSED; stage
        // 4, or the answered hold of a device not skipped, turns it busy. A port without a result
        // has nothing to keep in view, so stage 2 is enough.
        bool newDevice = s.Out.Stage >= 4 || (s.Out.Stage == 3 && s.HoldAnswered && !s.SkippedSame) ||
                         (s.Out.Stage >= 2 && !hasResult && !s.SkippedSame);
        bool busy = s.Child && (!continuous || newDevice);
        if (busy) {
            tile.Look = TileBusy;
            tile.Stage = StageWords(s.Out, continuous);
            tile.Percent = StagePercent(s.Out);
            // Taken from the run even when empty: the values carried over above may belong to the
            // device before.
            tile.Part = s.Out.Part;
            tile.Uid = s.Out.Uid;
            tile.Serial = s.Serial;
            if (!s.DatabaseWait.empty())
                tile.Stage = "waiting for the line database: " + s.DatabaseWait;
        } else {
            // Passing over a stale result leaves Look at TileReady, so the branches below choose
            // the words.
            if (!s.ResultStale)
                LastResult(s, before, &tile);
            bool waiting = continuous && running && !s.Done;
            if (tile.Look == TileReady && waiting) {
                tile.Look = TileWaiting;
                tile.Outcome = "waiting for a device";
                if (StartsWith(s.Outcome, "waiting: "))
                    tile.Detail = s.Outcome.substr(9);
            } else if (tile.Look == TileReady) {
                tile.Outcome = running ? "starting" : "ready";
            }
            if (waiting)
                tile.Stage = s.Child && s.Out.Stage >= 2 ? StageWords(s.Out, true) : "waiting for a device";
            // Set after the stage words so that the database's trouble replaces them.
            if (waiting && s.Child && !s.DatabaseWait.empty())
                tile.Stage = "waiting for the line database: " + s.DatabaseWait;
            if (waiting && s.SameAnnounced)
                tile.Detail = "the same device as the last one, not programmed again";
        }
        board.Tiles.push_back(tile);
    }
    // What the operator needs first comes first: the window may cut the line.
    if (gang.Database) {
        std::string where = "Line database: " + gang.Options.LineDb + " (station " + gang.StationName + ")";
        std::string trouble = gang.Database->Trouble();
        uint64_t next = gang.Database->Next();
        // Trouble comes before the numbers. With a last number of 500, a next of 500 is still
        // announced and 501 reads as run out; a next of 0 leaves only the place.
        if (!trouble.empty())
            board.Database = "Waiting for the line database: " + trouble + "    " + where;
        else if (!gang.Options.Serial.empty() && next > gang.Options.SerialLast)
            board.Database = "Serial numbers run out (the last is " + std::to_string(gang.Options.SerialLast) +
                             ")    " + where;
        else if (!gang.Options.Serial.empty() && next)
            board.Database = "Next serial number: " + std::to_string(next) + "    " + where;
        else
            board.Database = where;
    }
    return board;
}

void GridShape(int tiles, int* columns, int* rows)
{
    int c = tiles <= 3 ? tiles : tiles == 4 ? 2 : tiles <= 6 ? 3 : 4;
    // For 17 tiles c grows from 4 to 5, which gives 4 rows.
    while (tiles > 16 && c * c < tiles)
        ++c;
    // No tiles would give 0 columns and a division by zero below; TileGrid divides by both
    // results, so each is at least 1.
    if (c < 1)
        c = 1;
    *columns = c;
    *rows = (tiles + c - 1) / c;
    if (*rows < 1)
        *rows = 1;
}

// Lines are stacked from the top by advancing `line`, the detail is anchored to the bottom, and
// the outcome gets the room left between. A row that is not set keeps height 0.
TileLayout LayOutTile(const GangTile& tile, int w, int h)
{
    (void)w;
    TileLayout at;
    bool busy = tile.Look == TileBusy;
    int detailLines = tile.Detail.empty() ? 0 : 2;
    int line = 6, bottom = h - 6;
    if (h < CompactTileHeight) {
        const int small = 11;
        line = 4;
        bottom = h - 4;
        at.Port = {line, small + 4, small + 2};
        // TileBox::draw compares the two Y values to tell that the serial sits beside the port, so
        // they must stay equal.
        if (!tile.Serial.empty())
            at.Serial = at.Port;
        line += small + 5;
        TileRow second{line, small + 2, small};
        if (!tile.Stage.empty())
            at.Stage = second;
        else if (!tile.Part.empty())
            at.Part = second;
        if (at.Stage.Height || at.Part.Height)
            line += small + 3;
        if (busy) {
            at.Bar = {line, 5, 0};
            line += 7;
        }
        // One line of the reason, when the outcome keeps 16 pixels.
        detailLines = detailLines && bottom - line - (small + 2) >= 16 ? 1 : 0;
        if (detailLines)
            at.Detail = {bottom - (small + 2), small + 2, small};
    } else {
        int small = std::max(11, std::min(16, h / 14));
        at.Port = {line, small + 4, small + 2};
        line += small + 6;
        // Part and unique ID keep their rows even while empty, so the lines below do not jump when
        // a device is identified.
        at.Part = {line, small + 2, small};
        line += small + 4;
        at.Uid = {line, 2 * (small + 2), small};
        line += 2 * (small + 2) + 2;
        if (!tile.Serial.empty()) {
            at.Serial = {line, small + 2, small};
            line += small + 4;
        }
        if (!tile.Stage.empty()) {
            at.Stage = {line, small + 2, small};
            line += small + 4;
        }
        if (busy) {
            int barHeight = std::max(8, small);
            at.Bar = {line, barHeight, 0};
            line += barHeight + 4;
        }
        if (detailLines)
            at.Detail = {bottom - detailLines * (small + 2), detailLines * (small + 2), small};
    }
    at.DetailLines = detailLines;
    // A busy tile 250 high with a stage but no serial or detail has `line` at 126 and `bottom` at
    // 244: room is 118 and the font stops at 72. The width is not considered here; TileBox::draw
    // shrinks the font until the words fit.
    int room = bottom - line - at.Detail.Height;
    if (!tile.Outcome.empty() && room > 10)
        at.Outcome = {line, room, std::min(room - 4, 72)};
    return at;
}

std::string FirmwareSummary(const std::string& path, const std::string& copy)
{
    std::string name = path;
    std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    // The name shown is always from `path`, even when the bytes come from `copy`. Binary mode
    // keeps line ends untranslated, so size and digest match the file's bytes.
    std::FILE* file = FileOpenUtf8((copy.empty() ? path : copy).c_str(), "rb");
    if (!file)
        return name + " (does not read)";
    std::string bytes;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        bytes.append(buffer, n);
    std::fclose(file);
    std::string digest = Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return name + ", " + std::to_string(bytes.size()) + " bytes, sha256 " + digest.substr(0, 12) + "...";
}
