#include "shell/task_runner.h"

#include <QMetaObject>
#include <QObject>
#include <QThreadPool>
#include <exception>

#include "common/logging.h"

namespace mvx::shell {

std::string run_guarded(const TaskRunner::Work& work) {
    try {
        if (work) work();
        return {};
    } catch (const std::exception& e) {
        std::string what = e.what();
        return what.empty() ? std::string("unknown error") : what;
    } catch (...) {
        return "unknown error";
    }
}

void InlineTaskRunner::run(Work work, Done done) {
    std::string error = run_guarded(work);
    if (done) done(error);
}

void InlineTaskRunner::post(std::function<void()> fn) {
    if (fn) fn();
}

ThreadPoolTaskRunner::ThreadPoolTaskRunner(int max_threads)
    : pool_(std::make_unique<QThreadPool>()), context_(std::make_unique<QObject>()) {
    pool_->setMaxThreadCount(max_threads > 0 ? max_threads : 1);
}

ThreadPoolTaskRunner::~ThreadPoolTaskRunner() {
    pool_->waitForDone();
    // Deleting the context drops the results that are still queued for it.
    context_.reset();
}

void ThreadPoolTaskRunner::run(Work work, Done done) {
    QObject* context = context_.get();
    pool_->start([context, work = std::move(work), done = std::move(done)]() mutable {
        std::string error = run_guarded(work);
        if (!error.empty()) get_logger("marovintex_app").error("Background task failed: " + error);
        if (!done) return;
        QMetaObject::invokeMethod(
            context, [done = std::move(done), error] { done(error); }, Qt::QueuedConnection);
    });
}

void ThreadPoolTaskRunner::post(std::function<void()> fn) {
    if (!fn) return;
    QMetaObject::invokeMethod(context_.get(), std::move(fn), Qt::QueuedConnection);
}

}  // namespace mvx::shell
