// The replay of link_model.h.
#include "link_model.h"

namespace linkmodel {
namespace {

// The model keeps its own bytes and limits: it judges the daemon's link and
// codec, so it takes nothing from them.
constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t ETX = 0x03;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;
constexpr int MAX_BLOCK = 1200;
constexpr int ATTEMPTS = 3;

// Deadlines are kept in whole seconds, with the fraction cut off. A wait begun at 1000.9 s with a
// time-out of 2 gets deadline 1002 and is over only once the clock shows 1003, which is 2.1 s
// later; begun at 1000.0 s it lasts 3 s.
std::int64_t Seconds(std::int64_t ns) { return ns / 1'000'000'000; }

// A cursor over the trace with the clock that goes with it. Only Next moves either of them; the
// other methods judge the place reached. The trace is held by reference, so it must outlive the
// Replay.
class Replay {
public:
    Replay(const std::vector<fakeport::Op>& trace, std::size_t pos, std::int64_t ns_before, std::optional<int> timeout)
        : trace_(trace), pos_(pos), now_(ns_before), timeout_(timeout)
    {
    }

    // Broken rule: the outcome is invalid.
    Outcome Broken(const char* why)
    {
        Outcome o;
        // `end` depends on how the rule broke: an operation of the wrong kind is not consumed and
        // `end` points at it, while one with the wrong byte has been consumed and `end` is one
        // past it.
        o.why = why;
        o.end = pos_;
        return o;
    }

    // The exchange ends here with `result`.
    Outcome Done(int result, std::vector<std::uint8_t> data = {})
    {
        // Leftover operations are not an error here. Where the exchange must have ended, the
        // caller tests AtEnd first; after an ACK, `end` simply tells where the following
        // operations start.
        Outcome o;
        o.valid = true;
        o.end = pos_;
        o.result = result;
        o.data = std::move(data);
        return o;
    }

    bool AtEnd() const { return pos_ == trace_.size(); }

    // The next operation, which must be of `kind`.
    const fakeport::Op* Next(fakeport::Op::Kind kind)
    {
        if (AtEnd() || trace_[pos_].kind != kind)
            return nullptr;
        const fakeport::Op* op = &trace_[pos_++];
        // The clock is the recorded one, so a deadline is judged by the time at which the
        // operation returned.
        now_ = op->ns_after;
        return op;
    }

    void StartDeadline()
    {
        // Both an unknown time-out and 0 leave the deadline unset; Check tells the two apart.
        if (timeout_ && *timeout_ != 0)
            deadline_ = Seconds(now_) + *timeout_;
    }

    enum class Wait { go_on, stop, broken };

    // The test made after a read (or a data byte) that did not end a wait.
    Wait Check(bool lost)
    {
        // A lost line stays lost for the rest of the exchange, later attempts included.
        lost_ = lost_ || lost;
        const bool must = lost_ || (timeout_ && *timeout_ != 0 && Seconds(now_) > deadline_);
        // Once a stop is due, the trace must end right here: one more operation means that the
        // link went on too long.
        if (must)
            return AtEnd() ? Wait::stop : Wait::broken;
        if (!timeout_ && AtEnd())
            return Wait::stop;  // an unknown deadline may have passed
        // A trace that ends too early is not caught here: the caller's following Next finds no
        // operation and reports the broken rule.
        return Wait::go_on;
    }

    const std::optional<int>& Timeout() const { return timeout_; }

private:
    const std::vector<fakeport::Op>& trace_;
    std::size_t pos_;
    std::int64_t now_;
    std::optional<int> timeout_;
    std::int64_t deadline_ = 0;
    bool lost_ = false;
};

}  // namespace

Outcome Trans(const std::vector<fakeport::Op>& trace, std::size_t pos, std::int64_t ns_before,
              std::span<const std::uint8_t> data, std::optional<int> timeout)
{
    Replay r(trace, pos, ns_before, timeout);
    using Op = fakeport::Op;
    if (data.empty() || data.size() > MAX_BLOCK)
        return r.AtEnd() ? r.Done(0) : r.Broken("a length out of bounds touched the line");
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        if (!r.Next(Op::flush))
            return r.Broken("no input flush before the frame");
        // The byte is compared before `ok` is looked at, so even a write that failed must have
        // carried the right byte.
        auto put = [&](std::uint8_t byte) -> int {  // 1 written, 0 failed, -1 broken
            const Op* op = r.Next(Op::write);
            if (op == nullptr || op->value != byte)
                return -1;
            return op->ok ? 1 : 0;
        };
        int w = put(STX);
        if (w < 0)
            return r.Broken("frame does not start with STX");
        if (w == 0)
            return r.AtEnd() ? r.Done(0) : r.Broken("went on after a failed write");
        // The check byte is the XOR of STX, the data and ETX. For the single data byte 0x41: 0x02
        // ^ 0x41 = 0x43, then ^ 0x03 = 0x40.
        std::uint8_t bcc = STX;
        for (std::size_t i = 0; i < data.size(); ++i) {
            w = put(data[i]);
            if (w < 0)
                return r.Broken("frame data differs from the block");
            if (w == 0)
                return r.AtEnd() ? r.Done(0) : r.Broken("went on after a failed write");
            bcc ^= data[i];
        }
        w = put(ETX);
        if (w < 0)
            return r.Broken("frame data not followed by ETX");
        if (w == 0)
            return r.AtEnd() ? r.Done(0) : r.Broken("went on after a failed write");
        bcc ^= ETX;
        w = put(bcc);
        if (w < 0)
            return r.Broken("wrong block check byte sent");
        if (w == 0)
            return r.AtEnd() ? r.Done(0) : r.Broken("went on after a failed write");
        // One deadline covers the whole wait for the answer, counted from the write of the check
        // byte; dropped frames do not renew it.
        r.StartDeadline();
        // Where the printer's own frame stands, when one began in place of
        // the answer: it is read to its end and dropped.
        enum class place { answer, data, check } at = place::answer;
        std::size_t skipped = 0;
        bool refused = false;
        while (!refused) {
            const Op* op = r.Next(Op::read);
            if (op == nullptr)
                return r.Broken("no read for the acknowledgement");
            if (op->ok) {
                const place before = at;
                switch (at) {
                case place::answer:
                    if (op->value == ACK)
                        return r.Done(1);
                    // Not only NAK: any byte other than ACK and STX refuses the frame. The
                    // deadline is not tested on this path, so the next attempt starts even when
                    // the time is up.
                    if (op->value != STX) {
                        refused = true;  // a refusal: the next attempt
                        continue;
                    }
                    at = place::data;
                    skipped = 0;
                    break;
                // An ACK value inside the dropped frame is data and not an answer. Without an ETX
                // the frame is given up at its 1201st data byte, and the byte after that is again
                // read as an answer.
                case place::data:
                    if (op->value == ETX)
                        at = place::check;
                    else if (++skipped > MAX_BLOCK)
                        at = place::answer;
                    break;
                // The dropped frame's check byte may have any value; it is not verified.
                case place::check: at = place::answer; break;
                }
                // A byte read: no test of the deadline, but at the end of a
                // dropped frame (a printer sending frames without end).
                if (before == place::answer || at != place::answer)
                    continue;
                switch (r.Check(false)) {
                case Replay::Wait::stop: return r.Done(0);
                case Replay::Wait::broken: return r.Broken("went on past the deadline after a dropped frame");
                case Replay::Wait::go_on: break;
                }
                continue;
            }
            switch (r.Check(op->lost)) {
            case Replay::Wait::stop: return r.Done(0);
            case Replay::Wait::broken: return r.Broken("waited past the deadline or a lost line");
            case Replay::Wait::go_on: break;
            }
        }
    }
    return r.Done(0);
}

Outcome Rec(const std::vector<fakeport::Op>& trace, std::size_t pos, std::int64_t ns_before, int capacity,
            std::optional<int> timeout)
{
    Replay r(trace, pos, ns_before, timeout);
    using Op = fakeport::Op;
    if (capacity <= 0 || capacity > MAX_BLOCK)
        return r.AtEnd() ? r.Done(0) : r.Broken("a capacity out of bounds touched the line");
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        r.StartDeadline();
        for (;;) {
            const Op* op = r.Next(Op::read);
            if (op == nullptr)
                return r.Broken("no read while awaiting STX");
            // STX ends the wait without a deadline test, even if it came late. Any other byte goes
            // through Check, so noise on the line cannot prolong the wait.
            if (op->ok && op->value == STX)
                break;
            switch (r.Check(op->lost)) {
            case Replay::Wait::stop: return r.Done(0);
            case Replay::Wait::broken: return r.Broken("awaited STX past the deadline or a lost line");
            case Replay::Wait::go_on: break;
            }
        }
        std::vector<std::uint8_t> gathered;
        std::uint8_t bcc = STX;
        r.StartDeadline();
        for (;;) {
            // Tested before the read, so ETX must come while there is still room: with capacity 3,
            // two data bytes and ETX are accepted, but a third data byte ends the exchange with 0
            // and no NAK.
            if (static_cast<int>(gathered.size()) == capacity)
                return r.AtEnd() ? r.Done(0) : r.Broken("went on with the capacity full");
            const Op* op = r.Next(Op::read);
            if (op == nullptr)
                return r.Broken("no read while gathering data");
            if (op->ok) {
                // Done before the ETX test because ETX counts in the check byte.
                bcc ^= op->value;
                if (op->value == ETX)
                    break;
                gathered.push_back(op->value);
            }
            switch (r.Check(op->lost)) {
            case Replay::Wait::stop: return r.Done(0);
            case Replay::Wait::broken: return r.Broken("gathered past the deadline or a lost line");
            case Replay::Wait::go_on: break;
            }
        }
        // Awaiting STX, gathering and awaiting the check byte each get a fresh deadline.
        r.StartDeadline();
        std::uint8_t received = 0;
        for (;;) {
            const Op* op = r.Next(Op::read);
            if (op == nullptr)
                return r.Broken("no read for the block check byte");
            if (op->ok) {
                received = op->value;
                break;
            }
            switch (r.Check(op->lost)) {
            case Replay::Wait::stop: return r.Done(0);
            case Replay::Wait::broken: return r.Broken("awaited the block check past the deadline");
            case Replay::Wait::go_on: break;
            }
        }
        const bool good = received == bcc;
        const Op* answer = r.Next(Op::write);
        if (answer == nullptr || answer->value != (good ? ACK : NAK))
            return r.Broken(good ? "a good frame was not acknowledged" : "a bad frame was not refused with NAK");
        // Even a good frame yields 0 and no data when its ACK could not be written.
        if (!answer->ok)
            return r.AtEnd() ? r.Done(0) : r.Broken("went on after a failed write");
        if (good)
            return r.Done(1, std::move(gathered));
    }
    // Reached after the third bad frame, which has also been answered with NAK.
    return r.Done(0);
}

}  // namespace linkmodel
