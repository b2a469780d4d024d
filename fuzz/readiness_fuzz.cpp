// The server child's readiness answer, decoded whole and read in pieces as
// the query reads it off the connection.
//
// The decoder is private to the query's source file, which is compiled into
// this target itself: the function fuzzed is the one the query calls.
#include "updater/readiness.cpp"  // NOLINT(bugprone-suspicious-include)

#include "fuzz_support.h"

namespace {

using answer = std::optional<std::pair<bool, std::vector<std::string>>>;

answer decodeWhole(std::string_view body) {
  auto decoded = kestrivale::decodeReadiness(body);
  if (!decoded) return std::nullopt;
  return std::make_pair(decoded->ready, decoded->reasons);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = kvfuzz::asText(data, size);
  const answer whole = decodeWhole(body);
  if (whole) {
    // Reasons reach the user's menu and the status JSON: text only.
    for (const std::string& r : whole->second) kvfuzz::require(kestrivale::validUTF8(r), "a reason is text");
  }
  kvfuzz::requireWholeEqualsPieces(body, decodeWhole);
  return 0;
}
