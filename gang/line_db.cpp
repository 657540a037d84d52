/*
 * Gives devices their serial numbers and stores production runs in a database, SQLite or
 * PostgreSQL by the URL, with a local spool file for rows the database did not take. LineDb does
 * this in blocking calls: a run becomes a list of text fields, and these go into an INSERT or into
 * a spool line that is replayed later. LineDbWorker puts one thread in front of it, so callers
 * queue questions and rows and poll for the answers. Queue, answers and trouble text sit in Shared
 * under one mutex, which the thread lets go while it calls the database. Replay rests on the runs'
 * primary key: a row inserted again changes nothing.
 */
#include "gang/line_db.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/file_access.h"
#include "gang/file_lock.h"

namespace {

// The tables, in the same words for SQLite and PostgreSQL. Times are UTC
// as ISO 8601 text, as in the record.
const char* const Schema[] = {
    "CREATE TABLE IF NOT EXISTS roz4400_devices ("
    " uid TEXT NOT NULL PRIMARY KEY,"
    " serial BIGINT NOT NULL UNIQUE,"
    " station TEXT NOT NULL,"
    " assigned TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS roz4400_runs ("
    " port TEXT NOT NULL, started TEXT NOT NULL, finished TEXT, part TEXT, part_id TEXT, boot_code TEXT,"
    " uid TEXT, firmware TEXT, sha256 TEXT, bytes BIGINT, seconds DOUBLE PRECISION, exit INTEGER,"
    " code INTEGER, reason TEXT, log TEXT, verified BOOLEAN, serial BIGINT, station TEXT NOT NULL,"
    " PRIMARY KEY (station, port, started))",
};

// The type of each of the record's columns in roz4400_runs (RecordColumns'
// order).
const DbValue::Kind RunColumnKinds[RecordColumnCount] = {
    DbValue::Text,    DbValue::Text, DbValue::Text, DbValue::Text,    DbValue::Text, DbValue::Text,
    DbValue::Text,    DbValue::Text, DbValue::Text, DbValue::Integer, DbValue::Real, DbValue::Integer,
    DbValue::Integer, DbValue::Text, DbValue::Text, DbValue::Boolean, DbValue::Integer, DbValue::Text};

using Fields = std::vector<std::optional<std::string>>;

// The record's values as text in RecordColumns' order (nullopt: null).
Fields RecordFields(const RunRecord& r)
{
    auto text = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
    // Negative means not known and becomes null, while 0 is a real value: -1 gives null, 0 gives
    // "0".
    auto number = [](long v) { return v < 0 ? std::nullopt : std::optional<std::string>(std::to_string(v)); };
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", r.Seconds);
    // The order must match RecordColumns and RunColumnKinds, since the INSERT and the spool find
    // each field by its index alone.
    return {text(r.Port),     text(r.Started),  text(r.Finished),  text(r.Part),   text(r.PartId),
            text(r.BootCode), text(r.Uid),      text(r.Firmware),  text(r.Sha256), std::to_string(r.Bytes),
            std::string(seconds), number(r.Exit), number(r.Code), text(r.Reason), text(r.Log),
            r.Verified < 0 ? std::nullopt : std::optional<std::string>(r.Verified ? "true" : "false"),
            text(r.Serial), text(r.Station)};
}

// A spool line: the fields separated by tabs, \N for null, and backslash,
// tab, line feed and carriage return escaped (as PostgreSQL's COPY text).
std::string SpoolLine(const Fields& fields)
{
    // Tabs and line feeds inside values are escaped, so a raw tab always parts two fields and a
    // raw line feed always ends a row. A value that really is the two characters \N is written
    // with its backslash doubled, so it does not read back as null.
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i)
            line += '\t';
        if (!fields[i]) {
            line += "\\N";
            continue;
        }
        for (char c : *fields[i]) {
            switch (c) {
            case '\\': line += "\\\\"; break;
            case '\t': line += "\\t"; break;
            case '\n': line += "\\n"; break;
            case '\r': line += "\\r"; break;
            default: line += c;
            }
        }
    }
    return line + "\n";
}

