// The simulated boot loader's line: the pseudo-terminal, line-rate pacing in
// both directions, FIFO-sized output bursts, the single wire of a half-duplex
// (K-Line) adapter, and the serving loop that ties them to the command
// interpreter.
//
// The simulator owns a pseudo-terminal. The engine opens the slave side as
// its serial port; the simulator reads and writes the master side on one
// thread. It also keeps an fd of its own on the slave (opened before anyone
// else, O_NOCTTY): that keeps the terminal alive between engine runs. It never
// looks at the settings the host chose for its side: like a boot ROM on a
// UART it sees only the bytes on the line. Every byte the host sends arrives,
// XON and XOFF included; a host that leaves software flow control on is
// stopped by its own terminal when an echoed 0x13 reaches it.
//
// Timing
// ------
// (With Options.adapter, the boot loader's bytes then pass a USB adapter
// model on their way to the host: see ReleaseFromAdapter.)
//
// With Options.baud > 0 every byte takes 10 / baud seconds on the line in both
// directions: a received byte is acted on only when it would have fully
// arrived (arrivals are serialised at line rate), and every sent byte is
// written to the master when it would have left the wire, in bursts: the
// UART FIFO's (see Holds), or a whole line when its LF leaves the wire
// (see WholeLines). Flash operations hold answers back (see sim_memory.cpp).
#include "sim/sim_impl.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace lpcsim {

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Every descriptor is closed on exec: a program the host process starts
// while the simulator runs must not keep the line alive (closing the master
// would then not hang up the host's port).
void Simulator::Impl::OpenPty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw std::runtime_error("lpcsim: cannot create a pseudo-terminal");
    const char* name = ptsname(master);
    if (!name) throw std::runtime_error("lpcsim: ptsname failed");
    devicePath = name;
    slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) throw std::runtime_error("lpcsim: cannot open " + devicePath);
    termios t{};
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    if (tcgetattr(master, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("lpcsim: pipe failed");
    if (!opt.linkPath.empty()) {
        unlink(opt.linkPath.c_str());
        if (symlink(devicePath.c_str(), opt.linkPath.c_str()) != 0)
            fprintf(stderr, "lpcsim: cannot link %s: %s\n", opt.linkPath.c_str(), strerror(errno));
    }
}

void Simulator::Impl::CloseLine() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
    master = slave = -1;
}

// Like an adapter pulled out or a device that lost its power: whatever was
// still to be sent or acted on is gone, and the host's port hangs up.
void Simulator::Impl::Unplug() {
    if (unplugged) return;
    unplugged = true;
    mode = Mode::Closed;
    rx.clear();
    tx.clear();
    released = 0;
    CloseLine();
    std::lock_guard<std::mutex> lock(mu);
    stats.unplugTime = Now();
}

void Simulator::Impl::ClosePty() {
    CloseLine();
    for (int& fd : wake)
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    if (!opt.linkPath.empty()) {
        char target[512];
        ssize_t n = readlink(opt.linkPath.c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = 0;
            if (devicePath == target) unlink(opt.linkPath.c_str());
        }
    }
}

void Simulator::Impl::Wake() {
    if (wake[1] >= 0) {
        char c = 1;
        ssize_t r = write(wake[1], &c, 1);
        (void)r;
    }
}

void Simulator::Impl::Queue(const std::string& s, bool isEcho, bool force) {
    if ((opt.faults.silent || crp == 3 || mute) && !force) return;
    if (mode == Mode::Closed) return;
    for (char c : s) {
        double when = std::max(procTime, lastTxEnd) + byteTime;
        lastTxEnd = when;
        uint8_t byte = LineFaultOnSentByte((uint8_t)c);
        if (opt.faults.halfDuplexEcho) byte = CollideWithHost(byte, when);
        tx.push_back({byte, isEcho, when, false});
    }
}

// Two bytes share the single wire when their times on it overlap.
bool Simulator::Impl::OnWireTogether(double a, double b) const {
    // Back to back is not together (the margin absorbs rounding).
    return byteTime > 0 && std::fabs(a - b) < byteTime * 0.999;
}

