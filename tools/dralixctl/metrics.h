// dralixctl metrics: the daemon's and its printers' figures in the
// Prometheus text exposition format (version 0.0.4), printed or written
// into node_exporter's textfile-collector folder.
#pragma once

#include "status.h"

#include <string>

// The exposition of `st`: every metric with its HELP and TYPE lines;
// samples only for what is known (no dralixd_up when whether the daemon
// runs is unknown; no printer samples for an entry the daemon does not
// serve or whose state this account may not read).
std::string metrics_text(const daemon_status& st);

// Writes `text` into DIR/dralixd.prom as node_exporter's textfile collector
// wants it: a temporary file in DIR (never read by the collector, whose
// names end in ".prom"), flushed to disk, then renamed over the old one.
// "" on success, else why not.
std::string write_textfile(const std::string& dir, const std::string& text);
