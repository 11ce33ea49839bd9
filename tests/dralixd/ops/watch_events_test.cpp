// dralixctl watch's events from successive looks at a runtime folder: each
// case a sequence of folders, and the events each step gives.
#include "watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The reason is kept only for the two phases that have one: in last_error for "failing", in
// disabled_reason for "disabled". With any other phase both stay empty and the reason passed is
// dropped.
watched_printer in_phase(const std::string& phase, const std::string& reason = "") {
    watched_printer p;
    p.phase = phase;
    p.last_error = phase == "failing" ? reason : "";
    p.disabled_reason = phase == "disabled" ? reason : "";
    return p;
}

// The count tells a new reply from one already seen: result 1000 with count 2 shown twice is one
// event, while count 3 at the same time 101 is another.
watched_printer replied(int result, long long count, long long at) {
    watched_printer p = in_phase("serving");
    p.served_result = result;
    p.served_count = count;
    p.served_at = at;
    p.served_letter = 'X';
    return p;
}

// The configuration outcome carries the supervisor's own pid and generation 1, as after a start,
// so going from running(10) to running(11) gives "stopped" and "started" but no "reloaded".
watched_folder running(long pid, std::map<std::string, watched_printer> printers = {}) {
    watched_folder f;
    f.supervisor = pid;
    f.printers = std::move(printers);
    f.has_config = true;
    f.config.pid = pid;
    f.config.generation = 1;
    f.config.accepted = true;
    return f;
}

// The pid here is the outcome's, apart from f.supervisor, so a case can pair supervisor 10 with an
// outcome left by 9, which must give no event.
watched_folder with_config(watched_folder f, long pid, long long generation, bool accepted,
                           const std::string& reason = "") {
    f.config.pid = pid;
    f.config.generation = generation;
    f.config.accepted = accepted;
    f.config.reason = reason;
    return f;
}

// "kind printer reason" per event.
std::string shown(const std::vector<watch_event>& events) {
    std::string out;
    for (const watch_event& e : events) {
        if (!out.empty()) out += "; ";
        // Both separators are written even when the printer and reason are empty, so a daemon
        // event ends in two spaces: "stopped  ".
        out += e.kind + " " + e.printer + " " + e.reason;
    }
    return out;
}

// There is one entry in events fewer than in steps; an entry is "" when its step gives nothing,
// and joins several events with "; ".
struct step_case {
    const char* name;
    std::vector<watched_folder> steps;  // the first is where watch starts
    std::vector<std::string> events;    // what each later step gives
};