// The fields of a spool line; false for a line cut short (a crash while it
// was written).
bool SpoolFields(const std::string& line, Fields* fields)
{
    fields->clear();
    std::string value;
    bool null = false;
    // Runs one step past the last character, so that the end of the line closes the last field as
    // a tab closes the others.
    for (std::size_t i = 0; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == '\t') {
            fields->push_back(null ? std::nullopt : std::optional<std::string>(value));
            value.clear();
            null = false;
        } else if (line[i] == '\\' && i + 1 < line.size()) {
            char c = line[++i];
            if (c == 'N')
                null = true;
            else
                value += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        } else {
            value += line[i];
        }
    }
    // Besides the number of fields, started (1) and station (17) must be there: the table allows
    // no null in them, and a row without them could not be inserted.
    return fields->size() == static_cast<std::size_t>(RecordColumnCount) && (*fields)[1] && (*fields)[17];
}

std::string ColumnList()
{
    std::string list;
    for (int i = 0; i < RecordColumnCount; ++i)
        list += (i ? ", " : "") + std::string(RecordColumns[i]);
    return list;
}

// A text shorter than the prefix compares unequal, so callers need not check the length first.
bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// UTC as ISO 8601 from the system's clock, without the C library's shared
// buffer (the worker thread and the gang's loop both tell the time).
std::string UtcText(std::time_t now)
{
    long long days = static_cast<long long>(now) / 86400, secs = static_cast<long long>(now) % 86400;
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    days += 719468;
    // Years are counted from 1 March, which puts the leap day last, in eras of 400 years or 146097
    // days. Traced for 1970-01-01: days is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10,
    // which gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
    long long era = days / 146097, doe = days - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    long long day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
    long long year = yoe + era * 400 + (month <= 2);
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", year, month, day, secs / 3600,
                  secs / 60 % 60, secs % 60);
    return text;
}

// Taken from the steady clock, so setting the machine's time does not disturb timeouts. The values
// mean something only against each other, not as a time of day.
uint64_t NowMilliseconds()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

// Returns the words to show the user, or an empty string when the URL can be used. It looks at the
// text alone and opens nothing.
std::string LineDbUrlProblem(const std::string& url)
{
    if (StartsWith(url, "sqlite:"))
        return url.size() > 7 ? "" : "--line-db=sqlite: needs the database file's path: sqlite:PATH";
    if (!StartsWith(url, "postgresql://") && !StartsWith(url, "postgres://"))
        return "--line-db needs sqlite:PATH, postgresql://... or postgres://...: " + url;
    // A password on the command line is seen by every user of the machine
    // and ends up in shell histories: libpq takes it from PGPASSWORD or
    // ~/.pgpass instead.
    std::size_t authority = url.find("://") + 3;
    std::size_t authorityEnd = url.find_first_of("/?", authority);
    // The part between :// and the first / or ?, or the rest of the URL if neither follows. A
    // colon counts as a password only before the last @: line:x@db is refused, while db:5432 and
    // line@db:5432 pass.
    std::string userAndHost = url.substr(authority, authorityEnd == std::string::npos ? std::string::npos
                                                                                      : authorityEnd - authority);
    std::size_t at = userAndHost.rfind('@');
    bool password = at != std::string::npos && userAndHost.substr(0, at).find(':') != std::string::npos;
    // A password may also come as a query parameter, so the name after the ? and after each & is
    // compared too.
    std::size_t query = url.find('?');
    for (std::size_t p = query; p != std::string::npos && !password; p = url.find('&', p + 1))
        password = url.compare(p + 1, 9, "password=") == 0;
    if (password)
        return "--line-db takes no password: give it in PGPASSWORD or ~/.pgpass, where libpq reads it";
    return "";
}

LineDb::LineDb(const std::string& url, const std::string& station, const std::string& spoolPath)
    : url_(url), station_(station), spool_(spoolPath)
{
}

