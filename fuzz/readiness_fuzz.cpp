// The server child's readiness answer, decoded whole and read in pieces as
// the query reads it off the connection.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "updater/readiness.h"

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
  kvfuzz::requireWholeEqualsPieces(body, kestrivale::kMaxReadinessBytes, decodeWhole);
  return 0;
}
