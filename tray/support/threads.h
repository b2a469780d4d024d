// Starting work on a thread of its own when the system may refuse one.
#pragma once

#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrivale {

// Runs work on a detached thread. A thread the system cannot make (out of
// threads or memory) must not end the program: the work is dropped
// instead, and the result says so.
template <class F>
bool startDetached(F&& work) {
  try {
    std::thread(std::forward<F>(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace kestrivale
