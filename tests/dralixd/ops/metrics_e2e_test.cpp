// The printers' counters and dralixctl metrics on the installed daemon with
// simulated printers: the counters through a worker's death and reloads,
// and the metrics as promtool, a real node_exporter (textfile collector)
// and a real Prometheus server read them, each on its own loopback port.
#include "run_program.h"
#include "ser2net.h"
#include "support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace dtest {
namespace {

using test_support::child_process;
using test_support::free_loopback_port;
using test_support::spawn_options;

// dralixctl for the test's daemon: its folder and its own runtime folder.
run_result dralixctl(const daemon_run& d, const std::vector<std::string>& args) {
    std::vector<std::string> all{"-C", d.dir().string(), "--runtime-dir", (d.dir() / "dralixd.run").string()};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(DRALIXCTL_BIN, all);
}

// The JSON object of one printer in `dralixctl status --json`.
std::string printer_json(const daemon_run& d, const std::string& name) {
    const std::string json = dralixctl(d, {"status", "--json"}).out;
    const std::string start = "{\"name\":\"" + name + "\"";
    const auto at = json.find(start);
    if (at == std::string::npos) return {};
    const auto next = json.find("{\"name\":", at + 1);
    return json.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The counters of a printer as its JSON gives them, in one line for the
// assertions: "ok=N status=N no_exchange=N refused=N exchanges=N reopens=N".
std::string counters_of(const std::string& json) {
    const auto number = [&](const std::string& field) -> std::string {
        const auto at = json.find("\"" + field + "\":");
        if (at == std::string::npos) return "?";
        return std::to_string(std::strtol(json.c_str() + at + field.size() + 3, nullptr, 10));
    };
    return "ok=" + number("ok") + " status=" + number("status") + " no_exchange=" + number("no_exchange") +
           " refused=" + number("refused") + " exchanges=" + number("count") + " reopens=" + number("port_reopens");
}

// The worker of a printer as dralixctl status names it (0: none).
long worker_of(const daemon_run& d, const std::string& name) {
    const std::string json = printer_json(d, name);
    const auto at = json.find("\"worker\":");
    return at == std::string::npos ? 0 : std::strtol(json.c_str() + at + 9, nullptr, 10);
}

void write_conf(const fs::path& dir, const std::vector<conf_line>& lines) {
    std::ofstream(dir / "arq_conf.tmp", std::ios::binary) << conf_text_of(lines);
    fs::rename(dir / "arq_conf.tmp", dir / "arq_conf.dat");
}

void reload_and_wait(daemon_run& d, std::size_t reloads) {
    ASSERT_EQ(kill(d.pid(), SIGHUP), 0);
    ASSERT_TRUE(eventually([&] { return count_of(d.err_text(), "AVISO: Configuracao recarregada") == reloads; }))
        << d.err_text();
}

TEST(Counters, KeptAcrossAKilledWorkerAndAnUnrelatedReloadResetForAChangedEntry) {
    scratch_dir links;
    queue_keys keys;
    // "c" is answered with status 20.
    sim_printer sim1(links.path() / "p1", {"--reply-for", "c= 020"});
    sim_printer sim2(links.path() / "p2", {});
    const int key1 = keys.add();
    const int key2 = keys.add();
    std::vector<conf_line> conf{{"caixa1", key1, sim1.link().string()}, {"caixa2", key2, sim2.link().string()}};
    daemon_run d(conf);
    const auto ask = [&](int key, const char* request) {
        const printer_msg reply = exchange(key, make_request(request), SOON).value_or(printer_msg{});
        return reply.result_code;
    };
    const auto counters_become = [&](const std::string& want) {
        std::string got;
        const bool ok = eventually([&] { return (got = counters_of(printer_json(d, "caixa1"))) == want; });
        EXPECT_TRUE(ok) << "want " << want << "\ngot  " << got << "\n" << printer_json(d, "caixa1") << d.err_text();
    };

    // A record too short to be a request is refused, and counted.
    ASSERT_TRUE(eventually([&] { return msgget(key1, 0) != -1; })) << d.err_text();
    printer_msg junk = make_request("s");
    junk.mtype = 1;
    ASSERT_EQ(msgsnd(msgget(key1, 0), &junk, 10, 0), 0);
    ASSERT_EQ(ask(key1, "s"), 0) << d.err_text();
    ASSERT_EQ(ask(key1, "c"), 20) << d.err_text();
    // A letter without an exchange comes back with the code it was sent with.
    ASSERT_EQ(ask(key1, "A"), 0) << d.err_text();
    counters_become("ok=1 status=1 no_exchange=1 refused=1 exchanges=2 reopens=0");
    EXPECT_TRUE(has(printer_json(d, "caixa1"), "\"buckets\":{\"0.002\":")) << printer_json(d, "caixa1");
    EXPECT_TRUE(has(printer_json(d, "caixa1"), "\"+Inf\":2}")) << printer_json(d, "caixa1");

    // A killed worker: its successor counts on, and counts the port reopened.
    const long first = worker_of(d, "caixa1");
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
        const long now = worker_of(d, "caixa1");
        return now != 0 && now != first;
    })) << d.err_text();
    ASSERT_EQ(ask(key1, "s"), 0) << d.err_text();
    counters_become("ok=2 status=1 no_exchange=1 refused=1 exchanges=3 reopens=1");

    // Another printer's entry changed: this one's worker and counters stay.
    const long kept_worker = worker_of(d, "caixa1");
    conf[1].speed = "4800";
    write_conf(d.dir(), conf);
    reload_and_wait(d, 1);
    ASSERT_EQ(ask(key1, "s"), 0) << d.err_text();
    counters_become("ok=3 status=1 no_exchange=1 refused=1 exchanges=4 reopens=1");
    EXPECT_EQ(worker_of(d, "caixa1"), kept_worker);

    // Its own entry changed: a new worker, and the counters start again.
    conf[0].speed = "4800";
    write_conf(d.dir(), conf);
    reload_and_wait(d, 2);
    ASSERT_TRUE(eventually([&] {
        const long now = worker_of(d, "caixa1");
        return now != 0 && now != kept_worker;
    })) << d.err_text();
    ASSERT_EQ(ask(key1, "s"), 0) << d.err_text();
    counters_become("ok=1 status=0 no_exchange=0 refused=0 exchanges=1 reopens=0");
    EXPECT_EQ(count_of(d.fault_text(), "ERRO:"), 1u) << "the refusal's line alone: " << d.fault_text();
}

