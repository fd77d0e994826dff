/*
 * Turns restart labels into a yes or no on restarting a container. Reconcile drives the rest: it
 * reads the labels through Label, has NewPolicy parse the policy and ParseCount the number of
 * restarts so far, then weighs them against the exit status. Parse errors travel back as results
 * and are logged in Reconcile, where they count as a refusal. Nothing here keeps state or updates
 * the count.
 */
#include "core/runtime/restart/restart.h"

#include <charconv>

#include "client/handles.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::runtime::restart {

std::string Policy::String() const {
  // A limit of 0 is left out, so "on-failure:0" prints as "on-failure", which parses back to the
  // same policy.
  if (name_ == "on-failure" && maximum_retry_count_ != 0) {
    return name_ + ":" + std::to_string(maximum_retry_count_);
  }
  return name_;
}

bool ParseBool(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
         text == "True";
}

namespace {

// An optional sign and decimal digits, nothing else.
Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Read without its sign as an unsigned number, because the magnitude of INT64_MIN,
  // 9223372036854775808, does not fit int64_t.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // An out-of-range number passes this test if it is digits to the end, so that it is reported
  // below as a range error and not as bad syntax.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-' ||
      (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      end != digits.data() + digits.size()) {
    return Fail(Error::New("parsing " + gofmt::Quote(text) + ": invalid syntax"));
  }
  constexpr uint64_t kMaxPositive = uint64_t{INT64_MAX};
  if (ec == std::errc::result_out_of_range || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return Fail(Error::New("parsing " + gofmt::Quote(text) + ": value out of range"));
  }
  // INT64_MIN is returned directly, as its magnitude cannot be cast to int64_t and then negated.
  if (negative) return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

}  // namespace

Result<int64_t> ParseCount(std::string_view text) {
  if (text.empty()) return 0;
  return ParseInt(text);
}

Result<Policy> NewPolicy(std::string_view text) {
  // Without a colon, find gives npos and substr takes the whole text, so the sizes match and
  // `more` is false.
  std::string_view first = text.substr(0, text.find(':'));
  const bool more = first.size() != text.size();
  if (first.empty() || first == "no" || first == "always" || first == "unless-stopped") {
    if (more) {
      return Fail(Error::New("restart policy " + gofmt::Quote(first) + " not support max retry count"));
    }
    return Policy(first.empty() ? "always" : std::string(first), 0);
  }
  if (first == "on-failure") {
    int64_t max = 0;
    if (more) {
      std::string_view rest = text.substr(first.size() + 1);
      // Text after a second colon is ignored: "on-failure:3:x" gives 3.
      std::string_view second = rest.substr(0, rest.find(':'));
      auto n = ParseInt(second);
      if (!n) return Fail(Error::New("invalid max retry count: " + std::string(second)));
      max = *n;
    }
    return Policy(std::string(first), max);
  }
  return Fail(Error::New("restart policy " + gofmt::Quote(text) + " not supported"));
}

std::string_view Label(const Labels& labels, std::string_view key) {
  auto it = labels.find(std::string(key));
  return it == labels.end() ? std::string_view() : std::string_view(it->second);
}

bool Reconcile(uint32_t exit_status, const Labels& labels) {
  // Tested first, so a user's stop wins over any policy, even one that would not parse.
  if (ParseBool(Label(labels, kExplicitlyStoppedLabel))) return false;
  auto policy = NewPolicy(Label(labels, kPolicyLabel));
  if (!policy) {
    log::L().WithError(policy.error()).Error("policy reconcile");
    return false;
  }
  const std::string& name = policy->Name();
  if (name == "always" || name == "unless-stopped") return true;
  if (name != "on-failure") return false;
  // Parsed before the exit status is looked at, so a bad count is logged even after a clean exit.
  auto count = ParseCount(Label(labels, kCountLabel));
  if (!count) {
    log::L().WithError(count.error()).Error("policy reconcile");
    return false;
  }
  if (exit_status == 0) return false;
  if (policy->MaximumRetryCount() == 0) return true;
  // With a limit of 3, a count of 2 allows one more restart and 3 refuses. A negative limit
  // refuses from count 0 on.
  return *count < policy->MaximumRetryCount();
}

bool Reconcile(const client::Status& status, const Labels& labels) { return Reconcile(status.ExitStatus, labels); }

}  // namespace hullbay::runtime::restart