// A byte of the boot loader's going out while a host byte is on the wire:
// both become their AND, in the host's echo and in what the boot loader
// is still to receive.
uint8_t Simulator::Impl::CollideWithHost(uint8_t b, double when) {
    for (TxByte& t : tx) {
        if (!t.lineEcho || !OnWireTogether(t.when, when)) continue;
        b &= t.byte;
        t.byte = b;
        for (RxByte& r : rx)
            if (r.when == t.when) r.byte = b;
        ++collisions;
    }
    return b;
}

// The single wire: the host's byte is on the wire from when - byteTime to
// when, and comes back to the host in that same time, ahead of whatever
// the boot loader sends later. A byte of the boot loader's on the wire at
// the same time collides with it: the wire carries the AND of both
// (low is dominant), which both ends then receive.
uint8_t Simulator::Impl::SingleWire(uint8_t b, double when) {
    for (TxByte& t : tx) {
        if (t.lineEcho || !OnWireTogether(t.when, when)) continue;
        b &= t.byte;
        t.byte = b;
        ++collisions;
    }
    TxByte echo{b, true, when, true};
    auto at = tx.end();
    while (at != tx.begin() && std::prev(at)->when > when) --at;
    tx.insert(at, echo);
    return b;
}

void Simulator::Impl::ReadInput() {
    uint8_t buf[4096];
    while (master >= 0) {
        ssize_t r = read(master, buf, sizeof buf);
        if (r <= 0) return;
        double now = Now();
        // What arrived before these bytes is acted on first, so that the
        // wire (single-wire collisions) holds everything the boot loader
        // has sent by now.
        ActOnDue(now);
        for (ssize_t i = 0; i < r; ++i) {
            if (opt.faults.closeAfterBytes >= 0 && (long)received >= opt.faults.closeAfterBytes) {
                closing = true;
                return;
            }
            ++received;
            {
                std::lock_guard<std::mutex> lock(mu);
                stats.bytesFromHost++;
            }
            CountCrossed(1);
            if (unplugged) return;  // this byte was the last: never acted on
            double when = std::max(now, lastRxAvail) + byteTime;
            NoteHostByte(when);
            lastRxAvail = when;
            uint8_t byte = buf[i];
            if (opt.faults.halfDuplexEcho && mode != Mode::Closed) byte = SingleWire(byte, when);
            rx.push_back({byte, when});
        }
        if (opt.faults.closeAfterBytes >= 0 && (long)received >= opt.faults.closeAfterBytes) closing = true;
        // A short read took all there was: what comes later wakes the poll.
        if (r < (ssize_t)sizeof buf) return;
    }
}

// Writes every byte that is due (with an adapter: that it has released), at
// most `most` of them unless `all`; returns false when the master is full.
bool Simulator::Impl::FlushOutput(double now, bool all, size_t most) {
    for (;;) {
        size_t due = 0;
        if (all)
            due = tx.size();
        else if (opt.adapter != Adapter::Direct)
            due = released;
        else
            while (due < tx.size() && tx[due].when <= now) ++due;
        if (!all) due = std::min(due, most);
        if (due == 0 || master < 0) return true;
        uint8_t buf[1024];
        size_t n = std::min({due, sizeof buf, BytesBeforeUnplug()});
        for (size_t k = 0; k < n; ++k) buf[k] = tx[k].byte;
        ssize_t w = write(master, buf, n);
        if (w <= 0) return false;
        size_t e = 0;
        for (ssize_t k = 0; k < w; ++k) e += tx[k].echo;
        tx.erase(tx.begin(), tx.begin() + w);
        most -= std::min(most, (size_t)w);
        released -= std::min(released, (size_t)w);
        {
            std::lock_guard<std::mutex> lock(mu);
            stats.bytesToHost += (uint64_t)w;
            echoBytes += e;
        }
        CountCrossed((size_t)w);
        if (unplugged) return false;
    }
}

