// A small fixed set of worker threads that run queued jobs, for work that may go on side by side
// (packing files, fetching packages). Internal: nothing here leaves the shared library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zp {

// Marked by the pool once the job submitted with it has ended, whether it returned or threw.
class JobDone {
 public:
  bool done() const { return done_.load(std::memory_order_acquire); }

 private:
  friend class WorkPool;
  std::atomic<bool> done_{false};
};

// Jobs run in the order they were queued, each on whichever worker is free. A job must not
// throw, but one that does is caught and counted (failures()), never taking the process down.
// A pool that got no thread at all (the system refused every one, or 0 were asked for) runs each
// job on the submitting thread inside submit(). All members may be called from any thread, but
// not from inside a job (waitIdle and stop would wait for themselves).
//
// An ordered window (job i may start only once job i - n is committed) is the caller's: submit
// job i when it enters the window and waitFor its JobDone before committing it.
class WorkPool {
 public:
  // Starts up to threads workers; fewer when the system refuses to start more.
  explicit WorkPool(unsigned threads);
  ~WorkPool();  // stop()
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Workers started; fixed from construction until stop(), 0 afterwards.
  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

  // Queues job (or runs it here without workers); done (optional, the caller's, alive until it
  // is marked) is marked when the job has ended. false after stop(): the job is not run and done
  // is not marked.
  bool submit(std::function<void()> job, JobDone* done = nullptr);
  // Waits until done is marked, running queued jobs on this thread meanwhile instead of idling.
  void waitFor(const JobDone& done);
  // Waits until no job is queued or running.
  void waitIdle();
  // Runs every job already queued, then ends the workers. Later submits are refused. Idempotent.
  void stop();

  // Jobs that ended by throwing.
  size_t failures() const { return failures_.load(); }

 private:
  struct Job {
    std::function<void()> run;
    JobDone* done;
  };

  void workLoop();
  // Runs job without the lock held and marks it ended; lock is held on entry and on return.
  void runLocked(Job& job, std::unique_lock<std::mutex>& lock);
  void runGuarded(Job& job);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable work_;     // a job was queued, or the pool stops
  std::condition_variable changed_;  // a job ended
  std::deque<Job> queue_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::atomic<size_t> failures_{0};
};

}  // namespace zp