LineDb::~LineDb() = default;

// Ends a failed step and returns false, so that callers can return it directly. The rollback also
// runs where no transaction was begun, so its own result is ignored. A broken connection is
// dropped here, which makes the next Connect open a new one; without that, later calls would go on
// using the dead one.
bool LineDb::Fail(std::string* error, const std::string& words)
{
    *error = words;
    if (backend_) {
        std::string ignored;
        DbRows none;
        backend_->Execute("ROLLBACK", {}, &none, &ignored);
        if (backend_->Broken())
            backend_.reset();
    }
    return false;
}

// Each public call that needs the database comes through here first, so the connection is made at
// first use and again after Fail dropped it. With a connection at hand it returns at once.
bool LineDb::Connect(std::string* error)
{
    if (backend_)
        return true;
    if (StartsWith(url_, "sqlite:")) {
        backend_.reset(OpenSqliteBackend(url_.substr(7), error));
    } else {
        // A server that does not answer must not hold a number back for
        // long: libpq's own connect_timeout, 5 s unless the URL says.
        std::string uri = url_;
        if (uri.find("connect_timeout=") == std::string::npos)
            uri += (uri.find('?') == std::string::npos ? "?" : "&") + std::string("connect_timeout=5");
        backend_.reset(OpenPostgresBackend(uri, error));
    }
    if (!backend_)
        return false;
    DbRows rows;
    if (!backend_->BeginExclusive(error))
        return Fail(error, *error);
    for (const char* statement : Schema)
        if (!backend_->Execute(statement, {}, &rows, error))
            return Fail(error, *error);
    if (!backend_->Execute("COMMIT", {}, &rows, error))
        return Fail(error, *error);
    return true;
}

// One device as a batch of one. The batch returns Given when its transaction went through, so
// whether this device got a number is read from answers[0]; for RunOut the serial is 0.
LineDb::Answer LineDb::GiveNumber(const std::string& uid, uint64_t first, uint64_t last, uint64_t* serial,
                                  std::string* error)
{
    std::vector<Answer> answers;
    std::vector<uint64_t> serials;
    if (GiveNumbers({uid}, first, last, &answers, &serials, error) == Trouble)
        return Trouble;
    *serial = serials[0];
    return answers[0];
}

// Numbers a whole batch in one transaction: all new numbers are stored or none. Given as the
// return value means that the transaction was committed, and each device's own result, Given or
// RunOut, is in answers at its index. After Trouble the caller must not use the answers.
LineDb::Answer LineDb::GiveNumbers(const std::vector<std::string>& uids, uint64_t first, uint64_t last,
                                   std::vector<Answer>* answers, std::vector<uint64_t>* serials, std::string* error)
{
    answers->assign(uids.size(), Trouble);
    serials->assign(uids.size(), 0);
    if (!Connect(error))
        return Trouble;
    DbRows rows;
    // Reading the largest number and inserting the next ones must be one exclusive step; otherwise
    // two stations could read the same maximum and choose the same number.
    if (!backend_->BeginExclusive(error))
        return Fail(error, *error), Trouble;
    // The next number after the largest in this range: numbers run without
    // gaps from `first`, whichever station gave them.
    if (!backend_->Execute("SELECT MAX(serial) FROM roz4400_devices WHERE serial >= ? AND serial <= ?",
                           {DbValue::Int(static_cast<long long>(first)), DbValue::Int(static_cast<long long>(last))},
                           &rows, error))
        return Fail(error, *error), Trouble;
    // MAX over no rows is null, and then the range starts at first. With a range of 1000 to 1999
    // and 1041 as the largest stored, next is 1042; with 1999 stored it is 2000, which is past
    // last and means run out.
    uint64_t next = !rows.empty() && rows[0][0] ? std::strtoull(rows[0][0]->c_str(), nullptr, 10) + 1 : first;
    std::string assigned = UtcText(std::time(nullptr));
    for (std::size_t i = 0; i < uids.size(); ++i) {
        // A device the database knows keeps its number.
        if (!backend_->Execute("SELECT serial FROM roz4400_devices WHERE uid = ?", {DbValue::Str(uids[i])}, &rows,
                               error))
            return Fail(error, *error), Trouble;
        // This also finds rows inserted earlier in this loop, so a uid that appears twice in the
        // batch gets the same number both times.
        if (!rows.empty() && rows[0][0]) {
            (*answers)[i] = Given;
            (*serials)[i] = std::strtoull(rows[0][0]->c_str(), nullptr, 10);
            continue;
        }
        // Goes on instead of stopping, because a later uid may be known already and still get its
        // old number.
        if (next > last) {
            (*answers)[i] = RunOut;
            continue;
        }
        if (!backend_->Execute("INSERT INTO roz4400_devices (uid, serial, station, assigned) VALUES (?, ?, ?, ?)",
                               {DbValue::Str(uids[i]), DbValue::Int(static_cast<long long>(next)),
                                DbValue::Str(station_), DbValue::Str(assigned)},
                               &rows, error))
            return Fail(error, *error), Trouble;
        (*answers)[i] = Given;
        (*serials)[i] = next++;
    }
    if (!backend_->Execute("COMMIT", {}, &rows, error)) {
        // No number may leave here unless it is stored, so a failed commit takes back every
        // answer. If the commit did reach the database after all, asking again finds the uid and
        // gives the same number.
        answers->assign(uids.size(), Trouble);
        return Fail(error, *error), Trouble;
    }
    return Given;
}

