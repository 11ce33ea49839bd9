// The check printer's STX/ETX exchanges.
#include "exchange.h"

#include <array>
#include <cstring>

#include "port_io.h"

namespace dralixser {
namespace {

// Time the printer has to answer a command frame; it answers at once when
// it is there, so this only has to cover a slow line and a busy host.
constexpr std::uint64_t ANSWER_TIMEOUT_MS = 3000;
// Within a reply frame each byte must follow the previous one this soon;
// even at 1200 baud a byte takes under 10 ms, so this only ends a frame the
// printer gave up on.
constexpr std::uint64_t BYTE_GAP_MS = 2000;
// With a time-out of 0 or less a reply is looked for this long.
constexpr std::uint64_t SHORT_LOOK_MS = 100;

std::string_view one_byte(const std::uint8_t& byte) {
    return {reinterpret_cast<const char*>(&byte), 1};
}

enum class FrameResult { good, bad_check, failed };

// Waits for the STX, then gathers the data and checks the block check byte.
FrameResult read_frame(HANDLE port, std::uint64_t stx_wait_ms, std::array<char, MAX_REPLY_DATA>& data,
                       std::size_t& count) {
    TickDeadline stx_deadline(stx_wait_ms);
    while (true) {
        ReadResult r = read_byte(port, stx_deadline);
        if (r.status != ReadStatus::byte) return FrameResult::failed;
        if (r.byte == STX) break;
    }
    count = 0;
    std::uint8_t bcc = STX;
    while (true) {
        TickDeadline gap(BYTE_GAP_MS);
        ReadResult r = read_byte(port, gap);
        if (r.status != ReadStatus::byte) return FrameResult::failed;
        bcc ^= r.byte;
        if (r.byte == ETX) break;
        if (count == data.size()) return FrameResult::failed;
        data[count++] = static_cast<char>(r.byte);
    }
    TickDeadline gap(BYTE_GAP_MS);
    ReadResult check = read_byte(port, gap);
    if (check.status != ReadStatus::byte) return FrameResult::failed;
    return check.byte == bcc ? FrameResult::good : FrameResult::bad_check;
}

}  // namespace

std::string make_frame(std::string_view data) {
    std::string frame;
    frame.reserve(data.size() + 3);
    frame += static_cast<char>(STX);
    frame += data;
    frame += static_cast<char>(ETX);
    std::uint8_t bcc = 0;
    for (char c : frame) bcc ^= static_cast<std::uint8_t>(c);
    frame += static_cast<char>(bcc);
    return frame;
}

bool send_command(HANDLE port, std::string_view data) {
    const std::string frame = make_frame(data);
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        // Whatever is waiting now cannot be the answer to this frame.
        if (!PurgeComm(port, PURGE_RXCLEAR)) return false;
        if (!write_all(port, frame)) return false;
        TickDeadline deadline(ANSWER_TIMEOUT_MS);
        ReadResult answer = read_byte(port, deadline);
        if (answer.status == ReadStatus::failed) return false;
        if (answer.status == ReadStatus::byte && answer.byte == ACK) return true;
    }
    return false;
}

bool receive_reply(HANDLE port, int timeout_seconds, char* area) {
    const std::uint64_t stx_wait_ms =
        timeout_seconds > 0 ? static_cast<std::uint64_t>(timeout_seconds) * 1000 : SHORT_LOOK_MS;
    std::array<char, MAX_REPLY_DATA> data{};
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        std::size_t count = 0;
        switch (read_frame(port, stx_wait_ms, data, count)) {
        case FrameResult::failed: return false;
        case FrameResult::bad_check:
            if (!write_all(port, one_byte(NAK))) return false;
            continue;
        case FrameResult::good:
            if (!write_all(port, one_byte(ACK))) return false;
            std::memcpy(area, data.data(), count);
            area[count] = '\0';
            return true;
        }
    }
    return false;
}

}  // namespace dralixser
