// Whether the server child allows an update now: the asking itself is
// supervisor::updateReadiness; here is the reading of its answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "main/core/supervisor.h"

namespace kestrivale {

// Most of the answer that is read: a readiness record is a few hundred
// bytes, and memory must not grow with whatever the child sends.
inline constexpr size_t kMaxReadinessBytes = size_t{1} << 20;

// The child's answer, its first JSON value (whatever follows is ignored);
// empty when it is not a readiness record. A null value gives a record
// that is not ready and names no reason.
std::optional<supervisor::readiness> decodeReadiness(std::string_view body);

}  // namespace kestrivale
