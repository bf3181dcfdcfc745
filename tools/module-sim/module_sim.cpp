/*
 * Simulates a fingerprint module on a pseudo-terminal. The constructor opens a pty and starts a
 * serving thread that reads the master end, splits the byte stream into command packets and
 * SetTemplate data packets, answers each from an in-memory model of slots, finger and enrollment,
 * and writes the response back. State shared with the public methods lives in Impl under `mu`; the
 * receive buffer and the pending data phase belong to the serving thread alone. The public methods
 * script faults (Nacks, corrupt data, garbage, delays, silence, a wrong line rate) and read back
 * what was received. Hooks are copied under the lock and called outside it, so a hook may call
 * back into ModuleSim.
 */
#include "module_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "protocol/data_packet.hpp"

namespace tamsor::sim {
namespace {

using protocol::Command;
using protocol::NackError;
using protocol::ResponseCode;
using Kind = NackError::Kind;

// A data packet is one template plus framing; once SetTemplate is acked, the data phase waits for
// exactly this many bytes.
constexpr std::size_t DATA_PACKET_LEN = TEMPLATE_SIZE + protocol::DATA_FRAME_OVERHEAD;
constexpr std::uint32_t NOT_PRESSED = 1;  // IsPressFinger parameter while nothing is on the sensor
// These are the only rates ChangeBaudrate accepts; any other parameter is Nacked with
// InvalidBaudrate.
constexpr std::array<std::uint32_t, 5> MODULE_RATES = {9600, 19200, 38400, 57600, 115200};

std::uint32_t nack_code(Kind kind) {
    return NackError{kind, 0}.encode();
}

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::system_category(), what);
}

// Unlisted speeds map to 0, which never equals a nonzero module rate, so a line at such a speed
// counts as the wrong rate.
std::uint32_t speed_to_baud(speed_t speed) {
    switch (speed) {
        case B1200:
            return 1200;
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        case B460800:
            return 460800;
        case B921600:
            return 921600;
        default:
            return 0;
    }
}

// When `data` is set, its packet is appended to the response and goes out in the same write.
struct Answer {
    ResponseCode code = ResponseCode::Ack;
    std::uint32_t parameter = 0;
    std::optional<Bytes> data;  // a data packet following the response
};

}  // namespace

struct ModuleSim::Impl {
    ModuleSim& self;
    // The master end is made non-blocking and is read and written only by the serving thread.
    int master = -1;
    int slave = -1;   // held open so the master never sees a hang-up between clients
    int wake = -1;    // eventfd: stop request
    int notify = -1;  // inotify on the slave path: a client closed it
    std::string path;
    std::thread thread;
    // Set by the destructor; the serving loop, the spin-wait and write_all all check it so the
    // thread can be joined.
    std::atomic<bool> stopping{false};

    // Guards every field from here down to `led`; the public methods and the serving thread both
    // take it.
    mutable std::mutex mu;
    std::map<std::uint16_t, Bytes> slots;
    std::optional<std::string> pressed;
    // Either `pressed` or `cooperative` puts a finger down, and the cooperative finger wins in
    // finger().
    std::optional<std::string> cooperative;
    // Set after an accepted Enroll1 or Enroll2, or a BadFinger, so that the next IsPressFinger
    // reports the finger lifted once.
    bool cooperative_lift_pending = false;
    std::optional<Bytes> captured;  // template of the last captured image
    struct Enrollment {
        std::uint16_t slot;
        // The Enroll step (1 to 3) that is accepted next.
        int next_step;
        std::vector<Bytes> images;
    };
    std::optional<Enrollment> enrollment;
    struct ScriptedNack {
        std::uint32_t parameter;
        // How many more matching commands get this Nack; the entry is removed once it reaches
        // zero.
        int times;
    };
    std::map<std::uint16_t, ScriptedNack> nacks;
    // Nacks the next data packet with this raw parameter and is then cleared.
    std::optional<std::uint32_t> data_nack;
    bool corrupt_data = false;
    bool silent = false;
    // Bytes written ahead of the next answer and then cleared; send_garbage appends to them.
    Bytes garbage;
    // Extra wait added to the next answer only.
    std::chrono::milliseconds delay{0};
    // Zero disables wire-time emulation. A zero current_baud accepts input at any line rate.
    std::uint32_t wire_baud = 0;
    std::uint32_t current_baud = 0;
    CommandHook command_hook;
    AnswerHook answer_hook;
    // Every command packet is logged, including packets with a bad checksum and packets not
    // answered while silent.
    std::vector<ReceivedCommand> received;
    // Counts bytes discarded while resynchronising or while the line is at the wrong rate.
    std::size_t stray = 0;
    std::uint8_t security = 3;
    bool led = false;

