/*
 * Turns OCI manifests, indexes, image configs, descriptors and platforms into JSON and back.
 * Digests, platforms and descriptors have hand-written codecs; the other records name their
 * members in a VisitFields overload, one per type. The Unmarshal functions share UnmarshalAs,
 * which clears certain defaults before decoding. The from_json hooks and PlatformFromJSON call the
 * codec directly and do no such clearing.
 */
#include "pkg/oci/image.h"

#include "pkg/oci/image_json.h"
#include "pkg/oci/json_codec.h"

namespace hullbay::oci {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and writes them as four 6-bit digits; a remainder of one or two
// bytes is filled up with '='. Empty input gives an empty string.
std::string Base64Encode(std::string_view in) {
  std::string out;
  // Each started group of three takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Without the uint8_t casts, a byte of 0x80 or more would be sign-extended where char is
    // signed, and spoil the higher bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    // A lone 'M' (0x4D) makes v 0x4D0000, whose first digits are 19 and 16: "TQ==".
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Standard alphabet with padding, as the documents' "data" member is
// written; anything else is a decoding error.
std::string Base64Decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // An empty text passes this check and decodes to nothing, which the descriptor codec relies on
  // when there is no "data" member.
  if (in.size() % 4 != 0) throw json_codec::DecodeError("illegal base64 data at input byte " + std::to_string(in.size()));
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding counts only in the last two places of the final group; elsewhere '=' falls through
      // to val and is refused.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once a '=' has been seen, only another may follow, so "TQ=A" fails at byte 3.
      v[k] = pad > 0 ? -1 : val(c);
      if (v[k] < 0) throw json_codec::DecodeError("illegal base64 data at input byte " + std::to_string(i + k));
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    // One '=' leaves two bytes of the group and two leave one: "TQ==" gives just 0x4D.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace

namespace json_codec {

// A specialisation must be declared before the first use that would instantiate the primary
// template, so these three stand ahead of the marshalling code. The descriptor's comes last
// because it uses the platform's.
template <>
struct Custom<digest::Digest> {
  // An empty digest becomes a JSON null here, whereas the descriptor codec writes String() itself
  // and so keeps a string.
  static Json Encode(const digest::Digest& d) { return d.empty() ? Json() : Json(d.String()); }
  static void Decode(const Json& j, digest::Digest& d) {
    if (!j.is_string()) TypeMismatch(j, "digest.Digest");
    d = digest::Digest(j.get<std::string>());
  }
};

template <>
struct Custom<platforms::Platform> {
  // Architecture and OS are written even when empty; the other members appear only when they hold
  // something. The names must match those in Decode below.
  static Json Encode(const platforms::Platform& p) {
    Json o = Json::object();
    o["architecture"] = p.Architecture;
    o["os"] = p.OS;
    if (!p.OSVersion.empty()) o["os.version"] = p.OSVersion;
    if (!p.OSFeatures.empty()) o["os.features"] = p.OSFeatures;
    if (!p.Variant.empty()) o["variant"] = p.Variant;
    return o;
  }
  static void Decode(const Json& j, platforms::Platform& p) {
    if (!j.is_object()) TypeMismatch(j, "v1.Platform");
    Decoder dec{&j};
    dec("architecture", p.Architecture);
    dec("os", p.OS);
    dec("os.version", p.OSVersion);
    dec("os.features", p.OSFeatures);
    dec("variant", p.Variant);
  }
};

template <>
struct Custom<Descriptor> {
  // Media type, digest and size are written in any case, the rest only when set. Empty inline data
  // is therefore left out, and reads back as empty.
  static Json Encode(const Descriptor& d) {
    Json o = Json::object();
    o["mediaType"] = d.MediaType;
    o["digest"] = d.Digest.String();
    o["size"] = d.Size;
    if (!d.URLs.empty()) o["urls"] = d.URLs;
    if (!d.Annotations.empty()) o["annotations"] = json_codec::Encode(d.Annotations);
    if (!d.Data.empty()) o["data"] = Base64Encode(d.Data);
    if (d.Platform) o["platform"] = Custom<platforms::Platform>::Encode(*d.Platform);
    if (!d.ArtifactType.empty()) o["artifactType"] = d.ArtifactType;
    return o;
  }
  static void Decode(const Json& j, Descriptor& d) {
    if (!j.is_object()) TypeMismatch(j, "v1.Descriptor");
    Decoder dec{&j};
    dec("mediaType", d.MediaType);
    dec("digest", d.Digest);
    dec("size", d.Size);
    dec("urls", d.URLs);
    dec("annotations", d.Annotations);
    // The member holds base64 text, so it goes through a local string and d.Data receives only
    // decoded bytes. Without the member the local stays empty and d.Data is cleared.
    std::string data;
    dec("data", data);
    d.Data = Base64Decode(data);
    dec("platform", d.Platform);
    dec("artifactType", d.ArtifactType);
  }
};

}  // namespace json_codec

namespace {
using json_codec::kAlways;
}  // namespace

// The record is taken by non-const reference, so a visitor may fill the members as well as read
// them. The strings are the names in the document, not the C++ ones, and changing one changes the
// format.
template <class V>
void VisitFields(V& v, Manifest& x) {
  v("schemaVersion", x.SchemaVersion, kAlways);
  v("mediaType", x.MediaType);
  v("artifactType", x.ArtifactType);
  v("config", x.Config, kAlways);
  v("layers", x.Layers, kAlways);
  v("subject", x.Subject);
  v("annotations", x.Annotations);
}

template <class V>
void VisitFields(V& v, Index& x) {
  v("schemaVersion", x.SchemaVersion, kAlways);
  v("mediaType", x.MediaType);
  v("artifactType", x.ArtifactType);
  v("manifests", x.Manifests, kAlways);
  v("subject", x.Subject);
  v("annotations", x.Annotations);
}

template <class V>
void VisitFields(V& v, RootFS& x) {
  v("type", x.Type, kAlways);
  v("diff_ids", x.DiffIDs, kAlways);
}

// These names are capitalised in the image format, unlike those of the config around them.
template <class V>
void VisitFields(V& v, ImageRunConfig& x) {
  v("User", x.User);
  v("Env", x.Env);
  v("Entrypoint", x.Entrypoint);
  v("Cmd", x.Cmd);
  v("WorkingDir", x.WorkingDir);
  v("Labels", x.Labels);
  v("StopSignal", x.StopSignal);
}

// The platform's members lie flat at the top level here, under the same names as in the platform
// codec. The "config" member is the run configuration, not the descriptor that a manifest keeps
// under that name.
template <class V>
void VisitFields(V& v, ImageConfig& x) {
  v("architecture", x.Architecture, kAlways);
  v("os", x.OS, kAlways);
  v("os.version", x.OSVersion);
  v("os.features", x.OSFeatures);
  v("variant", x.Variant);
  v("config", x.Config);
  v("rootfs", x.RootFS, kAlways);
}

// The values are matched by position, so their order must follow the members of
// platforms::Platform; two swapped strings would still compile.
platforms::Platform ImageConfig::Platform() const {
  return platforms::Platform{Architecture, OS, OSVersion, OSFeatures, Variant};
}

namespace {

template <typename T>
Result<T> UnmarshalAs(std::string_view json) {
  T v{};
  // A document whose members are all absent keeps the zero values above,
  // except the schema version, which must come from the text.
  if constexpr (std::is_same_v<T, Manifest> || std::is_same_v<T, Index>) v.SchemaVersion = 0;
  // The root file system's type must come from the text too: for "{}" it stays empty instead of
  // showing a default.
  if constexpr (std::is_same_v<T, ImageConfig>) v.RootFS.Type.clear();
  HB_CHECK(json_codec::UnmarshalText(json, &v));
  return v;
}

}  // namespace

Result<Manifest> UnmarshalManifest(std::string_view json) { return UnmarshalAs<Manifest>(json); }
Result<Index> UnmarshalIndex(std::string_view json) { return UnmarshalAs<Index>(json); }
Result<ImageConfig> UnmarshalImageConfig(std::string_view json) { return UnmarshalAs<ImageConfig>(json); }
Result<Descriptor> UnmarshalDescriptor(std::string_view json) { return UnmarshalAs<Descriptor>(json); }
Result<platforms::Platform> UnmarshalPlatform(std::string_view json) {
  return UnmarshalAs<platforms::Platform>(json);
}

Result<std::string> Marshal(const Manifest& m) { return json_codec::MarshalText(m); }
Result<std::string> Marshal(const Index& i) { return json_codec::MarshalText(i); }
Result<std::string> Marshal(const ImageConfig& c) { return json_codec::MarshalText(c); }
Result<std::string> Marshal(const Descriptor& d) { return json_codec::MarshalText(d); }
Result<std::string> Marshal(const platforms::Platform& p) { return json_codec::MarshalText(p); }

// nlohmann::json finds these hooks by argument-dependent lookup, so they must stay in the
// namespace of the records.
void to_json(nlohmann::ordered_json& j, const Descriptor& v) { j = json_codec::Encode(v); }
void to_json(nlohmann::ordered_json& j, const Manifest& v) { j = json_codec::Encode(v); }
void to_json(nlohmann::ordered_json& j, const Index& v) { j = json_codec::Encode(v); }
void to_json(nlohmann::ordered_json& j, const ImageConfig& v) { j = json_codec::Encode(v); }
// These return nothing, so unlike the Unmarshal functions they cannot report a failure as a
// Result.
void from_json(const nlohmann::ordered_json& j, Descriptor& v) { json_codec::Decode(j, v); }
void from_json(const nlohmann::ordered_json& j, Manifest& v) { json_codec::Decode(j, v); }
void from_json(const nlohmann::ordered_json& j, Index& v) { json_codec::Decode(j, v); }
void from_json(const nlohmann::ordered_json& j, ImageConfig& v) { json_codec::Decode(j, v); }

// Platform belongs to another namespace, where a to_json defined here would not be found by that
// lookup; hence two named functions.
nlohmann::ordered_json PlatformToJSON(const platforms::Platform& p) { return json_codec::Encode(p); }
platforms::Platform PlatformFromJSON(const nlohmann::ordered_json& j) {
  platforms::Platform p;
  json_codec::Decode(j, p);
  return p;
}

}  // namespace hullbay::oci