// Looks without reserving anything: another station may take the number right after, so it is for
// display, and GiveNumbers works out its own.
bool LineDb::NextNumber(uint64_t first, uint64_t last, uint64_t* next, std::string* error)
{
    if (!Connect(error))
        return false;
    DbRows rows;
    if (!backend_->Execute("SELECT MAX(serial) FROM roz4400_devices WHERE serial >= ? AND serial <= ?",
                           {DbValue::Int(static_cast<long long>(first)), DbValue::Int(static_cast<long long>(last))},
                           &rows, error))
        return Fail(error, *error);
    *next = !rows.empty() && rows[0][0] ? std::strtoull(rows[0][0]->c_str(), nullptr, 10) + 1 : first;
    return true;
}

namespace {

// Inserts one row, and succeeds without a change when station, port and started are already there.
// This lets the spool be replayed from its start after a failure halfway.
bool InsertRun(LineDbBackend* backend, const Fields& fields, std::string* error)
{
    static const std::string statement = [] {
        std::string marks;
        for (int i = 0; i < RecordColumnCount; ++i)
            marks += i ? ", ?" : "?";
        return "INSERT INTO roz4400_runs (" + ColumnList() + ") VALUES (" + marks + ") ON CONFLICT DO NOTHING";
    }();
    std::vector<DbValue> values;
    for (int i = 0; i < RecordColumnCount; ++i) {
        const std::optional<std::string>& field = fields[static_cast<std::size_t>(i)];
        DbValue value;
        if (field) {
            value.kind = RunColumnKinds[i];
            value.text = *field;
            // The text is turned into each form the value can carry, and kind tells which one
            // counts. For a Boolean, "true" gives 1 and other text 0.
            value.integer = value.kind == DbValue::Boolean ? *field == "true" : std::strtoll(field->c_str(), nullptr, 10);
            value.real = std::strtod(field->c_str(), nullptr);
        }
        values.push_back(value);
    }
    DbRows rows;
    return backend->Execute(statement, values, &rows, error);
}

}  // namespace

bool LineDb::WriteRun(const RunRecord& record, std::string* error)
{
    if (!Connect(error))
        return false;
    if (!InsertRun(backend_.get(), RecordFields(record), error))
        return Fail(error, *error);
    return true;
}

