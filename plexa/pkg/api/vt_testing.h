// Test helpers of the plexa codec: every message's generated codec behind
// one interface, hex text, a reflection-driven random filler, and the
// differential run against the stock runtime (used by the unit test with a
// few messages per type and by bench/plexa/plexa_vt_differential with many).
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include "plexa/pkg/api/vt.h"

namespace hullbay::plexa::api::vt_testing {

namespace pb = google::protobuf;

// Going through the text as unsigned char keeps bytes from 0x80 up from becoming negative indexes:
// the byte 0xfa splits into 15 and 10 and is written "fa".
inline std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Takes two digits at a time, so "0aff" gives the bytes 10 and 255. An odd last digit is dropped,
// and a pair such as "zz" makes std::stoi throw.
inline std::string Unhex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The span borrows the string's storage: the string must outlive it and must not be changed while
// it is in use.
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

// The casts down to M are unchecked, so a Codec may only be given messages whose generated class
// is M. Differential meets this by creating its messages from the prototype of the same
// descriptor.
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
  // Built on the first call and never freed, so the returned reference stays valid until the
  // process ends, also while other statics are being destroyed.
  static const auto* all = [] {
    auto* m = new std::map<std::string, Codec>();
// The key is the full protobuf name from the descriptor, package included. A message type missing
// from this list has no entry in the map, so a new one must be added here.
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

// Random messages: reflection-driven, valid UTF-8, and at every level, now
// and then, undeclared fields of every wire type (a group holding a field
// and a group among them). Maps get at most `max_entries` entries with
// distinct keys (the stock encoder orders several its own way).
class Random {
 public:
  // The seed alone fixes the sequence of draws, so a failing run can be repeated with the same
  // build. Another compiler may evaluate the draws within one expression in a different order and
  // so fill other values.
  explicit Random(uint32_t seed) : rng_(seed) {}
  // Adds to what the message already holds and clears nothing, so pass a fresh one. `depth` is the
  // number of message levels still allowed below this one; it falls by one per level and ends the
  // recursion for types that contain themselves.
  void Fill(pb::Message* m, int depth, int max_entries = 1) {
    const auto* d = m->GetDescriptor();
    const auto* r = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      // Leaves about one field in three unset, so that absent fields are exercised too.
      if (Coin(3)) continue;
      if (f->is_map()) {
        // A limit of 1 means exactly one entry, not zero or one. A larger limit includes zero:
        // with 4 the remainder by 5 gives 0 to 4 entries.
        int n = max_entries == 1 ? 1 : static_cast<int>(rng_() % (max_entries + 1));
        for (int k = 0; k < n; ++k) {
          // Reflection adds map entries as plain repeated messages and does not look for equal
          // keys. The keys are therefore made distinct below; otherwise entries would collapse
          // into one when the field is read as a map.
          pb::Message* e = r->AddMessage(m, f);
          const auto* key = e->GetDescriptor()->map_key();
          Scalar(e, key, depth);
          Scalar(e, e->GetDescriptor()->map_value(), depth, max_entries);
          if (key->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
            // The index after the last slash differs for each entry, so two entries that both drew
            // "a" become "a/0" and "a/1".
            e->GetReflection()->SetString(e, key, e->GetReflection()->GetString(*e, key) + "/" + std::to_string(k));
          } else {
            // Replaces the drawn key: four entries get -1, 0, 1 and 2, which covers a negative key
            // and the default one. SetInt32 aborts on a field of another type, so a map with any
            // other key type needs a branch of its own.
            e->GetReflection()->SetInt32(e, key, k - 1);
          }
        }
      } else if (f->is_repeated()) {
        int n = static_cast<int>(rng_() % 4);
        for (int k = 0; k < n; ++k) {
          switch (f->cpp_type()) {
            case pb::FieldDescriptor::CPPTYPE_STRING: r->AddString(m, f, Text()); break;
            case pb::FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(m, f, static_cast<uint32_t>(Int())); break;
            // Draws any number, declared by the enum or not, so the codec also meets values
            // without a name.
            case pb::FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(m, f, static_cast<int32_t>(Int())); break;
            case pb::FieldDescriptor::CPPTYPE_MESSAGE:
              // At depth 0 no element is added at all, rather than an empty one.
              if (depth > 0) Fill(r->AddMessage(m, f), depth - 1, max_entries);
              break;
            // Repeated fields of the remaining types stay empty; a schema that gains one needs a
            // case here before it is exercised.
            default: break;
          }
        }
      } else {
        Scalar(m, f, depth, max_entries);
      }
    }
    // Since Fill calls itself for submessages, unknown fields can turn up at any level, not just
    // in the outermost message.
    if (Coin(3)) Undeclared(r->MutableUnknownFields(m));
  }

 private:
  // True about once in n draws; n must not be 0.
  bool Coin(int n) { return rng_() % n == 0; }
  // Mixes values by their encoded length: zero, small numbers on both sides of the one-byte varint
  // limit of 127, small negatives and full 64-bit patterns. Callers cut the value down to the
  // field's width.
  uint64_t Int() {
    switch (rng_() % 4) {
      case 0: return 0;
      case 1: return rng_() % 200;
      // Sign-extended to 64 bits: -5 becomes 0xfffffffffffffffb, a ten-byte varint, and is still
      // -5 after a cast to int32_t.
      case 2: return static_cast<uint64_t>(-static_cast<int64_t>(rng_() % 1000));
      default: return (static_cast<uint64_t>(rng_()) << 32) | rng_();
    }
  }
  std::string Text() {
    static const char* pieces[] = {"", "a", "ü", "label", "/dev/x", "漢字", "x y"};
    std::string s;
    int n = static_cast<int>(rng_() % 3);
    // Joins whole pieces, so a multi-byte character is never split and the text stays valid UTF-8.
    // The 7 must match the number of pieces.
    for (int i = 0; i < n; ++i) s += pieces[rng_() % 7];
    // Lengths from 130 to 329 need a length prefix of two bytes, which the short texts never
    // reach.
    if (Coin(20)) s = std::string(130 + rng_() % 200, 'z');
    return s;
  }
  // Fields numbered from 1000 (no message declares one), of wire types
  // 0, 1, 2, 3/4 and 5.
  void Undeclared(pb::UnknownFieldSet* set) {
    // Gives 1000 to 1099. Numbers may repeat within one set, which is legal for unknown fields.
    auto number = [&] { return 1000 + static_cast<int>(rng_() % 100); };
    if (Coin(2)) set->AddVarint(number(), Int());
    if (Coin(2)) set->AddFixed64(number(), Int());
    if (Coin(2)) set->AddLengthDelimited(number(), Text());
    if (Coin(2)) set->AddFixed32(number(), static_cast<uint32_t>(Int()));
    if (Coin(2)) {
      // The set owns the group it returns, so nothing is freed here.
      pb::UnknownFieldSet* g = set->AddGroup(number());
      g->AddVarint(number(), Int());
      if (Coin(2)) g->AddGroup(number())->AddLengthDelimited(number(), Text());
    }
  }
  // Sets one singular field, or the key or value of a map entry. A number is drawn even when the
  // type does not use it, and a message field at depth 0 stays unset.
  void Scalar(pb::Message* m, const pb::FieldDescriptor* f, int depth, int max_entries = 1) {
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
        if (depth > 0) Fill(r->MutableMessage(m, f), depth - 1, max_entries);
        break;
      default: break;
    }
  }
  std::mt19937 rng_;
};

