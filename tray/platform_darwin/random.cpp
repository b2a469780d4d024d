/*
 * Fills an n-byte string from getrandom, retrying on EINTR and looping over short reads; for n of
 * 0 it returns an empty string without calling getrandom.
 */
#include "platform_darwin/random.h"

#include <sys/random.h>

#include <cerrno>

namespace kestrivale {

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(systemError("getrandom"));
    }
    // No progress at all would spin forever.
    if (r == 0) return tl::unexpected(systemError("getrandom", EIO));
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace kestrivale
