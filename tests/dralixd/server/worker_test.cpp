// A worker's life beyond single requests: the port opened per request with
// #dtroff, a port that cannot be reopened, a lost and replugged device,
// and queues that fail or stay full.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace dtest {
namespace {

TEST(Worker, DtroffOpensThePortOnlyAroundEachRequest) {
    scratch_dir logs;
    const fs::path log = logs.path() / "lines.log";
    printer_rig r({}, "#dtroff", modemshim_env(log));
    const std::string device = fs::read_symlink(r.sim->link()).string();
    const auto workers = r.daemon->wait_workers(1);
    ASSERT_EQ(workers.size(), 1u);
    // Opened (DTR cleared) and closed once at start.
    ASSERT_TRUE(eventually([&] { return count_of(read_file(log), "DTR=0") == 1; })) << read_file(log);
    EXPECT_FALSE(holds(workers[0], device));

    const unsigned char letters[] = {'!', 'A', '\''};  // 'A' has no exchange but still opens the port
    for (std::size_t i = 0; i < std::size(letters); ++i) {
        const printer_msg reply = r.ask(patterned(letters[i]));
        EXPECT_EQ(reply.result_code, letters[i] == 'A' ? -5 : 0);
        // The port is closed before the reply goes out.
        EXPECT_FALSE(holds(workers[0], device)) << letters[i];
        const std::string lines = read_file(log);
        EXPECT_EQ(count_of(lines, "DTR=0"), i + 2) << lines;
        EXPECT_EQ(count_of(lines, "op=TIOCMBIC"), i + 2) << lines;
        EXPECT_EQ(count_of(lines, "pid=" + std::to_string(workers[0]) + " "), i + 2) << lines;
    }
    EXPECT_EQ(r.sim->commands().size(), 2u);
    EXPECT_EQ(r.daemon->workers(), workers);
}

TEST(Worker, WithoutDtroffThePortStaysOpen) {
    printer_rig r({});
    const std::string device = fs::read_symlink(r.sim->link()).string();
    const auto workers = r.daemon->wait_workers(1);
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_EQ(r.ask(patterned('!')).result_code, 0);
    EXPECT_TRUE(holds(workers[0], device));
}

// With #dtroff, a device that is gone when a request comes gets the request
// back with 1008; the worker ends and a new one serves once it is back.
TEST(Worker, PortThatCannotBeReopenedAnswers1008) {
    scratch_dir dir;
    queue_keys keys;
    const int key = keys.add();
    sim_printer sim(dir.path() / "p0", {});
    const fs::path device = dir.path() / "dev0";
    fs::create_symlink(fs::read_symlink(sim.link()), device);
    // ptys have no modem lines of their own: the shim gives them DTR.
    daemon_run d({{"caixa7", key, device.string(), "9600", "#dtroff"}}, modemshim_env(dir.path() / "lines.log"));
    const auto workers = d.wait_workers(1);
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_TRUE(eventually([&] { return msgget(key, 0) != -1; })) << d.err_text();

    fs::remove(device);
    auto reply = exchange(key, patterned('!'));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->result_code, 1008);
    EXPECT_TRUE(sim.commands().empty());
    EXPECT_TRUE(eventually([&] { return d.err_text().find("ERRO: comunicacoes [2:caixa7]\n") != std::string::npos; }))
        << d.err_text();
    EXPECT_TRUE(eventually([&] {
        const auto now = d.workers();
        return now.size() == 1 && now[0] != workers[0];
    }));

    // Back: a worker that started while it was missing may still answer
    // 1008 (never sent); the client sends again and is served once.
    fs::create_symlink(fs::read_symlink(sim.link()), device);
    reply = exchange(key, patterned('!'));
    for (int retry = 0; retry < 60 && reply && reply->result_code == 1008; ++retry) {
        std::this_thread::sleep_for(200ms);
        reply = exchange(key, patterned('!'));
    }
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->result_code, 0);
    EXPECT_EQ(sim.commands().size(), 1u);
}

