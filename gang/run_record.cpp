#include "gang/run_record.h"

#include <cstdio>
#include <cstring>

#include "engine/file_access.h"

const char* const RecordColumns[15] = {"port",     "started", "finished", "part",  "part_id",
                                       "boot_code", "uid",    "firmware", "sha256", "bytes",
                                       "seconds",  "exit",    "code",     "reason", "log"};

namespace {

std::string JsonString(const std::string& text)
{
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
            Seconds(r.Seconds), number(r.Exit), number(r.Code),  text(r.Reason), text(r.Log)};
}

std::string CsvCell(const std::string& cell)
{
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
    for (std::size_t i = 0; i < 15; ++i)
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

bool AppendRecord(const std::string& path, const RunRecord& record)
{
    bool csv = RecordIsCsv(path);
    std::string line = csv ? RecordCsvLine(record) : RecordJsonLine(record);
    std::string header = csv ? RecordCsvHeader() : std::string();
    // One buffer that holds everything: the close hands it to the system
    // in one write.
    std::vector<char> buffer(header.size() + line.size() + 1024);
    std::FILE* file = FileOpenUtf8(path.c_str(), "ab");
    if (!file)
        return false;
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    if (csv) {
        std::fseek(file, 0, SEEK_END);
        if (std::ftell(file) == 0)
            line = header + line;
    }
    bool ok = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    ok = std::fclose(file) == 0 && ok;
    return ok;
}