    // Simulator thread only.
    Bytes rx;
    // When the first byte of what is in `rx` arrived: on a real line the host's bytes start
    // moving when they are written, so an answer's wire time counts from there, not from when
    // this thread got round to answering.
    std::chrono::steady_clock::time_point rx_since;
    struct PendingData {
        std::uint16_t slot;
        bool check_duplicates;
    };
    // Set when SetTemplate is acked; the next bytes are expected to be the data packet for that
    // slot.
    std::optional<PendingData> pending_data;

    // The path is valid and the thread is already serving when the constructor returns.
    Impl(ModuleSim& owner, SimOptions options) : self(owner) {
        wire_baud = options.wire_baud;
        current_baud = options.current_baud;
        termios raw{};
        ::cfmakeraw(&raw);
        // The slave starts raw at 115200, so with a module rate configured a client must set its
        // own rate before commands are heard.
        raw.c_cflag |= CLOCAL | CREAD;
        ::cfsetispeed(&raw, B115200);
        ::cfsetospeed(&raw, B115200);
        std::array<char, 128> name{};
        if (::openpty(&master, &slave, name.data(), &raw, nullptr) != 0) throw_errno("openpty");
        path = name.data();
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake < 0) throw_errno("eventfd");
        notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // Inotify is optional: if it fails, notify stays -1, serve() polls only two descriptors
        // and the exclusive flag is no longer cleared when a client closes.
        if (notify >= 0 && ::inotify_add_watch(notify, path.c_str(), IN_CLOSE) < 0) {
            ::close(notify);
            notify = -1;
        }
        // The thread is started last, after every descriptor it uses exists.
        thread = std::thread([this] { serve(); });
    }

    // Signalling the eventfd wakes the thread whether it is in poll, ppoll or write_all.
    // Descriptors are closed only after the join, so the thread never touches a closed one.
    ~Impl() {
        stopping = true;
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
        if (thread.joinable()) thread.join();
        for (int fd : {notify, wake, slave, master})
            if (fd >= 0) ::close(fd);
    }

    // ---- the serving thread ---------------------------------------------------------------

    void serve() {
        // The default 50 us timer slack would add to every emulated wire time.
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        std::array<std::uint8_t, 4096> buf{};
        while (!stopping) {
            std::array<pollfd, 3> fds{
                {{master, POLLIN, 0}, {wake, POLLIN, 0}, {notify, POLLIN, 0}}};
            // There is no timeout; the thread wakes only for input, a stop request or a close
            // event.
            int n = ::poll(fds.data(), notify >= 0 ? 3 : 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // A stop request ends serving even when input is waiting; any poll error other than
            // EINTR ends it as well.
            if (fds[1].revents) return;
            if (notify >= 0 && (fds[2].revents & POLLIN)) client_closed();
            if (fds[0].revents & POLLIN) {
                ssize_t got = ::read(master, buf.data(), buf.size());
                if (got > 0) received_bytes(std::span(buf.data(), static_cast<std::size_t>(got)));
            }
        }
    }

    // A pty keeps its exclusive flag after the client that set it is gone (the tty lives as
    // long as the master), so a non-root client could never open the port again. A real
    // device drops the flag on its last close; do the same.
    void client_closed() {
        std::array<char, 4096> events{};
        // All queued close events are drained so poll stops reporting them, and one TIOCNXCL
        // covers them all.
        while (::read(notify, events.data(), events.size()) > 0) {
        }
        ::ioctl(slave, TIOCNXCL);
    }

    // Compares the output speed the client set on the slave with the module's rate: with
    // current_baud 9600 and the client at B115200, 115200 differs and the input is noise. If
    // tcgetattr fails, the line counts as wrong.
    bool line_at_module_rate() {
        std::uint32_t rate;
        {
            std::lock_guard lock(mu);
            rate = current_baud;
        }
        if (rate == 0) return true;
        termios t{};
        if (::tcgetattr(master, &t) != 0) return false;  // the master reads the slave's settings
        return speed_to_baud(::cfgetospeed(&t)) == rate;
    }

    void received_bytes(std::span<const std::uint8_t> bytes) {
        // At the wrong rate, this chunk and anything already buffered are counted as stray and
        // dropped, and a pending data phase is cancelled.
        if (!line_at_module_rate()) {
            // At the wrong rate the module only sees noise.
            std::lock_guard lock(mu);
            stray += bytes.size() + rx.size();
            rx.clear();
            pending_data.reset();
            return;
        }
        // The arrival time is taken only when the buffer was empty, so a packet split across
        // several reads is timed from its first byte.
        if (rx.empty()) rx_since = std::chrono::steady_clock::now();
        rx.insert(rx.end(), bytes.begin(), bytes.end());
        // Every complete packet in the buffer is answered before returning to poll.
        while (!stopping) {
            // A data packet must start with 0x5A; anything else ends the data phase and the bytes
            // are parsed as commands.
            if (pending_data && !rx.empty() && rx[0] != 0x5A) pending_data.reset();
            if (pending_data) {
                if (rx.size() < DATA_PACKET_LEN) return;
                Bytes packet(rx.begin(), rx.begin() + DATA_PACKET_LEN);
                rx.erase(rx.begin(), rx.begin() + DATA_PACKET_LEN);
                auto target = *pending_data;
                pending_data.reset();
                serve_data(packet, target);
                continue;
            }
            // Resynchronise on the command start code.
            std::size_t skip = 0;
            // Stops at 0x55 followed by 0xAA, or at a 0x55 that is the last byte because its
            // partner may not have arrived yet. With rx = 12 55 AA …, skip is 1; with rx = 12 34,
            // everything is skipped.
            while (skip < rx.size() &&
                   !(rx[skip] == 0x55 && (skip + 1 == rx.size() || rx[skip + 1] == 0xAA)))
                ++skip;
            if (skip > 0) {
                std::lock_guard lock(mu);
                stray += skip;
                rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(skip));
            }
            if (rx.size() < protocol::PACKET_LEN) return;
            std::array<std::uint8_t, protocol::PACKET_LEN> packet{};
            std::copy_n(rx.begin(), packet.size(), packet.begin());
            rx.erase(rx.begin(), rx.begin() + protocol::PACKET_LEN);
            serve_command(packet);
        }
    }

    // The checksum is the low 16 bits of the sum of bytes 0 to 9, stored little-endian in bytes 10
    // and 11. The parameter is bytes 4 to 7 and the command is bytes 8 and 9, both little-endian.
    void serve_command(const std::array<std::uint8_t, protocol::PACKET_LEN>& p) {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < 10; ++i) sum += p[i];
        bool checksum_ok = static_cast<std::uint16_t>(sum) == (p[10] | (p[11] << 8));
        ReceivedCommand rc{static_cast<std::uint16_t>(p[8] | (p[9] << 8)),
                           static_cast<std::uint32_t>(p[4]) |
                               (static_cast<std::uint32_t>(p[5]) << 8) |
                               (static_cast<std::uint32_t>(p[6]) << 16) |
                               (static_cast<std::uint32_t>(p[7]) << 24)};
        // The hook is copied under the lock and called without it, so it may call ModuleSim
        // methods that take `mu`.
        CommandHook hook;
        {
            std::lock_guard lock(mu);
            received.push_back(rc);
            hook = command_hook;
        }
        if (hook) hook(self, rc);

        Answer answer;
        Bytes noise;
        std::chrono::milliseconds late{0};
        std::uint32_t wire = 0;
        {
            std::lock_guard lock(mu);
            // A silent module returns before anything is consumed, so SetTemplate arms no data
            // phase and the scripted garbage and delay wait for the next answered command.
            if (silent) return;
            answer = checksum_ok ? answer_command(rc)
                                 : Answer{ResponseCode::Nack, nack_code(Kind::CommErr), {}};
            noise = std::exchange(garbage, {});
            late = std::exchange(delay, std::chrono::milliseconds{0});
            wire = wire_baud;
        }
        send(rc, answer, std::move(noise), late, wire, protocol::PACKET_LEN);
    }

    void serve_data(const Bytes& packet, PendingData target) {
        Answer answer;
        Bytes noise;
        std::chrono::milliseconds late{0};
        std::uint32_t wire = 0;
        {
            std::lock_guard lock(mu);
            if (silent) return;
            answer = answer_data(packet, target);
            noise = std::exchange(garbage, {});
            late = std::exchange(delay, std::chrono::milliseconds{0});
            wire = wire_baud;
        }
        // Hooks see a data packet as SetTemplate with the slot as its parameter.
        send(ReceivedCommand{static_cast<std::uint16_t>(Command::SetTemplate), target.slot}, answer,
             std::move(noise), late, wire, packet.size());
    }

    // Garbage goes out at once, the answer after the scripted delay plus the wire time.
    void send(const ReceivedCommand& rc, const Answer& answer, Bytes noise,
              std::chrono::milliseconds late, std::uint32_t wire, std::size_t bytes_in) {
        if (!noise.empty()) write_all(noise);
        Bytes out;
        auto response = protocol::encode_response(answer.code, answer.parameter);
        out.insert(out.end(), response.begin(), response.end());
        if (answer.data) out.insert(out.end(), answer.data->begin(), answer.data->end());
        // The wire time is 10 bits per byte (start, eight data, stop) for the bytes in plus the
        // bytes out, counted from the first byte's arrival. For example, 24 bytes at 9600 baud
        // give 240 bits, which is 25000 us.
        auto due = std::chrono::steady_clock::now() + late;
        if (wire != 0) {
            auto bits = static_cast<std::uint64_t>(bytes_in + out.size()) * 10u;
            due = std::max(due, rx_since + late + std::chrono::microseconds(bits * 1'000'000u / wire));
        }
        // If the simulator stops while waiting, the answer is dropped and the answer hook is not
        // called.
        if (due > std::chrono::steady_clock::now() && !sleep_until(due)) return;
        write_all(out);
        AnswerHook hook;
        {
            std::lock_guard lock(mu);
            hook = answer_hook;
        }
        // The answer hook fires only after the answer has been written.
        if (hook) hook(rc, answer.code, answer.parameter);
    }

    // false when the simulator is stopping
    bool sleep_until(std::chrono::steady_clock::time_point deadline) {
        // A sleeping thread wakes tens of microseconds late (more on a virtual machine, whose
        // idle CPU must be woken first), which would add to every emulated wire time; the last
        // stretch is spent watching the clock instead.
        constexpr auto awake_for = std::chrono::microseconds(150);
        // With 2 ms left, ppoll sleeps about 1.85 ms; the next pass finds about 150 us left and
        // spins on the clock until the deadline.
        while (!stopping) {
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero()) return true;
            if (left <= awake_for) {
                while (!stopping && std::chrono::steady_clock::now() < deadline) {
                }
                return !stopping;
            }
            left -= awake_for;
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                        static_cast<long>(ns % 1'000'000'000)};
            pollfd fd{wake, POLLIN, 0};
            // A readable eventfd means a stop, so the wait is abandoned. A timeout or an EINTR
            // goes round the loop again.
            if (::ppoll(&fd, 1, &ts, nullptr) > 0) return false;
        }
        return false;
    }

    // The master is non-blocking, so on EAGAIN this waits for room or for a stop request. Any
    // other write error drops the rest of the bytes.
    void write_all(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty() && !stopping) {
            ssize_t n = ::write(master, bytes.data(), bytes.size());
            if (n > 0) {
                bytes = bytes.subspan(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;
            std::array<pollfd, 2> fds{{{master, POLLOUT, 0}, {wake, POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
        }
    }

    // ---- the module's behaviour (called with `mu` held) -----------------------------------

    static Answer ack(std::uint32_t parameter = 0) { return {ResponseCode::Ack, parameter, {}}; }
    static Answer nack(Kind kind) { return {ResponseCode::Nack, nack_code(kind), {}}; }

    bool finger_down() const { return cooperative.has_value() || pressed.has_value(); }
    // Requires finger_down() to be true.
    const std::string& finger() const { return cooperative ? *cooperative : *pressed; }

    // Slots are walked in ascending order, so the lowest slot holding an identical template is
    // returned.
    std::optional<std::uint16_t> slot_holding(const Bytes& t) const {
        for (const auto& [slot, stored] : slots)
            if (stored == t) return slot;
        return std::nullopt;
    }

    // A scripted Nack wins over everything, even for unknown codes. Next, an unknown code gets
    // InvalidParam. Only then does the modelled module answer.
    Answer answer_command(const ReceivedCommand& rc) {
        auto command = protocol::command_from_code(rc.code);
        Answer answer;
        if (auto it = nacks.find(rc.code); it != nacks.end()) {
            answer = {ResponseCode::Nack, it->second.parameter, {}};
            if (--it->second.times <= 0) nacks.erase(it);
        } else if (!command) {
            answer = nack(Kind::InvalidParam);
        } else {
            answer = module_answer(*command, rc.parameter);
        }
        // The low 16 bits of the parameter are the slot, and any nonzero high half turns off the
        // duplicate check: 0x00010005 targets slot 5 without it. A Nacked SetTemplate arms no data
        // phase.
        if (answer.code == ResponseCode::Ack && command == Command::SetTemplate)
            pending_data = PendingData{static_cast<std::uint16_t>(rc.parameter & 0xFFFF),
                                       (rc.parameter >> 16) == 0};
        // Flips the lowest bit of the data packet's last byte. The flag stays set until an answer
        // actually carries data.
        if (answer.data && corrupt_data) {
            corrupt_data = false;
            answer.data->back() ^= 0x01;
        }
        bool enroll_step = command == Command::Enroll1 || command == Command::Enroll2 ||
                           command == Command::Enroll3;
        // A cooperative user lifts after Enroll1 or Enroll2 is accepted, or after BadFinger,
        // including one that was scripted. Enroll3 ends the enrollment and asks for no lift.
        if (cooperative && enroll_step) {
            bool accepted = answer.code == ResponseCode::Ack && command != Command::Enroll3;
            bool bad_finger = answer.code == ResponseCode::Nack &&
                              NackError::decode(answer.parameter).kind == Kind::BadFinger;
            if (accepted || bad_finger) cooperative_lift_pending = true;
        }
        return answer;
    }

    Answer module_answer(Command command, std::uint32_t p) {
        // The truncated slot number is used only after in_range has been checked.
        auto in_range = p < SLOT_COUNT;
        auto slot = static_cast<std::uint16_t>(p);
        switch (command) {
            case Command::Open:
            case Command::Close:
            case Command::UsbInternalCheck:
            case Command::StandbyMode:
                return ack();
            case Command::ChangeBaudrate:
                if (std::find(MODULE_RATES.begin(), MODULE_RATES.end(), p) == MODULE_RATES.end())
                    return nack(Kind::InvalidBaudrate);
                // Heard from the next byte on; nothing is read before this Ack has gone out.
                if (current_baud != 0) current_baud = p;
                return ack();
            case Command::CmosLed:
                led = p != 0;
                return ack();
            case Command::SetSecurityLevel:
                if (p < 1 || p > 5) return nack(Kind::InvalidParam);
                security = static_cast<std::uint8_t>(p);
                return ack();
            case Command::GetSecurityLevel:
                return ack(security);
            case Command::IsPressFinger:
                // The cooperative finger stays down; IsPressFinger only reports a single lift
                // after each accepted step.
                if (cooperative && cooperative_lift_pending) {
                    cooperative_lift_pending = false;
                    return ack(NOT_PRESSED);
                }
                return ack(finger_down() ? 0 : NOT_PRESSED);
            case Command::Capture:
                if (!finger_down()) return nack(Kind::FingerIsNotPressed);
                // The template comes from the finger's name, so the same name always matches. It
                // stays captured after a lift until the next Capture.
                captured = template_for(finger());
                return ack();
            case Command::Identify: {
                // An empty database is reported before the capture is looked at, even if nothing
                // has been captured.
                if (slots.empty()) return nack(Kind::DbIsEmpty);
                auto match = captured ? slot_holding(*captured) : std::nullopt;
                if (!match) return nack(Kind::IdentifyFailed);
                return ack(*match);
            }
            case Command::Verify: {
                if (!in_range) return nack(Kind::InvalidPos);
                auto it = slots.find(slot);
                if (it == slots.end()) return nack(Kind::IsNotUsed);
                if (!captured || *captured != it->second) return nack(Kind::VerifyFailed);
                return ack();
            }
            case Command::EnrollCount:
                return ack(static_cast<std::uint32_t>(slots.size()));
            case Command::CheckEnrolled:
                if (!in_range) return nack(Kind::InvalidPos);
                return slots.contains(slot) ? ack() : nack(Kind::IsNotUsed);
            case Command::EnrollStart:
                if (!in_range) return nack(Kind::InvalidPos);
                if (slots.contains(slot)) return nack(Kind::IsAlreadyUsed);
                enrollment = Enrollment{slot, 1, {}};
                return ack();
            case Command::Enroll1:
            case Command::Enroll2:
            case Command::Enroll3:
                // The step number is the command code minus 0x22; enroll_step expects 1, 2 and 3
                // in that order.
                return enroll_step(static_cast<int>(command) - 0x22);
            case Command::GetTemplate: {
                if (!in_range) return nack(Kind::InvalidPos);
                auto it = slots.find(slot);
                if (it == slots.end()) return nack(Kind::IsNotUsed);
                return {ResponseCode::Ack, 0, protocol::encode_data(it->second)};
            }
            case Command::SetTemplate:
                // Only the low half is range-checked; the high half is the duplicate-check flag.
                if ((p & 0xFFFF) >= SLOT_COUNT) return nack(Kind::InvalidPos);
                return ack();  // the data packet follows
            case Command::DeleteId:
                if (!in_range) return nack(Kind::InvalidPos);
                return slots.erase(slot) ? ack() : nack(Kind::IsNotUsed);
            case Command::DeleteAll:
                if (slots.empty()) return nack(Kind::DbIsEmpty);
                slots.clear();
                return ack();
            default:
                return nack(Kind::IsNotSupported);
        }
    }

    // A step out of order or without EnrollStart gets TurnErr and leaves the enrollment as it was.
    // Each accepted step stores the last capture, even if it is the same image as before.
    Answer enroll_step(int step) {
        if (!enrollment || enrollment->next_step != step) return nack(Kind::TurnErr);
        if (!captured) return nack(Kind::BadFinger);
        enrollment->images.push_back(*captured);
        if (step < 3) {
            ++enrollment->next_step;
            return ack();
        }
        // After Enroll3 the enrollment is over whatever the outcome, so a failure needs a fresh
        // EnrollStart.
        auto done = *std::exchange(enrollment, std::nullopt);
        const Bytes& first = done.images.front();
        if (!std::all_of(done.images.begin(), done.images.end(),
                         [&](const Bytes& image) { return image == first; }))
            return nack(Kind::EnrollFailed);
        // A duplicate is Nacked with the other slot's number as the raw parameter: if finger "a"
        // is already in slot 2, enrolling it into slot 7 is Nacked with 2.
        if (auto other = slot_holding(first)) return {ResponseCode::Nack, *other, {}};
        slots[done.slot] = first;
        return ack();
    }

    Answer answer_data(const Bytes& packet, PendingData target) {
        // A scripted data Nack discards the packet unparsed and leaves the slot unchanged.
        if (data_nack) return {ResponseCode::Nack, *std::exchange(data_nack, std::nullopt), {}};
        auto parsed = protocol::parse_data(packet);
        if (!parsed) return nack(Kind::CommErr);
        if (target.check_duplicates) {
            auto other = slot_holding(parsed->payload);
            // Storing a slot's own template back into that same slot is not a duplicate.
            if (other && *other != target.slot) return {ResponseCode::Nack, *other, {}};
        }
        slots[target.slot] = std::move(parsed->payload);
        return ack();
    }
};

// Impl keeps the owner so the command hook can be handed the ModuleSim.
ModuleSim::ModuleSim(SimOptions options) : impl_(std::make_unique<Impl>(*this, options)) {}
ModuleSim::~ModuleSim() = default;

const std::string& ModuleSim::path() const {
    return impl_->path;
}

Bytes ModuleSim::template_for(std::string_view finger) {
    // FNV-1a of the name seeds a xorshift stream: stable across runs and platforms.
    std::uint64_t state = 0xcbf29ce484222325ull;
    for (unsigned char c : finger) state = (state ^ c) * 0x100000001b3ull;
    // A zero state would make the xorshift stream all zeros.
    if (state == 0) state = 1;
    Bytes out(TEMPLATE_SIZE);
    for (auto& b : out) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Each byte is bits 24 to 31 of the state after one xorshift step.
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return out;
}

void ModuleSim::press(std::string_view finger) {
    std::lock_guard lock(impl_->mu);
    // Takes effect at the next Capture; the cooperative finger, if set, still wins.
    impl_->pressed = std::string(finger);
}

void ModuleSim::lift() {
    std::lock_guard lock(impl_->mu);
    impl_->pressed.reset();
}

void ModuleSim::set_cooperative(std::optional<std::string> finger) {
    std::lock_guard lock(impl_->mu);
    impl_->cooperative = std::move(finger);
    // A lift pending for the previous cooperative user is dropped.
    impl_->cooperative_lift_pending = false;
}

// Slot and size are not checked here; an existing template is overwritten.
void ModuleSim::set_slot(std::uint16_t slot, Bytes template_bytes) {
    std::lock_guard lock(impl_->mu);
    impl_->slots[slot] = std::move(template_bytes);
}

void ModuleSim::clear_slot(std::uint16_t slot) {
    std::lock_guard lock(impl_->mu);
    impl_->slots.erase(slot);
}

std::optional<Bytes> ModuleSim::slot(std::uint16_t slot) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->slots.find(slot);
    if (it == impl_->slots.end()) return std::nullopt;
    return it->second;
}

std::vector<std::uint16_t> ModuleSim::occupied() const {
    std::lock_guard lock(impl_->mu);
    std::vector<std::uint16_t> out;
    out.reserve(impl_->slots.size());
    for (const auto& entry : impl_->slots) out.push_back(entry.first);
    return out;
}

void ModuleSim::nack_next(protocol::Command command, std::uint32_t nack_parameter, int times) {
    std::lock_guard lock(impl_->mu);
    auto code = static_cast<std::uint16_t>(command);
    // A count of zero or less removes any scripted Nack for the command.
    if (times <= 0)
        impl_->nacks.erase(code);
    else
        impl_->nacks[code] = {nack_parameter, times};
}

void ModuleSim::nack_next_data(std::uint32_t nack_parameter) {
    std::lock_guard lock(impl_->mu);
    // Replaces any earlier scripted data Nack, and is used once.
    impl_->data_nack = nack_parameter;
}

void ModuleSim::corrupt_next_data() {
    std::lock_guard lock(impl_->mu);
    impl_->corrupt_data = true;
}

void ModuleSim::set_silent(bool silent) {
    std::lock_guard lock(impl_->mu);
    impl_->silent = silent;
}

void ModuleSim::send_garbage(Bytes bytes) {
    std::lock_guard lock(impl_->mu);
    impl_->garbage.insert(impl_->garbage.end(), bytes.begin(), bytes.end());
}

// Replaces any earlier delay; only the next answer waits.
void ModuleSim::delay_next_answer(std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mu);
    impl_->delay = delay;
}

void ModuleSim::set_wire_baud(std::uint32_t baud) {
    std::lock_guard lock(impl_->mu);
    impl_->wire_baud = baud;
}

// Zero turns off the rate check; the new rate applies from the next chunk read.
void ModuleSim::set_current_baud(std::uint32_t baud) {
    std::lock_guard lock(impl_->mu);
    impl_->current_baud = baud;
}

std::uint32_t ModuleSim::current_baud() const {
    std::lock_guard lock(impl_->mu);
    return impl_->current_baud;
}

void ModuleSim::on_command(CommandHook hook) {
    std::lock_guard lock(impl_->mu);
    impl_->command_hook = std::move(hook);
}

void ModuleSim::on_answer(AnswerHook hook) {
    std::lock_guard lock(impl_->mu);
    impl_->answer_hook = std::move(hook);
}

std::vector<ReceivedCommand> ModuleSim::received() const {
    std::lock_guard lock(impl_->mu);
    return impl_->received;
}

// Commands with a bad checksum are counted too, since every received packet is logged.
std::size_t ModuleSim::count(protocol::Command command) const {
    std::lock_guard lock(impl_->mu);
    return static_cast<std::size_t>(std::count_if(
        impl_->received.begin(), impl_->received.end(),
        [&](const auto& rc) { return rc.code == static_cast<std::uint16_t>(command); }));
}

void ModuleSim::clear_received() {
    std::lock_guard lock(impl_->mu);
    impl_->received.clear();
}

std::uint8_t ModuleSim::security_level() const {
    std::lock_guard lock(impl_->mu);
    return impl_->security;
}

bool ModuleSim::led_on() const {
    std::lock_guard lock(impl_->mu);
    return impl_->led;
}

std::size_t ModuleSim::stray_bytes() const {
    std::lock_guard lock(impl_->mu);
    return impl_->stray;
}

}  // namespace tamsor::sim
