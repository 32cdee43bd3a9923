// The asynchronous task pool shared by the update check, the asynchronous
// page commands and notification sending. Tasks are detached: nobody joins
// them, and a task's own code reports its outcome.
#pragma once

#include <cstddef>
#include <functional>

namespace telvar::shell {

class TaskPool {
public:
    // The pool is created on first use with a few worker threads.
    static TaskPool& shared();

    void spawn(std::function<void()> task);

    // Tasks waiting or running right now (for tests and diagnostics).
    std::size_t busy() const;

    explicit TaskPool(std::size_t threads);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace telvar::shell
