// Test helpers of the plexa codec: every message's generated codec behind
// one interface, hex text, and a reflection-driven random filler.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include "plexa/pkg/api/vt.h"

namespace hullbay::plexa::api::vt_testing {

namespace pb = google::protobuf;

inline std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

inline std::string Unhex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  }
  return out;
}

inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The generated codec of every message type, through one interface.
struct Codec {
  std::function<size_t(const pb::Message*)> size;
  std::function<Result<std::string>(const pb::Message*)> marshal;
  std::function<Result<size_t>(const pb::Message*, std::span<uint8_t>)> to;
  std::function<Result<size_t>(const pb::Message*, std::span<uint8_t>)> to_sized;
  std::function<Result<void>(pb::Message*, std::span<const uint8_t>)> unmarshal;
};

template <typename M>
Codec Of() {
  return {
      [](const pb::Message* m) { return SizeVT(static_cast<const M*>(m)); },
      [](const pb::Message* m) { return MarshalVT(static_cast<const M*>(m)); },
      [](const pb::Message* m, std::span<uint8_t> b) { return MarshalToVT(static_cast<const M*>(m), b); },
      [](const pb::Message* m, std::span<uint8_t> b) { return MarshalToSizedBufferVT(static_cast<const M*>(m), b); },
      [](pb::Message* m, std::span<const uint8_t> d) { return UnmarshalVT(static_cast<M*>(m), d); },
  };
}

inline const std::map<std::string, Codec>& Codecs() {
  static const auto* all = [] {
    auto* m = new std::map<std::string, Codec>();
#define PLEXA_CODEC(M) (*m)[v1alpha1::M::descriptor()->full_name()] = Of<v1alpha1::M>();
    PLEXA_CODEC(RegisterPluginRequest) PLEXA_CODEC(UpdateContainersRequest) PLEXA_CODEC(UpdateContainersResponse)
    PLEXA_CODEC(LogRequest) PLEXA_CODEC(ConfigureRequest) PLEXA_CODEC(ConfigureResponse) PLEXA_CODEC(FailurePolicy)
    PLEXA_CODEC(SynchronizeRequest) PLEXA_CODEC(SynchronizeResponse) PLEXA_CODEC(RunPodSandboxRequest)
    PLEXA_CODEC(RunPodSandboxResponse) PLEXA_CODEC(UpdatePodSandboxRequest) PLEXA_CODEC(UpdatePodSandboxResponse)
    PLEXA_CODEC(PostUpdatePodSandboxRequest) PLEXA_CODEC(PostUpdatePodSandboxResponse)
    PLEXA_CODEC(StopPodSandboxRequest) PLEXA_CODEC(StopPodSandboxResponse) PLEXA_CODEC(RemovePodSandboxRequest)
    PLEXA_CODEC(RemovePodSandboxResponse) PLEXA_CODEC(CreateContainerRequest) PLEXA_CODEC(CreateContainerResponse)
    PLEXA_CODEC(PostCreateContainerRequest) PLEXA_CODEC(PostCreateContainerResponse)
    PLEXA_CODEC(StartContainerRequest) PLEXA_CODEC(StartContainerResponse) PLEXA_CODEC(PostStartContainerRequest)
    PLEXA_CODEC(PostStartContainerResponse) PLEXA_CODEC(UpdateContainerRequest) PLEXA_CODEC(UpdateContainerResponse)
    PLEXA_CODEC(PostUpdateContainerRequest) PLEXA_CODEC(PostUpdateContainerResponse)
    PLEXA_CODEC(StopContainerRequest) PLEXA_CODEC(StopContainerResponse) PLEXA_CODEC(RemoveContainerRequest)
    PLEXA_CODEC(RemoveContainerResponse) PLEXA_CODEC(StateChangeEvent) PLEXA_CODEC(ValidateContainerAdjustmentRequest)
    PLEXA_CODEC(PluginInstance) PLEXA_CODEC(ValidateContainerAdjustmentResponse) PLEXA_CODEC(Empty)
    PLEXA_CODEC(PodSandbox) PLEXA_CODEC(LinuxPodSandbox) PLEXA_CODEC(Container) PLEXA_CODEC(Image) PLEXA_CODEC(Mount)
    PLEXA_CODEC(Hooks) PLEXA_CODEC(Hook) PLEXA_CODEC(LinuxContainer) PLEXA_CODEC(LinuxNamespace)
    PLEXA_CODEC(LinuxDevice) PLEXA_CODEC(LinuxDeviceCgroup) PLEXA_CODEC(CDIDevice) PLEXA_CODEC(User)
    PLEXA_CODEC(LinuxResources) PLEXA_CODEC(LinuxMemory) PLEXA_CODEC(LinuxCPU) PLEXA_CODEC(HugepageLimit)
    PLEXA_CODEC(SecurityProfile) PLEXA_CODEC(POSIXRlimit) PLEXA_CODEC(LinuxPids) PLEXA_CODEC(LinuxIOPriority)
    PLEXA_CODEC(LinuxNetDevice) PLEXA_CODEC(LinuxScheduler) PLEXA_CODEC(ContainerAdjustment)
    PLEXA_CODEC(LinuxContainerAdjustment) PLEXA_CODEC(LinuxSeccomp) PLEXA_CODEC(LinuxSyscall)
    PLEXA_CODEC(LinuxSeccompArg) PLEXA_CODEC(LinuxMemoryPolicy) PLEXA_CODEC(ContainerUpdate)
    PLEXA_CODEC(LinuxContainerUpdate) PLEXA_CODEC(ContainerEviction) PLEXA_CODEC(LinuxRdt) PLEXA_CODEC(KeyValue)
    PLEXA_CODEC(OptionalString) PLEXA_CODEC(OptionalRepeatedString) PLEXA_CODEC(OptionalInt)
    PLEXA_CODEC(OptionalInt32) PLEXA_CODEC(OptionalUInt32) PLEXA_CODEC(OptionalInt64) PLEXA_CODEC(OptionalUInt64)
    PLEXA_CODEC(OptionalBool) PLEXA_CODEC(OptionalFileMode) PLEXA_CODEC(CompoundFieldOwners)
    PLEXA_CODEC(FieldOwners) PLEXA_CODEC(OwningPlugins)
#undef PLEXA_CODEC
    return m;
  }();
  return *all;
}

