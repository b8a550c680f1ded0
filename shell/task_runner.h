#pragma once
// Blocking work of the shell (terminal connection, uploads, update checks) runs through a
// TaskRunner, so controllers never block the GUI thread and tests run everything in place.
//
//   runner.run(work, done)  work runs on a worker thread; done(error) then runs on the GUI thread
//                           (error is empty when work returned, else the text of what it threw).
//   runner.post(fn)         fn runs on the GUI thread as a zero-delay queued call; callable from
//                           any thread (engine callbacks use it).
//   run_for<T>(runner, work, done)  the same with a result: done(value, error), value empty on error.
//
// ThreadPoolTaskRunner is the program's: a private QThreadPool and a context object on the thread
// that created it (the GUI thread). Its destructor waits for running work; results still queued then
// are dropped, so a done callback never runs after its runner (and the controllers that own the
// runner's users) are gone. InlineTaskRunner runs work, done and posts at once, on the calling thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QObject;
class QThreadPool;

namespace mvx::shell {

class TaskRunner {
public:
    using Work = std::function<void()>;
    using Done = std::function<void(const std::string& error)>;

    virtual ~TaskRunner() = default;
    virtual void run(Work work, Done done = {}) = 0;
    virtual void post(std::function<void()> fn) = 0;
};

// Runs work and hands its result to done on the GUI thread.
template <class T>
void run_for(TaskRunner& runner, std::function<T()> work,
             std::function<void(std::optional<T> value, const std::string& error)> done) {
    auto result = std::make_shared<std::optional<T>>();
    runner.run([result, work = std::move(work)] { *result = work(); },
               [result, done = std::move(done)](const std::string& error) {
                   if (done) done(error.empty() ? std::move(*result) : std::nullopt, error);
               });
}

class InlineTaskRunner final : public TaskRunner {
public:
    void run(Work work, Done done = {}) override;
    void post(std::function<void()> fn) override;
};

class ThreadPoolTaskRunner final : public TaskRunner {
public:
    explicit ThreadPoolTaskRunner(int max_threads = 4);
    ~ThreadPoolTaskRunner() override;
    ThreadPoolTaskRunner(const ThreadPoolTaskRunner&) = delete;
    ThreadPoolTaskRunner& operator=(const ThreadPoolTaskRunner&) = delete;

    void run(Work work, Done done = {}) override;
    void post(std::function<void()> fn) override;

private:
    std::unique_ptr<QThreadPool> pool_;
    std::unique_ptr<QObject> context_;  // lives on the creating thread; queued calls target it
};

// Runs work, catching what it throws; answers the error text (empty when it returned).
std::string run_guarded(const TaskRunner::Work& work);

}  // namespace mvx::shell
