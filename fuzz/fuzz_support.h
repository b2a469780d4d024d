// What the fuzz targets share: a check that stops the run with the input
// saved, the wait that keeps a target's threads from outliving its input,
// and the reading of a body in pieces the way the program reads one off a
// connection, through the program's own scanner and collector.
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

inline std::string_view asText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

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
    switch (mode_) {
      case 0:
        return 1;
      case 1:
        return 1 + draw() % 16;
      default:
        return 1 + draw() % 4096;
    }
  }
  // A number from 0 to n, for a cap that falls anywhere in the input.
  size_t upTo(size_t n) { return static_cast<size_t>(draw() % (uint64_t{n} + 1)); }

 private:
  uint64_t draw() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  uint64_t state_;
  int mode_;
};

// What the program's reader keeps of a body that arrives in pieces: the
// pieces go to a jsonValueCollector until it wants no more.
struct firstValueRead {
  std::string kept;
  bool complete = false;
};

// Reads the body in pieces through a collector with the given cap, and
// feeds every piece to a jsonFirstValueScanner too, whose answer must be
// the whole text's: found in the piece that holds the end, the same after.
inline firstValueRead readFirstValue(std::string_view body, size_t cap, pieceSizes& sizes) {
  using kestrivale::jsonFirstValueScanner;
  using kestrivale::jsonValueCollector;
  jsonValueCollector collector(cap);
  jsonFirstValueScanner scanner;
  std::optional<size_t> end;
  bool wanted = true;
  for (size_t at = 0; at < body.size();) {
    const std::string_view piece = body.substr(at, sizes.next());
    const std::optional<size_t> fed = scanner.feed(piece);
    if (end) {
      require(fed == end, "the first value's end stays where it was found");
    } else if (fed) {
      require(*fed >= at && *fed <= at + piece.size(), "the first value's end is found in the piece that holds it");
      end = fed;
    }
    if (wanted) {
      wanted = collector.add(piece);
    } else {
      const std::string before = collector.text();
      require(!collector.add(piece) && collector.text() == before, "a collector that wants no more takes nothing");
    }
    at += piece.size();
  }
  require(end == kestrivale::jsonFirstValueEnd(body), "the scanner over pieces agrees with the whole text");
  return {collector.text(), collector.complete()};
}

// A body read in pieces decodes as the whole body does, under the
// program's cap and under one drawn from the input: the collector keeps
// a prefix within the cap, is complete exactly when the first value ends
// within it, and what it kept decodes as the whole within the cap does.
template <class Decode>
void requireWholeEqualsPieces(std::string_view body, size_t programCap, Decode decode) {
  pieceSizes sizes(body);
  const size_t drawnCap = sizes.upTo(body.size());
  for (const size_t cap : {programCap, drawnCap}) {
    kestrivale::jsonValueCollector whole(cap);
    whole.add(body);
    const std::string_view within = body.substr(0, cap);
    require(whole.text() == within, "a collector keeps the whole body up to its cap");

    const firstValueRead read = readFirstValue(body, cap, sizes);
    const std::optional<size_t> end = kestrivale::jsonFirstValueEnd(within);
    require(read.complete == whole.complete() && read.complete == end.has_value(),
            "a collector is complete once the first value ends within its cap");
    require(within.starts_with(read.kept), "a collector keeps a prefix of the body");
    if (end) require(read.kept.size() >= *end, "a complete collector holds the first value");
    else require(read.kept == within, "an incomplete collector holds everything up to its cap");
    require(decode(read.kept) == decode(whole.text()), "a body read in pieces decodes otherwise than whole");
  }
}

}  // namespace kvfuzz