// Random messages: reflection-driven, valid UTF-8, at most one map entry
// (the stock encoder orders several its own way), now and then an unknown
// field.
class Random {
 public:
  explicit Random(uint32_t seed) : rng_(seed) {}
  void Fill(pb::Message* m, int depth) {
    const auto* d = m->GetDescriptor();
    const auto* r = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      if (Coin(3)) continue;
      if (f->is_map()) {
        // At most one entry: the stock encoder's order of several is its own.
        pb::Message* e = r->AddMessage(m, f);
        Scalar(e, e->GetDescriptor()->map_key(), depth);
        Scalar(e, e->GetDescriptor()->map_value(), depth);
      } else if (f->is_repeated()) {
        int n = static_cast<int>(rng_() % 4);
        for (int k = 0; k < n; ++k) {
          switch (f->cpp_type()) {
            case pb::FieldDescriptor::CPPTYPE_STRING: r->AddString(m, f, Text()); break;
            case pb::FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(m, f, static_cast<uint32_t>(Int())); break;
            case pb::FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(m, f, static_cast<int32_t>(Int())); break;
            case pb::FieldDescriptor::CPPTYPE_MESSAGE:
              if (depth > 0) Fill(r->AddMessage(m, f), depth - 1);
              break;
            default: break;
          }
        }
      } else {
        Scalar(m, f, depth);
      }
    }
    if (Coin(8)) r->MutableUnknownFields(m)->AddVarint(1000 + static_cast<int>(rng_() % 100), Int());
  }

 private:
  bool Coin(int n) { return rng_() % n == 0; }
  uint64_t Int() {
    switch (rng_() % 4) {
      case 0: return 0;
      case 1: return rng_() % 200;
      case 2: return static_cast<uint64_t>(-static_cast<int64_t>(rng_() % 1000));
      default: return (static_cast<uint64_t>(rng_()) << 32) | rng_();
    }
  }
  std::string Text() {
    static const char* pieces[] = {"", "a", "ü", "label", "/dev/x", "漢字", "x y"};
    std::string s;
    int n = static_cast<int>(rng_() % 3);
    for (int i = 0; i < n; ++i) s += pieces[rng_() % 7];
    if (Coin(20)) s = std::string(130 + rng_() % 200, 'z');
    return s;
  }
  void Scalar(pb::Message* m, const pb::FieldDescriptor* f, int depth) {
    const auto* r = m->GetReflection();
    uint64_t v = Int();
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING: r->SetString(m, f, Text()); break;
      case pb::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(m, f, static_cast<int32_t>(v)); break;
      case pb::FieldDescriptor::CPPTYPE_INT64: r->SetInt64(m, f, static_cast<int64_t>(v)); break;
      case pb::FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(m, f, static_cast<uint32_t>(v)); break;
      case pb::FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(m, f, v); break;
      case pb::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(m, f, v & 1); break;
      case pb::FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(m, f, static_cast<int32_t>(v)); break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        if (depth > 0) Fill(r->MutableMessage(m, f), depth - 1);
        break;
      default: break;
    }
  }
  std::mt19937 rng_;
};

}  // namespace hullbay::plexa::api::vt_testing
