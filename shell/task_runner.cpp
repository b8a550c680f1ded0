#include "shell/task_runner.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThreadPool>
#include <exception>

#include "common/logging.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace mvx::shell {

namespace {

// A queued call is an event the runner's context object receives on its thread. Qt hands events
// from one thread to another under a lock ThreadSanitizer cannot see (Qt is not built with it), so
// the hand-off is also told to it: what the sending thread wrote before posting (the call itself
// included) counts as seen by the receiving thread. Qt deletes the events still queued for a
// context that is deleted.
#if defined(__SANITIZE_THREAD__)
char g_queue_token;
void handed_over() { __tsan_release(&g_queue_token); }
void taken_over() { __tsan_acquire(&g_queue_token); }
#else
void handed_over() {}
void taken_over() {}
#endif

class QueuedCall : public QEvent {
public:
    static QEvent::Type type() {
        static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
        return registered;
    }
    explicit QueuedCall(std::function<void()> fn) : QEvent(type()), fn_(std::move(fn)) {}
    // Run or dropped (its context went first), the call ends on the receiving side.
    ~QueuedCall() override { taken_over(); }
    void run() { fn_(); }

private:
    std::function<void()> fn_;
};

class QueueContext : public QObject {
public:
    bool event(QEvent* e) override {
        // Before the event is read at all: a queued call was written on the posting thread.
        taken_over();
        if (e->type() != QueuedCall::type()) return QObject::event(e);
        static_cast<QueuedCall*>(e)->run();
        return true;
    }
};

// Queues fn on the context's thread.
void queue_on(QObject* context, std::function<void()> fn) {
    auto* call = new QueuedCall(std::move(fn));
    handed_over();
    QCoreApplication::postEvent(context, call);
}

}  // namespace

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
    : pool_(std::make_unique<QThreadPool>()), context_(std::make_unique<QueueContext>()) {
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
        queue_on(context, [done = std::move(done), error] { done(error); });
    });
}

void ThreadPoolTaskRunner::post(std::function<void()> fn) {
    if (!fn) return;
    queue_on(context_.get(), std::move(fn));
}

}  // namespace mvx::shell
