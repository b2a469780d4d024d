// Starting work on a thread of its own when the system may refuse one: the
// one place the program starts threads.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrivale {

// Starts work on a new thread held in into. A thread the system cannot
// make (out of threads or memory) must not end the program: false then,
// and into stays empty. There is no reason to pass on: callers drop the
// work or take their own failure path.
template <class F>
bool startThread(std::thread& into, F&& work) {
  try {
    into = std::thread(std::forward<F>(work));
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The same on a detached thread: without a thread the work is dropped.
template <class F>
bool startDetached(F&& work) {
  std::thread t;
  if (!startThread(t, std::forward<F>(work))) return false;
  t.detach();
  return true;
}

// The same on a detached thread with a stack of stackBytes rather than the
// system's default, where many such threads may run at once.
bool startWithStack(std::function<void()> work, std::size_t stackBytes);

}  // namespace kestrivale
