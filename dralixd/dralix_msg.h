// The request/reply record that client programs exchange with dralixd over
// System V message queues, and the result codes it carries back.
// Client programs include this header instead of declaring the layout.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int DRALIX_PAYLOAD_MAX = 1200;

// The system's message type word is a long (8 bytes on x86-64); the 1212
// bytes after it are the message text the queue carries. Packed to 4 so
// that the record holds no padding and sizeof less the type word is
// exactly that text.
#pragma pack(push, 4)
struct printer_msg {
    long mtype;                                 // 1 in every reply
    std::int32_t reply_queue;                   // identifier (not key) of the client's reply queue
    unsigned char payload[DRALIX_PAYLOAD_MAX];  // payload[0] is the command letter
    std::int32_t payload_len;
    std::int32_t result_code;
};
#pragma pack(pop)

// Size of the message text handed to msgsnd/msgrcv.
constexpr int PRINTER_MSG_TEXT_SIZE = 1212;

static_assert(offsetof(printer_msg, reply_queue) == sizeof(long));
static_assert(offsetof(printer_msg, payload) == sizeof(long) + 4);
static_assert(offsetof(printer_msg, payload_len) == sizeof(long) + 1204);
static_assert(offsetof(printer_msg, result_code) == sizeof(long) + 1208);
static_assert(sizeof(printer_msg) == sizeof(long) + PRINTER_MSG_TEXT_SIZE);

// Result codes beyond the printer's own status values (0 to 171).
constexpr std::int32_t DRALIX_NO_REPLY = 1000;        // no valid reply frame received
constexpr std::int32_t DRALIX_NOT_DELIVERED = 1001;   // frame not acknowledged, or length outside 1..1200
constexpr std::int32_t DRALIX_BAD_STATUS = 1002;      // printer status not in the known list
constexpr std::int32_t DRALIX_NOT_FOUND = 1007;       // printer name not in the configuration
constexpr std::int32_t DRALIX_PORT_FAILED = 1008;     // worker could not open its port for the request
constexpr std::int32_t DRALIX_CONF_UNREADABLE = 1009; // configuration file cannot be opened or read
