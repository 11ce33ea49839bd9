// Tests of a waiting worker's wake-ups: which deadline the one interval
// timer is armed for. SIGALRM stays blocked throughout, so a timer that
// runs out while the test is descheduled shows as a pending signal, never
// as a failure of its own: no assertion depends on how fast the test runs.
#include "worker_wakeups.h"

#include "mono_clock.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <csignal>
#include <cstdlib>

namespace {

long long ms_of(const timeval& tv) { return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000; }

bool alarm_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGALRM) == 1;
}

// The armed timer fires within `ms`, or has fired already.
::testing::AssertionResult fires_within(long long ms) {
    itimerval t{};
    getitimer(ITIMER_REAL, &t);
    if (alarm_pending()) return ::testing::AssertionSuccess() << "fired already";
    const long long left = ms_of(t.it_value);
    if (left > 0 && left <= ms) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "fires in " << left << " ms, not within " << ms;
}

long long fires_in() {
    itimerval t{};
    getitimer(ITIMER_REAL, &t);
    return ms_of(t.it_value);
}

class Wakeups : public ::testing::Test {
protected:
    void SetUp() override {
        // A quiet interval longer than the queue check: the period is then
        // QUEUE_CHECK_S (read once per process).
        setenv("DRALIXD_QUIET_INTERVAL", "600", 1);
        sigset_t alrm;
        sigemptyset(&alrm);
        sigaddset(&alrm, SIGALRM);
        sigprocmask(SIG_BLOCK, &alrm, nullptr);
    }
    void TearDown() override {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        signal(SIGALRM, SIG_IGN);  // drops a pending one
        signal(SIGALRM, SIG_DFL);
    }
};

// The steps share the module's state, as one waiting worker does.
TEST_F(Wakeups, TheTimerIsArmedForTheNearestDeadline) {
    ASSERT_EQ(queue_check_s(), QUEUE_CHECK_S);
    const long long period = QUEUE_CHECK_S * 1000;
    const long long start = monotonic_ms();
    EXPECT_TRUE(queue_check_due(start)) << "the first look is at once";
    EXPECT_FALSE(queue_check_due(start + 1));
    EXPECT_FALSE(queue_check_due(start + period - 1));

    // Nothing else due: the next queue check, and every period after.
    arm_wakeup(start, -1, false);
    EXPECT_TRUE(fires_within(period));
    EXPECT_GT(fires_in(), period / 2);
    itimerval t{};
    getitimer(ITIMER_REAL, &t);
    EXPECT_EQ(ms_of(t.it_interval), period);

    // A held report due sooner than the queue check: the report.
    on_report_due(SIGALRM);  // as if the timer had fired
    arm_wakeup(start, period / 3, false);
    EXPECT_TRUE(fires_within(period / 3));

    // A timer that fires by then already is left as it is.
    arm_wakeup(start, period / 2, false);
    EXPECT_TRUE(fires_within(period / 3));

    // A report due now was published by the caller: not a deadline.
    on_report_due(SIGALRM);
    arm_wakeup(start, 0, false);
    EXPECT_GT(fires_in(), period / 2);

    // A watched connection: within the watch interval, the nearest.
    arm_wakeup(start, period / 3, true);
    EXPECT_TRUE(fires_within(WATCH_MS));

    // The probe due sooner than all the others: the probe; once it is
    // off again, the nearest of the others.
    on_report_due(SIGALRM);
    set_probe_due(start + period / 10);
    arm_wakeup(start, period / 3, false);
    EXPECT_TRUE(fires_within(period / 10));
    on_report_due(SIGALRM);
    set_probe_due(start + period / 2);
    arm_wakeup(start, period / 3, false);
    EXPECT_TRUE(fires_within(period / 3));
    EXPECT_GT(fires_in(), period / 10);
    on_report_due(SIGALRM);
    set_probe_due(0);
    arm_wakeup(start, -1, false);
    EXPECT_GT(fires_in(), period / 2);

    // Once the queue check is due, it is looked at and set a period on.
    EXPECT_TRUE(queue_check_due(start + period));
    EXPECT_FALSE(queue_check_due(start + period + 1));
}

}  // namespace