// Appends the row to the spool without touching the connection. It uses just the path and a locked
// file, so the worker's destructor can call it while the thread is still inside a database call.
bool LineDb::SpoolRun(const RunRecord& record, std::string* error)
{
    std::string line = SpoolLine(RecordFields(record));
    std::FILE* file = FileOpenUtf8(spool_.c_str(), "ab");
    if (!file) {
        *error = "the spool " + spool_ + " does not open: " + std::strerror(errno);
        return false;
    }
    LockWholeFile(file);
    // Flushed before the lock is released, so that the next holder of the lock sees the whole line
    // and not a part still in this process's buffer.
    bool ok = std::fwrite(line.data(), 1, line.size(), file) == line.size() && std::fflush(file) == 0;
    UnlockWholeFile(file);
    // fclose stands first so that the file is closed even when the write has already failed.
    ok = std::fclose(file) == 0 && ok;
    if (!ok)
        *error = "the spool " + spool_ + " cannot be written: " + std::strerror(errno);
    return ok;
}

// Replays the spool into the database and then empties it; true also when there is no spool. The
// file lock is held from reading to emptying, since a row appended by another process in between
// would be wiped unread.
bool LineDb::WriteSpool(int* written, std::string* error)
{
    *written = 0;
    std::FILE* file = FileOpenUtf8(spool_.c_str(), "r+b");
    if (!file)
        return true;  // no spool: nothing waits
    LockWholeFile(file);
    std::string text;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    // Connects only once a spool file is found, so a call with nothing waiting costs no
    // connection.
    bool ok = Connect(error);
    // Every row once: written again, a row changes nothing, so the file is
    // emptied only after all of them are in.
    for (std::size_t at = 0; ok && at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break;  // cut short by a crash: never a whole row
        Fields fields;
        // A line that does not parse is passed over and not counted, so it cannot hold back the
        // rows behind it. After a failed insert the loop ends and the file stays whole; the rows
        // already in are harmless at the next replay.
        if (SpoolFields(text.substr(at, end - at), &fields)) {
            ok = InsertRun(backend_.get(), fields, error);
            if (!ok)
                Fail(error, *error);
            else
                ++*written;
        }
        at = end + 1;
    }
    if (ok && !text.empty() && !EmptyLockedFile(file)) {
        *error = "the spool " + spool_ + " cannot be emptied: " + std::strerror(errno);
        ok = false;
    }
    UnlockWholeFile(file);
    std::fclose(file);
    return ok;
}

// ---------------------------------------------------------------- worker

namespace {
// How often the worker tries again while the database is away, and how
// long a call may take before the gang says the database does not answer.
const uint32_t RetryMilliseconds = 1000;
const uint64_t SlowMilliseconds = 5000;
// How long an idle worker leaves the next number unread; numbers given by other stations show up
// here after about this time.
const uint64_t NextRefreshMilliseconds = 5000;
}  // namespace

// What the worker's thread and its callers share. Both hold it through a shared_ptr, so a thread
// left behind in a call that does not return still has valid memory. Once the thread runs, db_
// belongs to it, apart from SpoolRun in the destructor; the changing fields below are guarded by
// mutex_.
struct LineDbWorker::Shared {
    Shared(const std::string& url, const std::string& station, const std::string& spoolPath, uint64_t first,
           uint64_t last)
        : db_(url, station, spoolPath), first_(first), last_(last)
    {
    }
    void Loop();
    // Either a question (ask is true, ticket and uid count) or a run to write (record counts).
    struct Job {
        bool ask = false;
        int ticket = 0;
        std::string uid;
        RunRecord record;
    };
    LineDb db_;
    uint64_t first_, last_;
    std::mutex mutex_;
    // Serves the thread, Drain and the destructor alike, so it is signalled with notify_all:
    // notify_one might wake the wrong one.
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::map<int, Reply> answers_;
    // Tickets whose answer nobody wants any more. A mark stays until the loop meets the question,
    // or until the ticket is asked again.
    std::map<int, bool> forgotten_;
    std::string trouble_;
    std::function<void()> onChange_;
    uint64_t busySince_ = 0;  // when the job now running began (0: none)
    std::vector<RunRecord> writing_;  // the row being written now
    uint64_t next_ = 0;
    // Rows may be waiting in the spool file, so an idle pass tries to write them without waiting
    // for the refresh time.
    bool spoolPending_ = false;
    int spooled_ = 0;
    bool stop_ = false;
    bool ended_ = false;
};

