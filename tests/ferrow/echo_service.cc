/*
 * Builds the unary Echo answer from the request's fields: it records the time left and the
 * namespace, waits if asked, then fails with the requested kind or returns the text, or reply_size
 * filler bytes in its place.
 */
#include "tests/ferrow/echo_service.h"

namespace hullbay::testing {

Result<echo::v1::EchoResponse> EchoUnary(const Context& ctx, const echo::v1::EchoRequest& req, std::string ns) {
  echo::v1::EchoResponse resp;
  // Taken before the wait, so the sleep does not reduce it; without a deadline the field stays 0.
  if (auto rem = ctx.Remaining()) resp.set_remaining_nano(rem->count());
  resp.set_namespace_(std::move(ns));
  if (req.sleep_ms() > 0) ctx.WaitFor(std::chrono::milliseconds(req.sleep_ms()));
  if (req.fail_kind() != 0) {
    auto kind = static_cast<faultset::Kind>(req.fail_kind());
    return Fail(faultset::Wrap(faultset::SentinelOf(kind), "echo failed"));
  }
  if (req.reply_size() > 0) {
    resp.set_text(std::string(static_cast<size_t>(req.reply_size()), 'e'));
  } else {
    resp.set_text(req.text());
  }
  return resp;
}

}  // namespace hullbay::testing
