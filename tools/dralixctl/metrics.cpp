// dralixctl metrics: the exposition built from what dralixctl status
// gathers, so that both always agree.
#include "metrics.h"

#include "shown_text.h"
#include "state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Builds the Prometheus text from a daemon_status and can put it into a file for a collector. The
// text grows one metric at a time: family writes the HELP and TYPE lines, then sample adds the
// lines below them. The format wants the samples of a metric together, so the printers are gone
// through again for each metric instead of once for all. Printers that fail shown give no samples.
// write_textfile takes the finished text and swaps it in by rename, so a reader meets either the
// old file or the new one.
void family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// The labels arrive joined and escaped; with none the braces are left out, as in "dralixd_up 1".
void sample(std::string& out, const std::string& name, const std::string& labels, const std::string& value) {
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += value;
    out += '\n';
}

// The printers whose own figures are shown: served by the daemon, and
// their state readable by this account.
bool shown(const printer_status& p) { return p.served && p.state != "unknown"; }

std::string printer_label(const printer_status& p) { return "printer=\"" + label_text(p.name) + "\""; }

}  // namespace

std::string metrics_text(const daemon_status& st) {
    std::string out;
    family(out, "dralixd_up", "gauge", "Whether the dralixd supervisor runs (1) or not (0).");
    // When it is unknown whether the daemon runs, the sample is left out, since 0 would claim that
    // it is down.
    if (st.unknown.empty()) sample(out, "dralixd_up", "", st.supervisor != 0 ? "1" : "0");

    family(out, "dralixd_printer_up", "gauge",
           "Whether the printer's worker serves it (1), or it is failing, restarting or stopped (0).");
    for (const printer_status& p : st.printers) {
        if (!shown(p)) continue;
        // A worker still starting counts as up; other state words give 0.
        const bool up = p.state == "serving" || p.state == "starting";
        sample(out, "dralixd_printer_up", printer_label(p), up ? "1" : "0");
    }
    family(out, "dralixd_printer_failing_since_seconds", "gauge",
           "Unix time of the first failure of the printer's current failing run; 0 when it is not failing.");
    for (const printer_status& p : st.printers) {
        if (!shown(p)) continue;
        // The sample stays, with 0, while the printer is not failing, so the series does not come
        // and go.
        sample(out, "dralixd_printer_failing_since_seconds", printer_label(p),
               std::to_string(p.state == "failing" ? p.failing_since : 0));
    }
    family(out, "dralixd_requests_waiting", "gauge", "Requests waiting in the printer's queue.");
    for (const printer_status& p : st.printers) {
        if (shown(p) && p.waiting >= 0) sample(out, "dralixd_requests_waiting", printer_label(p), std::to_string(p.waiting));
    }

    family(out, "dralixd_requests_total", "counter",
           "Requests answered (or refused) by the printer's workers, by outcome: ok (status 0), status (another "
           "printer status), no_reply (1000), not_delivered (1001), port_failed (1008), refused, no_exchange.");
    for (const printer_status& p : st.printers) {
        // Without counters the samples are left out: zeros would look to Prometheus like counters
        // that were reset.
        if (!shown(p) || !p.counted) continue;
        // i is both the outcome's value and the index into requests, so the two must keep the same
        // order.
        for (int i = 0; i < REQUEST_OUTCOMES; ++i) {
            sample(out, "dralixd_requests_total",
                   printer_label(p) + ",outcome=\"" + outcome_name(static_cast<request_outcome>(i)) + "\"",
                   std::to_string(p.counters.requests[i]));
        }
    }
    struct plain_counter {
        const char* name;
        const char* help;
        long long printer_counters::*member;
    };
    // A row picks its field of printer_counters by member pointer, so one more plain counter needs
    // only a row here.
    static constexpr plain_counter COUNTERS[] = {
        {"dralixd_port_failures_total", "Times the printer's port or device server could not be opened, or was lost.",
         &printer_counters::port_failures},
        {"dralixd_port_reopens_total", "Times a new worker opened the printer's serial port again.",
         &printer_counters::port_reopens},
        {"dralixd_device_server_reconnects_total", "Times a new worker connected to the printer's device server again.",
         &printer_counters::reconnects},
    };
    for (const plain_counter& c : COUNTERS) {
        family(out, c.name, "counter", c.help);
        for (const printer_status& p : st.printers) {
            if (shown(p) && p.counted) sample(out, c.name, printer_label(p), std::to_string(p.counters.*(c.member)));
        }
    }

    family(out, "dralixd_exchange_seconds", "histogram", "Time taken by exchanges with the printer.");
    for (const printer_status& p : st.printers) {
        if (!shown(p) || !p.counted) continue;
        const std::string label = printer_label(p);
        long long below = 0;
        for (int i = 0; i <= EXCHANGE_BUCKETS; ++i) {
            // The stored counts are per bucket, but the format wants each le to include the lower
            // ones: 3, 2, 1 comes out as 3, 5, 6. The last turn, with i equal to EXCHANGE_BUCKETS,
            // has no bound and becomes +Inf, so exchange_buckets needs one slot more than there
            // are bounds. The final sum then serves as the count, which must equal the +Inf
            // bucket.
            below += p.counters.exchange_buckets[i];
            const std::string le = i < EXCHANGE_BUCKETS ? seconds_text(EXCHANGE_BUCKET_US[i]) : "+Inf";
            sample(out, "dralixd_exchange_seconds_bucket", label + ",le=\"" + le + "\"", std::to_string(below));
        }
        sample(out, "dralixd_exchange_seconds_sum", label, seconds_text(p.counters.exchange_us));
        sample(out, "dralixd_exchange_seconds_count", label, std::to_string(below));
    }
    return out;
}

std::string write_textfile(const std::string& dir, const std::string& text) {
    // Not ending in ".prom": the collector never reads a half-written file.
    const std::string final_path = dir + "/dralixd.prom";
    std::string temp = dir + "/.dralixd.prom.XXXXXX";
    // mkstemp replaces the X's in temp itself, so rename and unlink below use the real name. The
    // file sits in dir so that the rename stays within one file system.
    const int fd = mkstemp(temp.data());
    if (fd < 0) return terminal_text(dir) + ": " + std::strerror(errno);
    // Readable by the collector, which runs under an account of its own.
    int err = fchmod(fd, 0644) == 0 ? 0 : errno;
    std::size_t done = 0;
    // write may take only part of the text, so the loop goes on from done; a call interrupted by a
    // signal is tried again.
    while (err == 0 && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            err = errno;
        }
    }
    // Before the rename: otherwise a crash could leave the final name on a file whose contents had
    // not reached the disk.
    if (err == 0 && fsync(fd) != 0) err = errno;
    // Closed after an error as well, but the first error is the one reported.
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(temp.c_str(), final_path.c_str()) != 0) err = errno;
    if (err == 0) return "";
    (void)unlink(temp.c_str());
    return terminal_text(final_path) + ": " + std::strerror(err);
}
