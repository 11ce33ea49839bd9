// Tagged requests for the fault tests: each carries an id that an echoing
// simulated printer sends back, so that a reply can be matched to its
// request by content.
#pragma once

#include "support.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <sys/msg.h>

namespace dtest {

// Bytes sent for a tagged request: the letter, four id digits, the three
// time-out digits of `g`, seventeen more id digits.
constexpr int TAG_LEN = 25;
// What an echoing printer puts before the echoed command: a blank and the
// status 000.
constexpr std::string_view ECHO_STATUS = " 000";

// `g` (reply time-out from its digits: "000" gives 1 second) or `C` (sends
// payload_len bytes, 90 seconds), tagged with `who` and `seq`. The rest of
// the payload is a pattern, so that a reply's untouched tail shows too.
inline printer_msg tagged(unsigned char letter, unsigned who, unsigned long seq) {
    printer_msg m = patterned(letter, TAG_LEN);
    char text[TAG_LEN + 1];
    std::snprintf(text, sizeof text, "%c%04u000%017lu", letter, who % 10000, seq);
    std::memcpy(m.payload, text, TAG_LEN);
    return m;
}

// Why `reply` is not what `request` should get back with `code`, or "" when
// it is. Code 0: the echo of the request's bytes after the status, the
// rest of the payload untouched; any other code: the request record as it
// was, with that code.
inline std::string mismatch(const printer_msg& request, const printer_msg& reply, int code) {
    if (reply.mtype != 1) return "mtype " + std::to_string(reply.mtype);
    if (reply.reply_queue != request.reply_queue) return "reply_queue differs";
    if (reply.result_code != code) {
        return "result_code " + std::to_string(reply.result_code) + ", expected " + std::to_string(code);
    }
    printer_msg expected = request;
    if (code == 0) {
        const std::size_t echo = ECHO_STATUS.size() + TAG_LEN;
        std::memcpy(expected.payload, ECHO_STATUS.data(), ECHO_STATUS.size());
        std::memcpy(expected.payload + ECHO_STATUS.size(), request.payload, TAG_LEN);
        expected.payload_len = static_cast<int>(echo);
    }
    if (reply.payload_len != expected.payload_len) return "payload_len " + std::to_string(reply.payload_len);
    if (std::memcmp(reply.payload, expected.payload, sizeof reply.payload) != 0) {
        return "payload " + to_hex(reply.payload, TAG_LEN + 4) + ", expected " + to_hex(expected.payload, TAG_LEN + 4);
    }
    return "";
}

// Sends `request` to the printer queue of `key` with a private reply queue
// (its id goes into `request`, for mismatch) and waits for the reply.
inline std::optional<printer_msg> ask(int key, printer_msg& request, std::chrono::milliseconds limit) {
    const int id = msgget(key, 0);
    if (id == -1) return std::nullopt;
    reply_queue replies;
    request.reply_queue = replies.id();
    if (msgsnd(id, &request, PRINTER_MSG_TEXT_SIZE, 0) != 0) return std::nullopt;
    return replies.wait(limit);
}

// The hex line a simulated printer records for a tagged request.
inline std::string recorded(const printer_msg& request) { return to_hex(request.payload, TAG_LEN); }

}  // namespace dtest
