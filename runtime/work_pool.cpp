#include "runtime/work_pool.h"

#include <utility>

namespace zp {

WorkPool::WorkPool(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) {
    try {
      workers_.emplace_back([this] { workLoop(); });
    } catch (...) {
      break;  // std::thread throws when the system cannot start one: make do with fewer
    }
  }
}

WorkPool::~WorkPool() { stop(); }

void WorkPool::runGuarded(Job& job) {
  try {
    job.run();
  } catch (...) {
    failures_.fetch_add(1);
  }
  // The job's captures go while it still counts as running, so that a waiter that sees it ended
  // may release what they refer to.
  try {
    job.run = nullptr;
  } catch (...) {
    failures_.fetch_add(1);
  }
}

void WorkPool::runLocked(Job& job, std::unique_lock<std::mutex>& lock) {
  ++running_;
  lock.unlock();
  runGuarded(job);
  lock.lock();
  --running_;
  if (job.done) job.done->done_.store(true, std::memory_order_release);
  changed_.notify_all();
}

bool WorkPool::submit(std::function<void()> job, JobDone* done) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return false;
  Job entry{std::move(job), done};
  if (workers_.empty()) {
    runLocked(entry, lock);
    return true;
  }
  try {
    queue_.push_back(std::move(entry));
  } catch (...) {
    runLocked(entry, lock);  // no room to queue it: run it here rather than lose it
    return true;
  }
  work_.notify_one();
  return true;
}

void WorkPool::waitFor(const JobDone& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!done.done()) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      runLocked(job, lock);
      continue;
    }
    changed_.wait(lock);
  }
}

void WorkPool::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void WorkPool::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

void WorkPool::workLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and every queued job has run
    Job job = std::move(queue_.front());
    queue_.pop_front();
    runLocked(job, lock);
  }
}

}  // namespace zp