// Returns null with the error when the database cannot be reached at the start. A spool that
// cannot be written is no such failure: it stays pending for the loop. The work before the thread
// starts needs no lock, since nobody else has the object yet.
std::unique_ptr<LineDbWorker> LineDbWorker::Start(const std::string& url, const std::string& station,
                                                  const std::string& spoolPath, uint64_t first, uint64_t last,
                                                  std::string* error, int* spooledWritten)
{
    std::unique_ptr<LineDbWorker> worker(new LineDbWorker());
    worker->shared_ = std::make_shared<Shared>(url, station, spoolPath, first, last);
    Shared& w = *worker->shared_;
    if (!w.db_.Connect(error))
        return nullptr;
    // What an earlier run left in the spool is written now, at the latest.
    int written = 0;
    std::string spoolTrouble;
    w.spoolPending_ = !w.db_.WriteSpool(&written, &spoolTrouble);
    if (spooledWritten)
        *spooledWritten = written;
    w.db_.NextNumber(first, last, &w.next_, &spoolTrouble);
    // The thread takes its own copy of the shared_ptr, which keeps Shared alive if the destructor
    // has to detach it.
    worker->thread_ = std::thread([shared = worker->shared_] { shared->Loop(); });
    return worker;
}

// Asks the thread to stop and gives it 3 s, then sees that no run is lost: rows still queued go to
// the spool, and so does the row in writing_ if the thread has not ended. Questions are dropped,
// as nobody is left to read the answers.
LineDbWorker::~LineDbWorker()
{
    const uint32_t leaveMilliseconds = 3000;
    if (!thread_.joinable())
        return;  // never started: the connection failed
    Shared& w = *shared_;
    std::unique_lock<std::mutex> hold(w.mutex_);
    w.stop_ = true;
    w.wake_.notify_all();
    bool ended = w.wake_.wait_for(hold, std::chrono::milliseconds(leaveMilliseconds), [&w] { return w.ended_; });
    // Rows never written wait in the spool for the next start; a row being
    // written by a call that does not return is spooled too (written twice,
    // a row changes nothing).
    std::vector<RunRecord> rows;
    for (const Shared::Job& job : w.jobs_)
        if (!job.ask)
            rows.push_back(job.record);
    w.jobs_.clear();
    if (!ended)
        rows.insert(rows.end(), w.writing_.begin(), w.writing_.end());
    // Released before the file work, so that a thread coming back from the database can take the
    // mutex and finish.
    hold.unlock();
    std::string error;
    for (const RunRecord& row : rows)
        w.db_.SpoolRun(row, &error);
    if (ended)
        thread_.join();
    else
        thread_.detach();
}

void LineDbWorker::Ask(int ticket, const std::string& uid)
{
    Shared& w = *shared_;
    {
        std::lock_guard<std::mutex> hold(w.mutex_);
        Shared::Job job;
        job.ask = true;
        job.ticket = ticket;
        job.uid = uid;
        w.jobs_.push_back(job);
        // A ticket used again starts afresh: an old mark would drop the new question, and an old
        // answer would be taken for the new one.
        w.forgotten_.erase(ticket);
        w.answers_.erase(ticket);
    }
    w.wake_.notify_all();
}

void LineDbWorker::Forget(int ticket)
{
    Shared& w = *shared_;
    std::lock_guard<std::mutex> hold(w.mutex_);
    w.forgotten_[ticket] = true;
    w.answers_.erase(ticket);
}

// Hands an answer out once and removes it, so a second call for the same ticket returns false
// until it is asked and answered again.
bool LineDbWorker::Answered(int ticket, Reply* reply)
{
    Shared& w = *shared_;
    std::lock_guard<std::mutex> hold(w.mutex_);
    auto found = w.answers_.find(ticket);
    if (found == w.answers_.end())
        return false;
    *reply = found->second;
    w.answers_.erase(found);
    return true;
}

