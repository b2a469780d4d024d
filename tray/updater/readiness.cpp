// Whether the server child allows an update now: answered from the server
// state alone unless the child runs, which is then asked over loopback.
#include "updater/readiness.h"

#include <array>
#include <string>

#include "support/http_client.h"
#include "support/json_fields.h"

namespace kestrivale {

namespace {

constexpr std::array<jsonField, 2> kReadinessFields{{
    {"ready", jsonKind::boolean},
    {"reasons", jsonKind::stringList},
}};

supervisor::readiness unverified() { return {false, {"could not verify background work"}}; }

}  // namespace

std::optional<supervisor::readiness> decodeReadiness(std::string_view body) {
  auto scan = scanJsonObject(body, kReadinessFields, jsonExtent::firstValue);
  if (!scan) return std::nullopt;
  supervisor::readiness answer;  // a null body leaves it as it starts: not ready, no reasons
  if (scan->top == jsonObjectScan::topValue::null) return answer;
  if (scan->top != jsonObjectScan::topValue::object) return std::nullopt;
  for (auto& member : scan->members) {
    if (member.wrongKind) return std::nullopt;
    if (!member.value) continue;  // null leaves the field as it is
    if (member.field == 0) answer.ready = std::get<bool>(*member.value);
    else answer.reasons = std::get<std::vector<std::string>>(std::move(*member.value));
  }
  return answer;
}

supervisor::readiness supervisor::updateReadiness(std::chrono::milliseconds limit) {
  const std::string current = currentState();
  if (current == serverState::stopped || current == serverState::error) return {true, {}};
  if (current != serverState::running) return {false, {"server is " + current}};

  httpGetRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port.load()) + "/api/internal/update-readiness";
  // "Name;" is how curl sends a header with an empty value ("Name:" would drop it).
  request.headers = {token.empty() ? std::string("x-kestrivale-desktop-token;")
                                   : "x-kestrivale-desktop-token: " + token};
  request.deadline = std::chrono::steady_clock::now() + limit;
  request.direct = true;  // the token goes to the child only, never to a proxy

  // Only the first JSON value counts: reading stops there, so a child that
  // keeps its answer open after it is not waited for, and at the cap.
  const httpJsonAnswer got = httpGetJsonValue(request, kMaxReadinessBytes);
  const httpGetOutcome& out = got.outcome;
  if (!out.head || out.head->status != 200 || out.error) return unverified();
  // Reading stopped at the cap before the first value ended: whatever the
  // next byte would have been, this is no answer. It is not decoded, so a
  // megabyte of it costs no time after the limit.
  if (out.stopped && !got.complete) return unverified();
  auto answer = decodeReadiness(got.body);
  return answer ? std::move(*answer) : unverified();
}

}  // namespace kestrivale
