/*
 * Starts a detached POSIX thread with a chosen stack size. The work is passed as a heap-allocated
 * function, and the new thread owns it once creation succeeds.
 */
#include "support/threads.h"

#include <pthread.h>

#include <memory>

namespace kestrivale {

bool startWithStack(std::function<void()> work, std::size_t stackBytes) {
  auto* owned = new std::function<void()>(std::move(work));
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) {
    delete owned;
    return false;
  }
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t thread;
  const int rc = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
        (*fn)();
        return nullptr;
      },
      owned);
  ::pthread_attr_destroy(&attr);
  // If creation failed, no thread took the pointer, so it is freed here; on success the thread's
  // unique_ptr frees it after the work returns.
  if (rc != 0) delete owned;
  return rc == 0;
}

}  // namespace kestrivale
