/*
 * Registers the OCI runtime-spec records with the anykind registry and supplies the task monitor
 * that does nothing. Registration runs during static initialization through kRegistered, and a
 * once flag makes later calls to RegisterOCITypes harmless. The special members of CreateOpts are
 * also defined here.
 */
#include "core/runtime/runtime.h"

#include <mutex>

#include "core/mount/mount.h"
#include "pkg/oci/spec.h"

namespace hullbay::runtime {

// Defined here and not in the header, which only forward-declares mount::Mount; copying or
// destroying the rootfs vector needs the complete type.
CreateOpts::CreateOpts() = default;
CreateOpts::~CreateOpts() = default;
CreateOpts::CreateOpts(const CreateOpts&) = default;
CreateOpts::CreateOpts(CreateOpts&&) noexcept = default;
CreateOpts& CreateOpts::operator=(const CreateOpts&) = default;
CreateOpts& CreateOpts::operator=(CreateOpts&&) noexcept = default;

namespace {

template <typename T>
void RegisterOCI(std::vector<std::string_view> elems) {
  anykind::RecordCodec c;
  c.type = typeid(T);
  c.type_name = typeid(T).name();
  // The codec works on untyped pointers, so v must really point to a T, as must out in decode;
  // c.type records which T that is.
  c.encode = [](const void* v) { return oci::Marshal(*static_cast<const T*>(v)); };
  c.decode = [](std::string_view s, void* out) { return oci::Unmarshal(s, static_cast<T*>(out)); };
  // The shared_ptr<void> keeps the deleter made for T, so the object is still destroyed properly.
  c.make = [] { return std::static_pointer_cast<void>(std::make_shared<T>()); };
  anykind::Register(std::move(c), std::move(elems));
}

// Registered when the library is loaded, and again (harmlessly) by anyone
// who calls RegisterOCITypes before relying on it.
const bool kRegistered = (RegisterOCITypes(), true);

class NoopTaskMonitor final : public TaskMonitor {
 public:
  Result<void> Monitor(const Context&, const std::shared_ptr<Task>&,
                       const std::map<std::string, std::string>&) override {
    return Ok();
  }
  Result<void> Stop(const Context&, const std::shared_ptr<Task>&) override { return Ok(); }
};

}  // namespace

void RegisterOCITypes() {
  static std::once_flag once;
  // A concurrent second caller waits here until the first has finished, so on return the records
  // are registered for both.
  std::call_once(once, [] {
    constexpr std::string_view kPrefix = "types.hullbay.io";
    constexpr std::string_view kSpec = "opencontainers/runtime-spec";
    RegisterOCI<oci::Spec>({kPrefix, kSpec, "1", "Spec"});
    RegisterOCI<oci::Process>({kPrefix, kSpec, "1", "Process"});
    RegisterOCI<oci::LinuxResources>({kPrefix, kSpec, "1", "LinuxResources"});
    RegisterOCI<oci::WindowsResources>({kPrefix, kSpec, "1", "WindowsResources"});
    RegisterOCI<oci::features::Features>({kPrefix, kSpec, "1", "features", "Features"});
  });
}

std::shared_ptr<TaskMonitor> NewNoopTaskMonitor() { return std::make_shared<NoopTaskMonitor>(); }

}  // namespace hullbay::runtime