// Time spent by each side of a differential run, in nanoseconds.
struct Tally {
  // Differential adds to these sums and never resets them, so one Tally can collect the time of
  // several types.
  double ours = 0, stock = 0;
};

// The generated codec of type `d` against the stock runtime on `count`
// random messages (half of them with several entries per map): SizeVT is
// ByteSizeLong; MarshalVT is SerializeToString byte for byte where maps
// hold one entry, and parses with the stock runtime into the original
// always; UnmarshalVT of the stock bytes equals ParseFromString of them; and
// that record, written by MarshalVT and parsed by the stock runtime, is the
// original again, unknown fields included. Returns the first disagreement,
// or "" when there is none.
inline std::string Differential(Random& random, const pb::Descriptor* d, const Codec& codec, int count,
                                Tally* tally = nullptr) {
  using Clock = std::chrono::steady_clock;
  auto ns = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::nano>(b - a).count();
  };
  // The factory owns the prototype, which serves only to create messages through New(). They are
  // of the generated class, as the casts inside the codecs require.
  const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
  auto fail = [&](const char* what, const pb::Message& m) {
    std::string text = m.ShortDebugString();
    if (text.size() > 2000) text.resize(2000);
    return d->full_name() + ": " + what + ": " + text;
  };
  for (int i = 0; i < count; ++i) {
    // Even rounds give each filled map one entry and so allow a comparison byte by byte; odd
    // rounds allow up to four, whose order may differ between the encoders.
    int entries = i % 2 == 0 ? 1 : 4;
    std::unique_ptr<pb::Message> m(proto->New());
    random.Fill(m.get(), 4, entries);
    auto t0 = Clock::now();
    std::string stock = m->SerializeAsString();
    std::unique_ptr<pb::Message> parsed(proto->New());
    bool parsed_ok = parsed->ParseFromString(stock);
    auto t1 = Clock::now();
    auto ours = codec.marshal(m.get());
    std::unique_ptr<pb::Message> back(proto->New());
    // Decodes the stock bytes, not our own, so that a mistake made alike in our encoder and
    // decoder cannot cancel itself out.
    auto back_ok = codec.unmarshal(back.get(), Bytes(stock));
    auto t2 = Clock::now();
    // Taken after t2, so sizing and the comparisons below count for neither side. Each timed span
    // holds one encode, one allocation and one decode.
    size_t size = codec.size(m.get());
    if (tally != nullptr) {
      tally->stock += ns(t0, t1);
      tally->ours += ns(t1, t2);
    }
    // The checks run from the basic to the dependent: `parsed` and `ours` are used further down
    // only once they are known to be good.
    if (!parsed_ok) return fail("the stock runtime does not parse its own bytes", *m);
    if (size != m->ByteSizeLong()) return fail("SizeVT is not ByteSizeLong", *m);
    if (!ours) return fail("MarshalVT failed", *m);
    if (entries == 1 && *ours != stock) return fail("MarshalVT is not SerializeToString", *m);
    std::unique_ptr<pb::Message> theirs(proto->New());
    // Equals matches map entries by key and also compares unknown fields, so this holds for the
    // rounds with several entries too.
    if (!theirs->ParseFromString(*ours) || !pb::util::MessageDifferencer::Equals(*theirs, *m)) {
      return fail("the stock runtime parses MarshalVT into another message", *m);
    }
    if (!back_ok) return fail(("UnmarshalVT failed: " + back_ok.error().Text()).c_str(), *m);
    if (!pb::util::MessageDifferencer::Equals(*back, *parsed)) return fail("UnmarshalVT is not ParseFromString", *m);
    // Encodes the decoded message once more and compares it with the original, which shows whether
    // anything was lost on the way through both of our directions.
    auto again = codec.marshal(back.get());
    std::unique_ptr<pb::Message> round(proto->New());
    if (!again || !round->ParseFromString(*again) || !pb::util::MessageDifferencer::Equals(*round, *m)) {
      return fail("UnmarshalVT then MarshalVT lost something", *m);
    }
  }
  return "";
}

}  // namespace hullbay::plexa::api::vt_testing
