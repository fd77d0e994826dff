/*
 * Implements the options that fill ActivateOptions and the two printed forms of a mount record,
 * both of which redact options before formatting them.
 */
#include "core/mount/activation.h"

#include <fmt/format.h>

#include "core/mount/options.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::mount {

ActivateOpt WithTemporary() {
  return [](ActivateOptions& o) { o.Temporary = true; };
}

ActivateOpt WithLabels(std::map<std::string, std::string> labels) {
  // Copies the captured map on each call, so one option object can be applied repeatedly.
  return [labels = std::move(labels)](ActivateOptions& o) { o.Labels = labels; };
}

ActivateOpt WithAllowMountType(std::string type) {
  return [type = std::move(type)](ActivateOptions& o) { o.AllowMountTypes.push_back(type); };
}

ActivateOpt WithAllowTransform(std::string name) {
  return [name = std::move(name)](ActivateOptions& o) { o.AllowTransforms.push_back(name); };
}

std::string FormatRecord(const mount::Mount& m) {
  // Doubled braces print as single ones, so an empty target leaves two adjacent spaces.
  return fmt::format("{{{} {} {} {}}}", m.Type, m.Source, m.Target, gofmt::FormatList(RedactOptions(m.Options)));
}

std::string FormatRecordFields(const mount::Mount& m) {
  return fmt::format("{{Type:{} Source:{} Target:{} Options:{}}}", m.Type, m.Source, m.Target,
                     gofmt::FormatList(RedactOptions(m.Options)));
}

}  // namespace hullbay::mount