// The adapter between the UART and the host (Options.adapter). Bytes reach
// it when they have left the UART (TxByte.when) and go on to the host in
// USB packets.
//   Ftdi: a full packet of 62 bytes goes at once; a shorter buffer waits
//   for the latency timer, which fires every latencyTimerMs.
//   Usb1ms: every 1 ms frame carries one packet of what has arrived, at
//   most 64 bytes.
// Moves `released` past what the adapter has handed over by `now`.
void Simulator::Impl::ReleaseFromAdapter(double now) {
    if (opt.adapter == Adapter::Ftdi) {
        const size_t packet = 62;
        double period = opt.latencyTimerMs / 1000.0;
        double fired = adapterEpoch + std::floor((now - adapterEpoch) / period) * period;
        size_t arrived = released;
        while (arrived < tx.size() && tx[arrived].when <= now) ++arrived;
        size_t byTimer = released;
        while (byTimer < arrived && tx[byTimer].when <= fired) ++byTimer;
        size_t full = released + (arrived - released) / packet * packet;
        released = std::max(full, byTimer);
    } else if (opt.adapter == Adapter::Usb1ms) {
        const size_t packet = 64;
        const double frameTime = 0.001;
        long frame = (long)std::floor((now - adapterEpoch) / frameTime);
        if (lastFrame < frame - 1000) lastFrame = frame - 1000;  // nothing waited that long
        for (long f = lastFrame + 1; f <= frame; ++f) {
            double at = adapterEpoch + f * frameTime;
            size_t k = released;
            while (k < tx.size() && k - released < packet && tx[k].when <= at) ++k;
            released = k;
        }
        lastFrame = std::max(lastFrame, frame);
    }
}

// When the adapter next hands something over, or -1 when it holds nothing.
double Simulator::Impl::NextAdapterEvent() const {
    if (released >= tx.size()) return -1;
    double first = tx[released].when;
    if (opt.adapter == Adapter::Ftdi) {
        double period = opt.latencyTimerMs / 1000.0;
        double fire = adapterEpoch + (std::floor((first - adapterEpoch) / period) + 1) * period;
        if (tx.size() - released >= 62) fire = std::min(fire, tx[released + 61].when);
        return fire;
    }
    const double frameTime = 0.001;
    long frame = std::max(lastFrame + 1, (long)std::ceil((first - adapterEpoch) / frameTime));
    return adapterEpoch + frame * frameTime;
}

// A host byte whose line time ends at `when`: when the boot loader had
// received, done and sent everything before it started, that was a turn,
// and the gap is time the boot loader spent waiting for the host.
void Simulator::Impl::NoteHostByte(double when) {
    if (lastRxAvail <= 0) return;  // the first byte of the run
    double start = when - byteTime;
    double idleSince = std::max({lastRxAvail, busyUntil, lastTxEnd});
    if (start <= idleSince + 0.5 * byteTime) return;
    std::lock_guard<std::mutex> lock(mu);
    ++stats.turns;
    stats.hostWaitSeconds += start - idleSince;
}

// A 16550-style receive FIFO hands bytes over at a trigger level of 14;
// USB adapters send at least every millisecond.
double Simulator::Impl::FifoHoldSeconds() const { return std::min(0.001, 14 * byteTime); }

// Acts on everything due by `now` in the line's order: each received byte
// as of the time it had fully arrived (or the flash work before it ended),
// and the xoff-pause fault's XON at its time. What the boot loader sends is
// timed from those times (procTime), never from when this runs, so acting
// on a millisecond's bytes at once sends exactly what acting on each byte
// alone at its time would.
void Simulator::Impl::ActOnDue(double now) {
    for (;;) {
        bool byteDue = !rx.empty() && mode != Mode::Closed && std::max(rx.front().when, busyUntil) <= now;
        if (xonAt > 0 && xonAt <= now && (!byteDue || xonAt <= std::max(rx.front().when, busyUntil))) {
            procTime = std::max(procTime, xonAt);
            xonAt = 0;
            Send("\x11");  // the xoff-pause fault's XON
            continue;
        }
        if (!byteDue) return;
        RxByte b = rx.front();
        rx.pop_front();
        procTime = std::max(b.when, busyUntil);
        OnByte(b.byte);
    }
}

