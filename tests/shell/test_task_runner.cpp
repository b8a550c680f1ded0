/*
 * Checks two ways of running work: at once on the calling thread, and on a pool thread with the
 * callback queued to the thread that turns the Qt event loop. The pool cases need a live
 * QCoreApplication, which their fixture holds. They process events by hand, because a queued
 * callback arrives only while the loop turns.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "shell/task_runner.h"

using namespace mvx::shell;

namespace {

TEST(InlineRunner, RunsInPlaceAndHandsOnWhatTheWorkThrew) {
    InlineTaskRunner runner;
    std::optional<int> value;
    std::string error = "not called";
    run_for<int>(
        runner, [] { return 7; }, [&](std::optional<int> v, const std::string& e) { value = v, error = e; });
    EXPECT_EQ(value, 7);
    EXPECT_EQ(error, "");
    run_for<int>(
        runner, []() -> int { throw std::runtime_error("terminal gone"); },
        [&](std::optional<int> v, const std::string& e) { value = v, error = e; });
    EXPECT_EQ(value, std::nullopt);
    EXPECT_EQ(error, "terminal gone");
}

class PoolRunner : public ::testing::Test {
protected:
    // QCoreApplication keeps referring to argc and argv, so both are members declared before app_
    // and outlive it.
    int argc_ = 1;
    char name_[8] = "test";
    char* argv_[1] = {name_};
    QCoreApplication app_{argc_, argv_};
};

TEST_F(PoolRunner, WorkRunsOffTheThreadAndItsResultComesBackOnIt) {
    ThreadPoolTaskRunner runner;
    const auto gui = std::this_thread::get_id();
    std::thread::id worker, done_on, posted_on;
    std::string error = "not called";
    bool done = false;
    runner.run([&] { worker = std::this_thread::get_id(); },
               [&](const std::string& e) {
                   done_on = std::this_thread::get_id();
                   error = e;
                   done = true;
               });
    std::thread other([&] { runner.post([&] { posted_on = std::this_thread::get_id(); }); });
    other.join();
    // The other thread has been joined, but this thread has not processed any events yet.
    EXPECT_EQ(posted_on, std::thread::id{}) << "a post is a queued call, never run in place";
    // The loop ends once both callbacks have arrived; the bound on its rounds makes a lost
    // callback a failure instead of a hang.
    for (int i = 0; i < 10000 && (!done || posted_on == std::thread::id{}); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(done);
    EXPECT_NE(worker, gui);
    EXPECT_EQ(done_on, gui);
    EXPECT_EQ(posted_on, gui);
    EXPECT_EQ(error, "");
}

TEST_F(PoolRunner, ResultsStillQueuedWhenTheRunnerGoesAreDropped) {
    // The callbacks share ownership of the counter, so one that ran late would still find it
    // alive.
    auto called = std::make_shared<std::atomic<int>>(0);
    {
        ThreadPoolTaskRunner runner;
        runner.run([] { throw std::runtime_error("late"); }, [called](const std::string&) { ++*called; });
        runner.post([called] { ++*called; });
    }  // waits for the work; its result and the post are queued, not yet delivered
    QCoreApplication::processEvents();
    EXPECT_EQ(*called, 0);
}

}  // namespace
