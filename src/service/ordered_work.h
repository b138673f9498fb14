// Work done on several threads whose results are taken one by one in the order of their inputs,
// on the calling thread: what the results feed (one writer) sees the same sequence whatever the
// threads' timing. At most `ahead` results wait to be taken, so memory stays bounded however far
// the workers run ahead of the taker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kestro::service {

// make(i) runs on one of `workers` threads for every i in [0, count); take(i, result) runs on the
// calling thread for i = 0, 1, ... in order. take returning false stops the work: no further
// make starts and no further take runs. Returns the number of takes that ran.
template <class Out>
size_t orderedWork(size_t count, size_t workers, size_t ahead, const std::function<Out(size_t)>& make,
                   const std::function<bool(size_t, Out&)>& take) {
  if (count == 0) return 0;
  if (workers == 0) workers = 1;
  if (ahead < workers) ahead = workers;
  std::vector<std::optional<Out>> slots(ahead);
  std::mutex mu;
  std::condition_variable ready, room;
  size_t next = 0;   // the next input a worker claims
  size_t taken = 0;  // results taken so far
  bool stop = false;
  const auto work = [&] {
    for (;;) {
      size_t i;
      {
        std::unique_lock lock(mu);
        room.wait(lock, [&] { return stop || next >= count || next < taken + ahead; });
        if (stop || next >= count) return;
        i = next++;
      }
      Out out = make(i);
      {
        std::lock_guard lock(mu);
        slots[i % ahead].emplace(std::move(out));
      }
      ready.notify_one();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) threads.emplace_back(work);
  while (taken < count) {
    std::optional<Out> out;
    {
      std::unique_lock lock(mu);
      ready.wait(lock, [&] { return slots[taken % ahead].has_value(); });
      out = std::move(slots[taken % ahead]);
      slots[taken % ahead].reset();
    }
    const bool go = take(taken, *out);
    {
      std::lock_guard lock(mu);
      ++taken;  // opens the room for the input `ahead` places further
      stop = !go;
    }
    room.notify_all();
    if (!go) break;
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  room.notify_all();
  for (auto& t : threads) t.join();
  return taken;
}

}  // namespace kestro::service