// The adapter's own clock (a USB frame, or the FTDI latency timer): its
// first tick at or after t.
double Simulator::Impl::AdapterTick(double t) const {
    double period = opt.adapter == Adapter::Ftdi ? opt.latencyTimerMs / 1000.0 : 0.001;
    return adapterEpoch + std::ceil((t - adapterEpoch) / period) * period;
}

// When the received bytes still to be acted on next need the boot loader
// (-1: none wait), given that the host gets bytes next at sendAt (-1: none
// due). The last of them is acted on as it arrives, so an answer leaves on
// time. On a UART the first waits no longer than a FIFO hold, so that the
// echo it brings back joins its burst, and the bytes in between wait for
// the burst already due to the host; behind an adapter they wait for the
// adapter's next tick, or for the byte that would fill its packet. So the
// boot loader wakes about once a millisecond while bytes stream, not once
// a byte.
double Simulator::Impl::NextActTime(double sendAt) const {
    if (rx.empty() || mode == Mode::Closed) return -1;
    double first = std::max(rx.front().when, busyUntil);
    double last = std::max(rx.back().when, busyUntil);
    double at = last;
    double lineEnd = WholeLines() ? ReceivedLineEnd() : -1;
    if (lineEnd >= 0) {
        at = lineEnd;  // a whole line (see WholeLines)
    } else if (opt.adapter == Adapter::Direct) {
        at = std::min(last, first + FifoHoldSeconds());
        if (sendAt > at && sendAt <= last) at = sendAt;
    } else {
        at = std::min(last, AdapterTick(rx.front().when + byteTime));
        // An FTDI packet is full at 62 bytes: when every byte acted on
        // brings one back, the byte that fills it.
        size_t held = tx.size() - released;
        if (opt.adapter == Adapter::Ftdi && held < 62 && rx.size() >= 62 - held)
            at = std::min(at, rx[61 - held].when + byteTime);
    }
    return std::max(at, first);
}

// Whether the bytes due to the host wait for more (see Serve).
bool Simulator::Impl::Holds(double now) const {
    if (tx.empty() || closing || opt.baud == 0) return false;
    bool moreComing = !rx.empty() || tx.back().when > now;
    return moreComing && now < tx.front().when + FifoHoldSeconds();
}

// On a UART without the faults that act byte by byte (XOFF, the single
// wire, a device that goes away or a line that closes after N bytes), the
// boot loader's output goes out a whole line at a time: a line whose end is
// known goes to the host in one write when its LF is due. The host reads
// every line complete at the moment it would have anyway, and the thread
// wakes about once a line instead of once a millisecond.
bool Simulator::Impl::WholeLines() const {
    const Faults& f = opt.faults;
    return opt.adapter == Adapter::Direct && opt.baud > 0 && !f.halfDuplexEcho && !f.xoffOnSync &&
           f.xoffAfterCommand.empty() && f.xoffPauseLine < 0 && f.unplugAfterBytes < 0 && f.closeAfterBytes < 0;
}

// For WholeLines: sets *dueLines to the bytes at the front of tx up to the
// last LF due by `now` (they go out now), and returns when the next line
// ends: its LF queued to the host, or else the time the echo of the next LF
// received would be due (the boot loader acts on that line then). -1: no
// line end is known, and what follows the last LF goes in bursts.
double Simulator::Impl::NextLineEnd(double now, size_t* dueLines) const {
    *dueLines = 0;
    for (size_t i = 0; i < tx.size(); ++i) {
        if (tx[i].byte != '\n') continue;
        if (tx[i].when > now) return tx[i].when;
        *dueLines = i + 1;
    }
    return ReceivedLineEnd();
}