// The path of `tool`, "" when it is not installed. A missing tool skips
// the test, unless QRB_REQUIRE_TOOLS=1 (CI) where it fails it.
std::string tool_path(const std::string& tool) {
    run_result found = run_program("sh", {"-c", "command -v " + tool});
    while (!found.out.empty() && found.out.back() == '\n') found.out.pop_back();
    if (found.status == 0 && !found.out.empty()) return found.out;
    const char* required = std::getenv("QRB_REQUIRE_TOOLS");
    if (required != nullptr && std::string(required) == "1") {
        ADD_FAILURE() << tool << " missing (scripts/install-deps.sh installs it), and QRB_REQUIRE_TOOLS=1";
    }
    return "";
}

// One HTTP GET on 127.0.0.1: the response's body, or "" when there is none.
std::string http_get(int port, const std::string& path) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) response.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    const auto body = response.find("\r\n\r\n");
    return body == std::string::npos ? "" : response.substr(body + 4);
}

TEST(Metrics, PromtoolNodeExporterAndPrometheusReadAFailingPrinter) {
    const std::string promtool = tool_path("promtool");
    const std::string exporter = tool_path("prometheus-node-exporter");
    const std::string server = tool_path("prometheus");
    if (promtool.empty() || exporter.empty() || server.empty()) {
        if (!HasFailure()) GTEST_SKIP() << "promtool, prometheus or prometheus-node-exporter missing "
                                           "(scripts/install-deps.sh installs them)";
        return;
    }
    scratch_dir links;
    scratch_dir scratch{"prom"};
    queue_keys keys;
    sim_printer sim(links.path() / "p0", {});
    const int serving_key = keys.add();
    const std::string missing = (links.path() / "gone").string();
    // A name with the characters a label value escapes.
    daemon_run d(std::vector<conf_line>{{"caixa1", serving_key, sim.link().string()},
                                        {"caixa2", keys.add(), missing},
                                        {"a\"b\\c", keys.add(), missing + "2"}});
    ASSERT_EQ(exchange(serving_key, make_request("s"), SOON).value_or(printer_msg{}).result_code, 0) << d.err_text();

    std::string text;
    ASSERT_TRUE(eventually([&] {
        text = dralixctl(d, {"metrics"}).out;
        return has(text, "dralixd_printer_up{printer=\"caixa2\"} 0\n") &&
               has(text, "dralixd_printer_up{printer=\"a\\\"b\\\\c\"} 0\n") &&
               has(text, "dralixd_printer_up{printer=\"caixa1\"} 1\n") &&
               has(text, "dralixd_requests_total{printer=\"caixa1\",outcome=\"ok\"} 1\n");
    })) << text << d.err_text();
    EXPECT_TRUE(has(text, "# TYPE dralixd_up gauge\ndralixd_up 1\n")) << text;
    EXPECT_TRUE(has(text, "# TYPE dralixd_exchange_seconds histogram\n")) << text;
    EXPECT_TRUE(has(text, "dralixd_exchange_seconds_bucket{printer=\"caixa1\",le=\"+Inf\"} 1\n")) << text;
    EXPECT_TRUE(has(text, "dralixd_exchange_seconds_count{printer=\"caixa1\"} 1\n")) << text;
    EXPECT_TRUE(has(text, "dralixd_port_failures_total{printer=\"caixa2\"} ")) << text;
    EXPECT_FALSE(has(text, "dralixd_printer_failing_since_seconds{printer=\"caixa2\"} 0\n")) << text;

    // promtool's lint of the exposition format finds nothing.
    const std::string file = scratch.write("metrics.prom", text);
    const run_result lint = run_program(promtool, {"check", "metrics"}, {.input = file});
    EXPECT_EQ(lint.status, 0) << lint.out << text;
    EXPECT_EQ(lint.out, "") << text;

    // Into a textfile-collector folder: only dralixd.prom is left there.
    const fs::path textfiles = scratch / "textfiles";
    fs::create_directory(textfiles);
    const run_result written = dralixctl(d, {"metrics", "--textfile", textfiles.string()});
    ASSERT_EQ(written.status, 0) << written.out;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(textfiles)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"dralixd.prom"});
    EXPECT_TRUE(has(read_file(textfiles / "dralixd.prom"), "dralixd_printer_up{printer=\"caixa2\"} 0\n"));
    // A folder that is not there: an error, nothing written.
    const run_result refused = dralixctl(d, {"metrics", "--textfile", (scratch / "none").string()});
    EXPECT_EQ(refused.status, 1) << refused.out;

    // node_exporter serves the file, with nothing of the host's but what it must.
    const int exporter_port = free_loopback_port();
    spawn_options ne;
    ne.argv = {exporter, "--collector.disable-defaults", "--collector.textfile",
               "--collector.textfile.directory=" + textfiles.string(),
               "--web.listen-address=127.0.0.1:" + std::to_string(exporter_port)};
    ne.stderr_file = scratch / "node-exporter.log";
    child_process node_exporter(ne);
    std::string scraped;
    ASSERT_TRUE(eventually([&] {
        scraped = http_get(exporter_port, "/metrics");
        return has(scraped, "dralixd_printer_up{printer=\"caixa2\"} 0");
    })) << scraped << read_file(scratch / "node-exporter.log");
    EXPECT_TRUE(has(scraped, "node_textfile_scrape_error 0")) << scraped << read_file(scratch / "node-exporter.log");
    // The stale-figures alert finds the file by the path node_exporter names.
    EXPECT_TRUE(has(scraped, "node_textfile_mtime_seconds{file=\"" + (textfiles / "dralixd.prom").string() + "\"}"))
        << scraped;

    // Prometheus scrapes it every second and answers the query.
    const int prometheus_port = free_loopback_port();
    const std::string config = scratch.write(
        "prometheus.yml", "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                          "scrape_configs:\n  - job_name: dralixd\n    static_configs:\n      - targets: ['127.0.0.1:" +
                              std::to_string(exporter_port) + "']\n");
    spawn_options ps;
    ps.argv = {server, "--config.file=" + config, "--storage.tsdb.path=" + (scratch / "tsdb").string(),
               "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)};
    ps.stderr_file = scratch / "prometheus.log";
    child_process prometheus(ps);
    std::string answer;
    ASSERT_TRUE(eventually(
        [&] {
            answer = http_get(prometheus_port, "/api/v1/query?query=dralixd_printer_up%7Bprinter%3D%22caixa2%22%7D");
            return has(answer, "\"status\":\"success\"") && has(answer, "\"printer\":\"caixa2\"") &&
                   has(answer, ",\"0\"]");
        },
        std::chrono::seconds(90)))
        << answer << read_file(scratch / "prometheus.log");
    EXPECT_EQ(d.fault_text().find("ERRO: Falha gravacao"), std::string::npos) << d.err_text();
}

}  // namespace
}  // namespace dtest
