/*
 * Runs queued closures on a fixed set of worker threads that share one queue under one mutex.
 * spawn() appends a task and wakes one worker, which takes it from the front and runs it with the
 * mutex released. Destroying a pool lets the workers empty the queue before they are joined.
 */
#include "shell/task_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace telvar::shell {

struct TaskPool::Impl {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::size_t running = 0;
    bool stopping = false;
    std::vector<std::thread> workers;

    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !queue.empty(); });
                // Stopping alone does not end a worker: with two tasks still queued when the flag
                // is set, both run before the threads return.
                if (queue.empty()) return;
                task = std::move(queue.front());
                queue.pop_front();
                // Counted under the same lock that popped the task, so busy() cannot miss it in
                // between.
                ++running;
            }
            try {
                task();
            } catch (const std::exception& e) {
                // A task that throws is a bug in that task; the pool lives on.
                std::fprintf(stderr, "telvar: a background task failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "telvar: a background task failed\n");
            }
            std::lock_guard lock(mutex);
            --running;
        }
    }
};

// An unknown core count reads as 0 and gives 4 workers; 16 cores give 16.
TaskPool& TaskPool::shared() {
    // Leaked on purpose: tasks may still run while the process exits, and
    // joining them from a static destructor would hang the exit.
    static TaskPool* pool = new TaskPool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
}

TaskPool::TaskPool(std::size_t threads) : impl_(new Impl) {
    for (std::size_t i = 0; i < threads; ++i) impl_->workers.emplace_back([this] { impl_->work(); });
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the mutex, or a worker that has just found the queue empty could miss the
        // notify and sleep on.
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    for (auto& t : impl_->workers) t.join();
    delete impl_;
}

void TaskPool::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->queue.push_back(std::move(task));
    }
    impl_->wake.notify_one();
}

std::size_t TaskPool::busy() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->queue.size() + impl_->running;
}

}  // namespace telvar::shell
