// Background tasks that can be waited for: each runs on its own thread; wait() joins them.
// Threads of finished tasks are joined on the next spawn, so a long run keeps no dead threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace kestro::service {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { wait(); }

  void spawn(std::function<void()> fn) {
    std::list<Task> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->done->load()) finished.splice(finished.end(), tasks_, it);
        it = next;
      }
      running_++;
      auto done = std::make_shared<std::atomic<bool>>(false);
      tasks_.push_back(Task{std::thread([this, done, fn = std::move(fn)] {
                              fn();
                              std::lock_guard l(mu_);
                              done->store(true);
                              running_--;
                              cv_.notify_all();
                            }),
                            done});
    }
    for (auto& t : finished) t.thread.join();
  }

  // Waits until no task runs (tasks may spawn further tasks meanwhile), then joins them all.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
    std::list<Task> all;
    all.swap(tasks_);
    lock.unlock();
    for (auto& t : all)
      if (t.thread.joinable()) t.thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  int running_ = 0;
};

}  // namespace kestro::service