void LineDbWorker::Write(const RunRecord& record)
{
    Shared& w = *shared_;
    {
        std::lock_guard<std::mutex> hold(w.mutex_);
        Shared::Job job;
        job.record = record;
        w.jobs_.push_back(job);
    }
    w.wake_.notify_all();
}

// The function is called on the worker's thread with mutex_ held, so it must not call this
// object's methods, which would lock the same mutex again. It should just wake the gang, which
// then polls.
void LineDbWorker::OnChange(std::function<void()> wake)
{
    Shared& w = *shared_;
    std::lock_guard<std::mutex> hold(w.mutex_);
    w.onChange_ = std::move(wake);
}

std::string LineDbWorker::Trouble()
{
    Shared& w = *shared_;
    std::lock_guard<std::mutex> hold(w.mutex_);
    if (!w.trouble_.empty())
        return w.trouble_;
    uint64_t now = NowMilliseconds();
    // The thread is still inside the call and has no error to report yet, so the wait itself is
    // reported once it passes 5000 ms.
    if (w.busySince_ && now - w.busySince_ > SlowMilliseconds)
        return "no answer within " + std::to_string(SlowMilliseconds / 1000) + " s";
    return "";
}

uint64_t LineDbWorker::Next()
{
    Shared& w = *shared_;
    std::lock_guard<std::mutex> hold(w.mutex_);
    return w.next_;
}

int LineDbWorker::Waiting()
{
    Shared& w = *shared_;
    std::lock_guard<std::mutex> hold(w.mutex_);
    int rows = w.spooled_;
    for (const Shared::Job& job : w.jobs_)
        rows += !job.ask;
    return rows;
}

// Waits for the queued rows to be taken, not for questions. It ends even with the database away,
// since a failed row goes to the spool instead of back to the queue. The last row may still be in
// writing when this returns; the destructor waits for that.
void LineDbWorker::Drain(uint32_t milliseconds)
{
    Shared& w = *shared_;
    uint64_t end = NowMilliseconds() + milliseconds;
    std::unique_lock<std::mutex> hold(w.mutex_);
    auto queued = [&w] {
        for (const Shared::Job& job : w.jobs_)
            if (!job.ask)
                return true;
        return false;
    };
    while (queued() && NowMilliseconds() < end)
        w.wake_.wait_for(hold, std::chrono::milliseconds(50));
}