// When the echo of the next LF received would be due (-1: none received).
double Simulator::Impl::ReceivedLineEnd() const {
    if (mode == Mode::Closed) return -1;
    for (const RxByte& r : rx)
        if (r.byte == '\n') return std::max(r.when, busyUntil) + byteTime;
    return -1;
}

void Simulator::Impl::Serve() {
    if (BytesBeforeUnplug() == 0) Unplug();  // unplug-after=0: gone before the first byte
    while (!stopRequested) {
        ActOnDue(Now());  // what arrived before a reset is acted on before it
        {
            std::lock_guard<std::mutex> lock(mu);
            if (resetsDone < resetsRequested) {
                DoReset();
                resetsDone = resetsRequested;
                resetCv.notify_all();
            }
        }
        double now = Now();
        ActOnDue(now);
        now = Now();
        // Like a UART's receive FIFO or a USB adapter's packets, paced
        // output reaches the host in small bursts rather than byte by
        // byte: due bytes wait up to FifoHoldSeconds() while more are on the
        // way, and the last byte of a burst goes out exactly when due, so
        // the host sees the end of every answer on time.
        // Behind a USB adapter its packets decide instead (see
        // ReleaseFromAdapter).
        // Whole lines (see WholeLines) go when their LF is due; the
        // bytes after the last known line end go in bursts.
        bool adapter = opt.adapter != Adapter::Direct;
        if (adapter) ReleaseFromAdapter(now);
        size_t dueLines = 0;
        double lineEnd = !adapter && WholeLines() ? NextLineEnd(now, &dueLines) : -1;
        bool hold = !adapter && (lineEnd >= 0 || Holds(now));
        bool writable = master >= 0 && FlushOutput(now, closing, hold ? dueLines : SIZE_MAX);
        if (closing && mode != Mode::Closed) {
            mode = Mode::Closed;
            rx.clear();
            tx.clear();
            released = 0;
            CloseLine();
        }
        double next = -1;
        // What is left after a write is held as a new burst.
        hold = !adapter && Holds(now);
        if (!tx.empty() && writable && adapter)
            next = NextAdapterEvent();
        else if (!tx.empty() && writable && lineEnd >= 0)
            next = lineEnd;
        else if (!tx.empty() && writable && hold && rx.empty())
            next = std::min(tx.front().when + FifoHoldSeconds(), tx.back().when);
        else if (!tx.empty() && writable && hold)
            next = tx.front().when + FifoHoldSeconds();  // the burst's end comes with the bytes still to act on
        else if (!tx.empty() && writable)
            next = tx.front().when;
        double act = NextActTime(next);
        if (act >= 0 && (next < 0 || act < next)) next = act;
        if (xonAt > 0 && (next < 0 || xonAt < next)) next = xonAt;
        // Wait exactly until the next byte is due: rounding the wait up
        // to whole milliseconds would delay every paced answer and make
        // the simulated line slower than the real one.
        timespec wait{};
        timespec* timeout = nullptr;
        if (next >= 0) {
            double seconds = std::max(0.0, next - Now());
            wait.tv_sec = static_cast<time_t>(seconds);
            wait.tv_nsec = static_cast<long>((seconds - static_cast<double>(wait.tv_sec)) * 1e9);
            timeout = &wait;
        }
        if (!writable) {
            wait = timespec{0, 5000000};
            timeout = &wait;
        }
        pollfd fds[2] = {{wake[0], POLLIN, 0}, {master, POLLIN, 0}};
        int nfds = master >= 0 ? 2 : 1;
        int r = ppoll(fds, nfds, timeout, nullptr);
        if (r < 0 && errno != EINTR) break;
        wakeups.fetch_add(1, std::memory_order_relaxed);
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (read(wake[0], drain, sizeof drain) > 0) {
            }
        }
        if (nfds == 2 && (fds[1].revents & POLLIN)) ReadInput();
        if (nfds == 2 && (fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN))
            usleep(5000);  // nobody holds the slave: wait for the next open
    }
    if (master >= 0) FlushOutput(Now(), true);
}

}  // namespace lpcsim