TEST(WatchEvents, FromSuccessiveFolders) {
    const auto failing = in_phase("failing", "ERRO: porta");
    // In the first case "starting" does not end a failure: the second "failing" is silent and only
    // "serving" gives "restored". A printer missing from one folder is forgotten, so in the last
    // case its failure is told anew.
    const std::vector<step_case> cases = {
        {"a printer fails once across worker restarts, then serves",
         {running(10, {{"a", in_phase("serving")}}), running(10, {{"a", failing}}),
          running(10, {{"a", in_phase("starting")}}), running(10, {{"a", failing}}),
          running(10, {{"a", in_phase("serving")}}), running(10, {{"a", in_phase("serving")}})},
         {"failing a ERRO: porta", "", "", "restored a ", ""}},
        {"failing when watch starts: only its restoration",
         {running(10, {{"a", failing}}), running(10, {{"a", in_phase("serving")}})},
         {"restored a "}},
        {"disabled and enabled; an unknown phase changes nothing",
         {running(10, {{"a", in_phase("serving")}}), running(10, {{"a", in_phase("disabled", "by hand")}}),
          running(10, {{"a", in_phase("paused")}}), running(10, {{"a", in_phase("serving")}})},
         {"disabled a by hand", "", "enabled a "}},
        {"replies in doubt, each new one; an answered one is no event",
         {running(10, {{"a", replied(0, 1, 100)}}), running(10, {{"a", replied(1000, 2, 101)}}),
          running(10, {{"a", replied(1000, 2, 101)}}), running(10, {{"a", replied(1001, 3, 101)}}),
          running(10, {{"a", replied(0, 4, 102)}})},
         {"in_doubt a 1000: no valid reply from the printer", "",
          "in_doubt a 1001: the printer did not take the command", ""}},
        {"the daemon stops, and another starts",
         {running(10), watched_folder{}, running(11), running(12)},
         {"stopped  ", "started  ", "stopped  ; started  "}},
        {"reloads accepted and refused, each generation once",
         {running(10), with_config(running(10), 10, 2, true), with_config(running(10), 10, 2, true),
          with_config(running(10), 10, 3, false, "Configuracao velocidade incorreta [300]")},
         {"reloaded  ", "", "refused  Configuracao velocidade incorreta [300]"}},
        {"an outcome of another supervisor, or of a start, is no reload",
         {running(10), with_config(running(10), 9, 5, true), running(11)},
         {"", "stopped  ; started  "}},
        {"a printer removed and added back starts afresh",
         {running(10, {{"a", failing}}), running(10), running(10, {{"a", failing}})},
         {"", "failing a ERRO: porta"}},
    };
    for (const step_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Checked first because events[i - 1] below would otherwise read past the end.
        ASSERT_EQ(c.steps.size(), c.events.size() + 1);
        watch_memory memory;
        // The starting folder is only remembered and gives no events, which is why a printer
        // already failing there shows up only when restored.
        remember(memory, c.steps[0]);
        for (std::size_t i = 1; i < c.steps.size(); ++i) {
            // changes also brings memory up to this step, so each step is compared with the one
            // before it. The time is 0 because shown leaves it out.
            EXPECT_EQ(shown(changes(memory, c.steps[i], 0)), c.events[i - 1]) << "step " << i;
        }
    }
}

// The JSON line: the fixed fields first, the printer null for the daemon's
// events, texts from the folder escaped.
TEST(WatchEvents, JsonLines) {
    watch_memory memory;
    remember(memory, running(10, {{"a", in_phase("serving")}}));
    // The printers are in a map, so "a" comes before "caixa..." and its event is printers[0]. The
    // other name and its error hold a quote, a newline, a backslash and a control byte to be
    // escaped.
    watched_folder next = running(10, {{"caixa \"1\"\n", in_phase("failing", "ERRO: x \\ y\x01")},
                                       {"a", replied(1000, 1, 86400)}});
    next.printers["caixa \"1\"\n"].failing_since = 60;
    // The 3600 is the time of the look, 01:00:00Z in both events; "since" (60) and "at" (86400)
    // come from the folder instead.
    const auto printers = changes(memory, next, 3600);
    ASSERT_EQ(printers.size(), 2u);
    EXPECT_EQ(event_json(printers[0]),
              "{\"event\":\"in_doubt\",\"printer\":\"a\",\"time\":\"1970-01-01T01:00:00Z\","
              "\"reason\":\"1000: no valid reply from the printer\",\"result\":1000,\"command\":\"X\","
              "\"at\":\"1970-01-02T00:00:00Z\"}");
    EXPECT_EQ(event_json(printers[1]),
              "{\"event\":\"failing\",\"printer\":\"caixa \\\"1\\\"\\u000a\",\"time\":\"1970-01-01T01:00:00Z\","
              "\"reason\":\"ERRO: x \\\\ y\\u0001\",\"since\":\"1970-01-01T00:01:00Z\"}");
    // The empty folder has no supervisor, so the pid 10 in the event comes from memory. The two
    // printers that vanish with it give no events of their own.
    const auto stopped = changes(memory, watched_folder{}, 0);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(event_json(stopped[0]),
              "{\"event\":\"stopped\",\"printer\":null,\"time\":\"1970-01-01T00:00:00Z\",\"reason\":\"\",\"pid\":10}");
}

}  // namespace
