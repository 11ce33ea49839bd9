// Device words that name a serial device server: tcp:// and rfc2217://.
#include "endpoint.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Sorts a device word into a plain path, a raw TCP endpoint or an RFC 2217 endpoint, and splits
// the latter two into host and port. Everything rests on the prefix test of endpoint_kind_of: the
// parser, the near-miss hint and the marking of shared entries each ask it first. The functions
// keep no state between calls and may be called in any order.
constexpr char TCP_PREFIX[] = "tcp://";
constexpr char RFC2217_PREFIX[] = "rfc2217://";

bool host_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_'; }
bool ipv6_char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.'; }

}  // namespace

endpoint_kind endpoint_kind_of(const char* word) {
    if (std::strncmp(word, TCP_PREFIX, sizeof TCP_PREFIX - 1) == 0) return endpoint_kind::tcp;
    if (std::strncmp(word, RFC2217_PREFIX, sizeof RFC2217_PREFIX - 1) == 0) return endpoint_kind::rfc2217;
    return endpoint_kind::device;
}

// The kind is set before the checks, but host and port are filled only once all of them have
// passed; after an error both are still empty.
const char* parse_endpoint(const char* word, endpoint* ep) {
    *ep = endpoint{};
    ep->kind = endpoint_kind_of(word);
    if (ep->kind == endpoint_kind::device) return nullptr;
    const char* p = word + (ep->kind == endpoint_kind::tcp ? sizeof TCP_PREFIX : sizeof RFC2217_PREFIX) - 1;
    const char* host = p;
    std::size_t host_len = 0;
    const char* rest = nullptr;
    if (*p == '[') {
        const char* close = std::strchr(p, ']');
        if (close == nullptr) return "IPv6 address without its closing bracket";
        host = p + 1;
        host_len = static_cast<std::size_t>(close - host);
        if (host_len == 0) return "no host";
        bool colon = false;
        for (std::size_t i = 0; i < host_len; ++i) {
            if (!ipv6_char(host[i])) return "brackets hold no IPv6 address";
            colon = colon || host[i] == ':';
        }
        if (!colon) return "brackets hold no IPv6 address";
        rest = close + 1;
    } else {
        const char* colon = std::strchr(p, ':');
        if (colon == nullptr) return "no port";
        if (std::strchr(colon + 1, ':') != nullptr) return "IPv6 address without brackets";
        host_len = static_cast<std::size_t>(colon - p);
        if (host_len == 0) return "no host";
        for (std::size_t i = 0; i < host_len; ++i) {
            if (!host_char(host[i])) return "host is not a name or an address";
        }
        rest = colon;
    }
    if (host_len > ENDPOINT_HOST_MAX) return "host name too long";
    if (*rest != ':' || rest[1] == '\0') return "no port";
    const char* port = rest + 1;
    long value = 0;
    std::size_t digits = 0;
    for (; port[digits] != '\0'; ++digits) {
        // Stopping at a sixth digit keeps value at 99999 or less, so it cannot overflow; "00080"
        // passes and is stored as "80", "000080" does not.
        if (port[digits] < '0' || port[digits] > '9' || digits >= 5) return "port is not 1 to 65535";
        value = value * 10 + (port[digits] - '0');
    }
    if (value < 1 || value > 65535) return "port is not 1 to 65535";
    std::memcpy(ep->host, host, host_len);
    ep->host[host_len] = '\0';
    std::snprintf(ep->port, sizeof ep->port, "%ld", value);
    return nullptr;
}

std::string endpoint_near_miss(const char* word) {
    if (endpoint_kind_of(word) != endpoint_kind::device) return "";
    const char* colon = std::strchr(word, ':');
    if (colon == nullptr) return "";
    std::string scheme(word, static_cast<std::size_t>(colon - word));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "tcp" && scheme != "rfc2217") return "";
    const char* rest = colon + 1;
    while (*rest == '/') ++rest;
    return scheme + "://" + rest;
}

void mark_shared_endpoints(conf_table* table) {
    const int n = table->num_printers;
    for (int i = 0; i < n; ++i) {
        printer_conf& e = table->printers[i];
        if (endpoint_kind_of(e.tty_path) == endpoint_kind::device) continue;
        // Only entry i is marked here; its partner gets the bit on its own turn of the outer loop.
        // The bit is added, never cleared.
        for (int j = 0; j < n; ++j) {
            if (j != i && std::strcmp(e.tty_path, table->printers[j].tty_path) == 0) {
                e.options |= CONF_OPT_SHARED_ENDPOINT;
                break;
            }
        }
    }
}