void LineDbWorker::Shared::Loop()
{
    std::unique_lock<std::mutex> hold(mutex_);
    uint64_t nextRefresh = NowMilliseconds() + NextRefreshMilliseconds;
    while (!stop_) {
        if (jobs_.empty()) {
            // Waking early does no harm: whatever ended the wait, the tests below decide whether
            // there is work.
            wake_.wait_for(hold, std::chrono::milliseconds(RetryMilliseconds));
            if (stop_)
                break;
        }
        // Forgotten questions are dropped unanswered.
        while (!jobs_.empty() && jobs_.front().ask && forgotten_.count(jobs_.front().ticket)) {
            forgotten_.erase(jobs_.front().ticket);
            jobs_.pop_front();
        }
        bool idle = jobs_.empty();
        // An idle pass goes to the database for one of three reasons: spooled rows, trouble that
        // may be over, or a next number due for a new look.
        if (idle && !spoolPending_ && trouble_.empty() && NowMilliseconds() < nextRefresh)
            continue;
        Job job = idle ? Job() : jobs_.front();
        if (!idle)
            jobs_.pop_front();
        // Every question waiting is answered in the same transaction.
        std::vector<Job> asks;
        if (job.ask) {
            asks.push_back(job);
            // Questions overtake the rows between them: from question 1, a row and question 2,
            // both questions go into asks and the row stays queued. Forgotten ones are left for
            // the test at the front of the queue to drop.
            for (auto at = jobs_.begin(); at != jobs_.end();) {
                if (at->ask && !forgotten_.count(at->ticket)) {
                    asks.push_back(*at);
                    at = jobs_.erase(at);
                } else {
                    ++at;
                }
            }
        }
        busySince_ = NowMilliseconds();
        // The database may take seconds, so the mutex is released for the call; otherwise Ask,
        // Trouble and the others would block the gang.
        hold.unlock();

        std::string error;
        bool ok = true;
        bool answered = false;
        std::vector<LineDb::Answer> answers;
        std::vector<uint64_t> serials;
        int written = 0;
        bool spoolWritten = false;
        if (idle) {
            // Nothing asked: the spool is written once the database is
            // back, and the next number looked at now and then.
            ok = spoolWritten = db_.WriteSpool(&written, &error);
            uint64_t next = 0;
            if (ok && db_.NextNumber(first_, last_, &next, &error)) {
                hold.lock();
                next_ = next;
                hold.unlock();
            }
        } else if (job.ask) {
            std::vector<std::string> uids;
            for (const Job& ask : asks)
                uids.push_back(ask.uid);
            answered = db_.GiveNumbers(uids, first_, last_, &answers, &serials, &error) != LineDb::Trouble;
            ok = answered;
        } else {
            hold.lock();
            // The row has left the queue, so it is noted here for the destructor, which spools it
            // if this call never returns.
            writing_ = {job.record};
            hold.unlock();
            ok = db_.WriteRun(job.record, &error);
            if (!ok) {
                // Kept in the spool and written when the database is back.
                std::string spoolError;
                if (!db_.SpoolRun(job.record, &spoolError))
                    error += "; " + spoolError;
            } else {
                // The database has just taken a row, so this is a good moment to replay the spool.
                // A failure here does not count against the row, which is already in.
                spoolWritten = db_.WriteSpool(&written, &error);
            }
        }

        hold.lock();
        busySince_ = 0;
        writing_.clear();
        for (std::size_t i = 0; answered && i < asks.size(); ++i) {
            Reply reply;
            reply.answer = answers[i];
            reply.serial = serials[i];
            // A ticket forgotten during the call gets no reply, but its number stays stored for
            // that uid and is given again when the device comes back.
            if (!forgotten_.count(asks[i].ticket))
                answers_[asks[i].ticket] = reply;
            forgotten_.erase(asks[i].ticket);
            // Keeps the shown number ahead without a query. A known device's old number does not
            // move it back: with next_ at 1042, replies of 1010 and 1042 leave it at 1043.
            if (reply.answer == LineDb::Given && reply.serial >= next_)
                next_ = reply.serial + 1;
        }
        if (idle)
            nextRefresh = NowMilliseconds() + NextRefreshMilliseconds;
        // Answers, and trouble beginning, going on or ending, wake the gang.
        if (onChange_ && (answered || !ok || !trouble_.empty()))
            onChange_();
        if (!ok) {
            trouble_ = error.empty() ? "the database did not answer" : error;
            for (const Job& ask : asks)
                jobs_.push_back(ask);  // asked again, after the rows waiting behind them
            // A failed row is not queued again, as it was handed to the spool above; it is counted
            // here and replayed from there.
            if (!idle && !job.ask) {
                spoolPending_ = true;
                ++spooled_;
            }
            wake_.notify_all();
            // Waits on stop_ alone, so new jobs do not cut the pause short and a database that is
            // away is tried about once a second.
            wake_.wait_for(hold, std::chrono::milliseconds(RetryMilliseconds), [this] { return stop_; });
            continue;
        }
        // Cleared only now because the test for onChange_ above needs the earlier trouble to wake
        // the gang when it ends.
        trouble_.clear();
        if (spoolWritten) {
            spoolPending_ = false;
            spooled_ = 0;
        }
        wake_.notify_all();
    }
    // Set under the mutex as the loop's last act: the destructor reads it to choose between
    // joining and detaching the thread.
    ended_ = true;
    wake_.notify_all();
}
