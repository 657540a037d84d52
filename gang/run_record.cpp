#include "gang/run_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/file_access.h"

const char* const RecordColumns[RecordColumnCount] = {
    "port", "started", "finished", "part",    "part_id", "boot_code", "uid",    "firmware",
    "sha256", "bytes", "seconds",  "exit",    "code",    "reason",    "log",    "verified",
    "serial", "station"};

namespace {

// The length of the well-formed UTF-8 sequence at `at`, or 0 when the bytes
// there are not one (a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF, a cut sequence). *valid counts
// the bytes that still fit a sequence, at least 1: the part that becomes one
// replacement character.
std::size_t Utf8SequenceAt(const std::string& text, std::size_t at, std::size_t* valid)
{
    unsigned char lead = static_cast<unsigned char>(text[at]);
    *valid = 1;
    if (lead < 0x80)
        return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // no overlong form
        if (lead == 0xED)
            high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= text.size())
            return 0;
        unsigned char c = static_cast<unsigned char>(text[at + i]);
        if (i == 1 ? c < low || c > high : c < 0x80 || c > 0xBF)
            return 0;
        *valid = i + 1;
    }
    return length;
}

// The text with every byte that is not part of well-formed UTF-8 replaced
// by U+FFFD, one for each maximal ill-formed piece (as Python's
// errors="replace" and the WHATWG decoder do). File names on Linux are
// bytes; a record line must be UTF-8 for any JSON or CSV reader.
std::string WellFormedUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t valid = 1;
        std::size_t length = Utf8SequenceAt(text, at, &valid);
        if (length) {
            out.append(text, at, length);
            at += length;
        } else {
            out += "\xEF\xBF\xBD";
            at += valid;
        }
    }
    return out;
}

std::string JsonString(const std::string& raw)
{
    std::string text = WellFormedUtf8(raw);
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);  // UTF-8 passes as it is
            }
        }
    }
    return out + "\"";
}

std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : JsonString(text); }

std::string Number(int value) { return value < 0 ? "null" : std::to_string(value); }

std::string Seconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The record's values as text; `json` picks JSON literals, else CSV cells
// (null as an empty cell).
std::vector<std::string> Values(const RunRecord& r, bool json)
{
    auto text = [json](const std::string& s) { return json ? JsonOrNull(s) : s; };
    auto number = [json](int v) { return json ? Number(v) : (v < 0 ? std::string() : std::to_string(v)); };
    return {text(r.Port),     text(r.Started), text(r.Finished), text(r.Part),   text(r.PartId),
            text(r.BootCode), text(r.Uid),     text(r.Firmware), text(r.Sha256), std::to_string(r.Bytes),
            Seconds(r.Seconds), number(r.Exit), number(r.Code),  text(r.Reason), text(r.Log),
            r.Verified < 0 ? (json ? "null" : "") : r.Verified ? "true" : "false",
            r.Serial.empty() ? (json ? "null" : "") : r.Serial, text(r.Station)};
}

// A text cell as a spreadsheet must not run it: one that starts with
// = + - @ or a tab or carriage return gets a leading apostrophe (the common
// guard against formula injection), and a cell with a comma, quote or line
// break is quoted.
std::string CsvCell(const std::string& raw)
{
    std::string cell = WellFormedUtf8(raw);
    if (!cell.empty() && cell[0] != 0 && std::strchr("=+-@\t\r", cell[0]))
        cell = "'" + cell;
    if (cell.find_first_of(",\"\r\n") == std::string::npos)
        return cell;
    std::string out = "\"";
    for (char c : cell)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

std::string RecordJsonLine(const RunRecord& record)
{
    std::vector<std::string> values = Values(record, true);
    std::string line = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i)
            line += ", ";
        line += "\"" + std::string(RecordColumns[i]) + "\": " + values[i];
    }
    return line + "}\n";
}

std::string RecordCsvHeader()
{
    std::string line;
    for (int i = 0; i < RecordColumnCount; ++i)
        line += (i ? "," : "") + std::string(RecordColumns[i]);
    return line + "\r\n";
}

std::string RecordCsvLine(const RunRecord& record)
{
    std::vector<std::string> values = Values(record, false);
    std::string line;
    for (std::size_t i = 0; i < values.size(); ++i)
        line += (i ? "," : "") + CsvCell(values[i]);
    return line + "\r\n";
}

bool RecordIsCsv(const std::string& path)
{
    if (path.size() < 4)
        return false;
    std::string tail = path.substr(path.size() - 4);
    for (char& c : tail)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return tail == ".csv";
}

bool RecordAppendable(const std::string& path, std::string* error)
{
    errno = 0;
    std::FILE* file = FileOpenUtf8(path.c_str(), "ab");
    bool ok = file && std::fclose(file) == 0;
    if (!ok)
        *error = errno ? std::strerror(errno) : "it does not open";
    return ok;
}

bool AppendRecord(const std::string& path, const RunRecord& record, std::string* error)
{
    bool csv = RecordIsCsv(path);
    std::string line = csv ? RecordCsvLine(record) : RecordJsonLine(record);
    std::string header = csv ? RecordCsvHeader() : std::string();
    // One buffer that holds everything: the close hands it to the system
    // in one write.
    std::vector<char> buffer(header.size() + line.size() + 1024);
    errno = 0;
    std::FILE* file = FileOpenUtf8(path.c_str(), "ab");
    if (!file) {
        if (error)
            *error = errno ? std::strerror(errno) : "it does not open";
        return false;
    }
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    if (csv) {
        std::fseek(file, 0, SEEK_END);
        // A new file starts with the UTF-8 byte-order mark, by which Excel
        // and other spreadsheets take it as UTF-8 instead of the legacy code page.
        if (std::ftell(file) == 0)
            line = "\xEF\xBB\xBF" + header + line;
    }
    errno = 0;
    bool ok = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    ok = std::fclose(file) == 0 && ok;
    if (!ok && error)
        *error = errno ? std::strerror(errno) : "the line was not written whole";
    return ok;
}
