#include "pkg/cni/cni.h"

namespace hullbay::cni {

namespace {
Error NotYet() { return Error::New("cni: not implemented yet", faultset::Kind::kNotImplemented); }
}  // namespace

const std::vector<std::string>& SupportedVersions() {
  static const std::vector<std::string> v = {"0.3.0", "0.3.1", "0.4.0", "1.0.0", "1.1.0"};
  return v;
}

Result<NetworkConfigList> ParseConfigList(std::string_view, std::string) { return std::unexpected(NotYet()); }
Result<NetworkConfigList> ParseConfig(std::string_view, std::string) { return std::unexpected(NotYet()); }
Result<std::vector<NetworkConfigList>> LoadConfigDir(const std::string&) { return std::unexpected(NotYet()); }
Result<AttachResult> ParseResult(std::string_view) { return std::unexpected(NotYet()); }

struct Runner::Impl {
  Options opts;
};

Runner::Runner(Options opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }
Runner::~Runner() = default;
const Options& Runner::options() const { return impl_->opts; }
Result<AttachResult> Runner::Add(const Context&, const NetworkConfigList&, const RuntimeConf&) {
  return std::unexpected(NotYet());
}
Result<void> Runner::Check(const Context&, const NetworkConfigList&, const RuntimeConf&) {
  return std::unexpected(NotYet());
}
Result<void> Runner::Del(const Context&, const NetworkConfigList&, const RuntimeConf&) {
  return std::unexpected(NotYet());
}
Result<void> Runner::DelCached(const Context&, const CachedAttachment&) { return std::unexpected(NotYet()); }
Result<std::optional<AttachResult>> Runner::Cached(const std::string&, const std::string&, const std::string&) {
  return std::unexpected(NotYet());
}
Result<std::vector<CachedAttachment>> Runner::ListCached() { return std::unexpected(NotYet()); }
Result<std::vector<std::string>> Runner::PluginVersions(const Context&, const std::string&) {
  return std::unexpected(NotYet());
}
Result<std::string> Runner::FindPlugin(const std::string&) const { return std::unexpected(NotYet()); }

}  // namespace hullbay::cni