// A device that disappears during a request (an unplugged USB adapter):
// the request gets its answer, the worker ends, and a new worker opens the
// device again once it is back.
TEST(Worker, LostPortEndsTheWorkerAndTheReplacementReopensIt) {
    scratch_dir dir;
    queue_keys keys;
    const int key = keys.add();
    const fs::path device = dir.path() / "dev0";
    auto unplugged = std::make_unique<pty_line>(daemon_pty());
    fs::create_symlink(unplugged->slave_path(), device);
    daemon_run d({{"caixa8", key, device.string()}});
    const auto workers = d.wait_workers(1);
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_TRUE(eventually([&] { return holds(workers[0], unplugged->slave_path()); }));

    // Take the command frame, then pull the plug while the worker awaits
    // its acknowledgement.
    std::optional<printer_msg> reply;
    std::thread client([&] { reply = exchange(key, patterned('!')); });
    std::string frame;
    ASSERT_TRUE(eventually([&] {
        char buf[64];
        const ssize_t n = read(unplugged->master(), buf, sizeof buf);
        if (n > 0) frame.append(buf, static_cast<std::size_t>(n));
        return frame.size() >= 10;  // STX, 7 data bytes, ETX, BCC
    }));
    unplugged->hang_up();
    client.join();

    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->result_code, 1001);
    EXPECT_TRUE(eventually([&] {
        const auto now = d.workers();
        return now.empty() || now[0] != workers[0];
    }));

    // Replugged: a worker that started while it was away may still answer
    // 1008 (never sent); the client sends again and is served once.
    sim_printer replugged(device, {});
    reply = exchange(key, patterned('!'));
    for (int retry = 0; retry < 60 && reply && reply->result_code == 1008; ++retry) {
        std::this_thread::sleep_for(200ms);
        reply = exchange(key, patterned('!'));
    }
    ASSERT_TRUE(reply.has_value()) << d.err_text();
    EXPECT_EQ(reply->result_code, 0);
    EXPECT_EQ(replugged.commands().size(), 1u);
}

// A key of 0 names no queue: reported once, and the worker idles instead of
// retrying without pause.
TEST(Worker, KeyZeroIsReportedOnceWithoutSpinning) {
    scratch_dir dir;
    sim_printer sim(dir.path() / "p0", {});
    daemon_run d({{"caixa0", 0, sim.link().string()}});
    const auto workers = d.wait_workers(1);
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_TRUE(eventually([&] { return count_of(d.err_text(), "ERRO: ") == 1; }));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(count_of(d.err_text(), "ERRO: "), 1u) << d.err_text();
    EXPECT_EQ(d.workers(), workers);

    // A stop ends the idle worker without a second report.
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    const auto status = d.process().wait_exit(SOON);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(count_of(d.err_text(), "ERRO: "), 1u) << d.err_text();
}

// A request queue removed under a waiting worker: it says so once, ends,
// and its replacement creates the queue again.
TEST(Worker, RemovedRequestQueueIsCreatedAgain) {
    printer_rig r({});
    const auto workers = r.daemon->wait_workers(1);
    ASSERT_EQ(workers.size(), 1u);
    remove_queue_of(r.key);

    EXPECT_TRUE(eventually([&] { return r.daemon->err_text().find("ERRO: Falha leitura fila de mensagens") != std::string::npos; }))
        << r.daemon->err_text();
    EXPECT_EQ(r.ask(patterned('!')).result_code, 0);
    EXPECT_EQ(count_of(r.daemon->err_text(), "ERRO: "), 1u) << r.daemon->err_text();
}

// A client that never reads its full reply queue costs the others a bounded
// wait, not the printer.
TEST(Worker, FullReplyQueueDoesNotStallOtherClients) {
    printer_rig r({});
    const int request_queue = msgget(r.key, 0);

    reply_queue stuck;
    msqid_ds ds{};
    ASSERT_EQ(msgctl(stuck.id(), IPC_STAT, &ds), 0);
    ds.msg_qbytes = PRINTER_MSG_TEXT_SIZE;  // room for one record only
    ASSERT_EQ(msgctl(stuck.id(), IPC_SET, &ds), 0);
    printer_msg filler = patterned('Q');
    ASSERT_EQ(msgsnd(stuck.id(), &filler, PRINTER_MSG_TEXT_SIZE, 0), 0);

    printer_msg lost = patterned('A');
    lost.reply_queue = stuck.id();
    ASSERT_EQ(msgsnd(request_queue, &lost, PRINTER_MSG_TEXT_SIZE, 0), 0);

    const auto reply = exchange(r.key, patterned('!'), 60s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->result_code, 0);
    ASSERT_EQ(msgctl(stuck.id(), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, 1u);  // the filler only: the reply was dropped
}

}  // namespace
}  // namespace dtest
