// What the fuzz targets share: a check that stops the run with the input
// saved, the wait that keeps a target's threads from outliving its input,
// and the reading of a body in pieces the way the program reads one off a
// connection.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/json_fields.h"

namespace kvfuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken rule ends the run: libFuzzer reports the abort and keeps the input.
inline void require(bool ok, const char* rule) {
  if (ok) return;
  std::fprintf(stderr, "fuzz rule broken: %s\n", rule);
  std::abort();
}

// A fresh folder under TMPDIR for a target's files (scripts/fuzz points
// TMPDIR at memory and removes it afterwards).
inline std::string scratchFolder(const char* name) {
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/kv-fuzz-" + name + "-XXXXXX";
  require(::mkdtemp(dir.data()) != nullptr, "a scratch folder can be made");
  return dir;
}

// Threads of this process, the fuzzer's own included.
inline size_t threadCount() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  size_t n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// Waits until no more threads run than before the input; a thread that does
// not end within the bound is a fault of the code under test.
inline void awaitThreads(size_t baseline, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (threadCount() > baseline) {
    require(std::chrono::steady_clock::now() < until, "a thread outlived its input");
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// Piece sizes drawn from the input itself, so that a failing input replays
// with the same split: one byte at a time, a few bytes, or large reads.
class pieceSizes {
 public:
  explicit pieceSizes(std::string_view input) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : input) h = (h ^ c) * 1099511628211ull;
    state_ = h | 1;
    mode_ = static_cast<int>(h >> 61) % 3;
  }
  size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    switch (mode_) {
      case 0: return 1;
      case 1: return 1 + state_ % 16;
      default: return 1 + state_ % 4096;
    }
  }

 private:
  uint64_t state_;
  int mode_;
};

// What a reader that stops at the end of the first JSON value keeps of a
// body that arrives in pieces.
struct firstValueRead {
  std::string kept;           // the pieces read before the reader stopped
  std::optional<size_t> end;  // where the first value ended, when it did
};

// The program's readers today: each piece is appended, and the text so far
// is asked whether its first value is complete.
inline firstValueRead readFirstValue(std::string_view body) {
  firstValueRead out;
  pieceSizes sizes(body);
  while (out.kept.size() < body.size()) {
    out.kept.append(body.substr(out.kept.size(), sizes.next()));
    if ((out.end = kestrivale::jsonFirstValueEnd(out.kept))) break;
  }
  return out;
}

// A body read in pieces decodes as the whole body does: the first value's
// end, once found, stays where it is, and nothing after it changes the
// decoding.
template <class Decode>
void requireWholeEqualsPieces(std::string_view body, Decode decode) {
  const firstValueRead read = readFirstValue(body);
  if (read.end) {
    require(*read.end <= read.kept.size(), "the first value ends inside what was read");
    require(kestrivale::jsonFirstValueEnd(body) == read.end, "the first value's end moved as more text came");
  }
  require(decode(read.kept) == decode(body), "a body read in pieces decodes otherwise than whole");
}

}  // namespace kvfuzz
