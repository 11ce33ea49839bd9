// The device word of a printer on a serial device server: tcp://HOST:PORT
// (a raw TCP stream, bytes as on the line) or rfc2217://HOST:PORT (Telnet
// with the COM-PORT-OPTION of RFC 2217); any other word is a device path.
//
// Contract: pure functions, no I/O, nothing printed. HOST is a name, an
// IPv4 address or an IPv6 address in brackets ("[::1]"); PORT is 1 to
// 65535 in decimal. The prefixes are lower case, as written here.
#pragma once

#include "conf.h"

#include <cstddef>
#include <cstdint>
#include <string>

enum class endpoint_kind { device, tcp, rfc2217 };

constexpr std::size_t ENDPOINT_HOST_MAX = 255;

struct endpoint {
    endpoint_kind kind = endpoint_kind::device;
    char host[ENDPOINT_HOST_MAX + 1] = "";
    char port[6] = "";
};

// The kind the word names by its prefix ("tcp://", "rfc2217://"), else
// endpoint_kind::device.
endpoint_kind endpoint_kind_of(const char* word);

// Fills `*ep` from `word`. Returns nullptr when the word is a device path
// or a well formed endpoint; otherwise why it is not (an English phrase).
const char* parse_endpoint(const char* word, endpoint* ep);

// A device path that looks like a misspelt device-server word: a prefix
// "tcp:" or "rfc2217:" in other letters or with other than two slashes
// ("TCP://h:1", "tcp:/h:1"). The word as it was likely meant ("tcp://h:1"),
// or "" when `word` is no such near miss (a device-server word, or a path).
std::string endpoint_near_miss(const char* word);

// Option bit the supervisor sets, beside the file's own, on every network
// entry whose endpoint word another entry names too: such a worker
// connects for each request only, so that the others get their turns (a
// server takes one connection per port).
constexpr std::uint32_t CONF_OPT_SHARED_ENDPOINT = 0x100;
void mark_shared_endpoints(conf_table* table);
