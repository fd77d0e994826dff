#include "pkg/netns/netns.h"

namespace hullbay::netns {

namespace {
Error NotYet() { return Error::New("netns: not implemented yet", faultset::Kind::kNotImplemented); }
}  // namespace

Result<std::string> Create(const std::string&, const std::string&) { return std::unexpected(NotYet()); }
Result<void> Remove(const std::string&) { return std::unexpected(NotYet()); }
Result<void> RunIn(const std::string&, const std::function<Result<void>()>&) { return std::unexpected(NotYet()); }
bool IsNetns(const std::string&) { return false; }

}  // namespace hullbay::netns
