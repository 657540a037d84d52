// The record of every device run: one JSON object per line (JSON Lines),
// or CSV with the same columns when the record file's name ends in ".csv".
// Each line is appended whole, with one write on a file opened for
// appending, so that a crash of the gang never leaves half a line and
// several stations may share one record file.
#pragma once

#include <string>
#include <vector>

struct RunRecord {
    std::string Port;
    std::string Started, Finished;  // UTC, ISO 8601
    std::string Part, PartId, BootCode, Uid;  // empty: null
    std::string Firmware, Sha256;             // Sha256 empty: null
    long Bytes = 0;
    double Seconds = 0;
    int Exit = -1;          // the process's exit status; -1: null (killed)
    int Code = -1;          // the engine's failure code, 0 on success; -1: null
    std::string Reason;     // empty: null
    std::string Log;        // path of the run's log file; empty: null
    // Every copy to flash compared on the device and found equal: 1 (true);
    // 0 (false) when verifying was off, or the flash did not hold the
    // image; -1 (null) when the run ended before it could tell.
    int Verified = -1;
    std::string Serial;     // the device's serial number in decimal; empty: null
    std::string Station;    // --station (the host name by default)
};

// The column names, in order.
const int RecordColumnCount = 18;
extern const char* const RecordColumns[RecordColumnCount];

std::string RecordJsonLine(const RunRecord& record);
std::string RecordCsvHeader();
std::string RecordCsvLine(const RunRecord& record);

// True for a record file name that asks for CSV.
bool RecordIsCsv(const std::string& path);

// Appends the run's line (and, for a CSV file that is new or empty, the
// header first). False when the file cannot be written, with the system's
// words in *error when given.
bool AppendRecord(const std::string& path, const RunRecord& record, std::string* error = nullptr);

// True when the record file can be opened for appending (it is made when
// missing, empty); false with the system's words in *error.
bool RecordAppendable(const std::string& path, std::string* error);
