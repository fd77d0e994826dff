#include "tools/protoc-gen-hullbay/vt_generator.h"

#include <google/protobuf/compiler/cpp/names.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <vector>

namespace hullbay::protocgen {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

size_t Sov(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The message's internal function stem: its full name with "." -> "_".
std::string Stem(const pb::Descriptor* d) {
  std::string s = d->full_name();
  for (char& c : s) {
    if (c == '.') c = '_';
  }
  return s;
}

// plugin_name -> PluginName, PLEXA_version -> PLEXAVersion, CDI_devices ->
// CDIDevices: an underscore before a lower-case letter goes and the letter
// is raised; the first letter is raised.
std::string CamelName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '_' && i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]))) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(name[++i])));
      continue;
    }
    out += c;
  }
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

uint64_t Tag(const FD* f, int wire_type) { return (static_cast<uint64_t>(f->number()) << 3) | wire_type; }

bool Packed(const FD* f) {
  return f->is_repeated() && !f->is_map() &&
         (f->type() == FD::TYPE_UINT32 || f->type() == FD::TYPE_ENUM || f->type() == FD::TYPE_INT32);
}

// The value of a scalar as the 64 bits its varint carries.
std::string AsU64(const FD* f, const std::string& v) {
  switch (f->type()) {
    case FD::TYPE_INT32:
    case FD::TYPE_ENUM: return "static_cast<uint64_t>(static_cast<int64_t>(" + v + "))";
    default: return "static_cast<uint64_t>(" + v + ")";
  }
}

bool Supported(const FD* f, std::string* why) {
  switch (f->type()) {
    case FD::TYPE_STRING:
    case FD::TYPE_INT32:
    case FD::TYPE_INT64:
    case FD::TYPE_UINT32:
    case FD::TYPE_UINT64:
    case FD::TYPE_BOOL:
    case FD::TYPE_ENUM:
    case FD::TYPE_MESSAGE: break;
    default: *why = "field type of " + f->full_name() + " is not supported by the vt generator"; return false;
  }
  if (f->containing_oneof() != nullptr) {
    *why = "oneof field " + f->full_name() + " is not supported by the vt generator";
    return false;
  }
  if (f->is_repeated() && !f->is_map() && f->type() != FD::TYPE_STRING && f->type() != FD::TYPE_MESSAGE &&
      !Packed(f)) {
    *why = "repeated " + f->full_name() + " is not supported by the vt generator";
    return false;
  }
  return true;
}

std::vector<const FD*> ByNumber(const pb::Descriptor* d) {
  std::vector<const FD*> fs;
  for (int i = 0; i < d->field_count(); ++i) fs.push_back(d->field(i));
  std::sort(fs.begin(), fs.end(), [](const FD* a, const FD* b) { return a->number() < b->number(); });
  return fs;
}

// ---- SizeVT ----

std::string ScalarSize(const FD* f, const std::string& v) {
  if (f->type() == FD::TYPE_BOOL) return "1";
  if (f->type() == FD::TYPE_STRING) return "::hullbay::plexa::api::vt::Sov(" + v + ".size()) + " + v + ".size()";
  return "::hullbay::plexa::api::vt::Sov(" + AsU64(f, v) + ")";
}

void SizeField(const FD* f, pb::io::Printer* c) {
  Vars v{{"f", pb::compiler::cpp::FieldName(f)}, {"t", std::to_string(Sov(Tag(f, 0)))}};
  if (f->is_map()) {
    const FD* k = f->message_type()->map_key();
    const FD* val = f->message_type()->map_value();
    v["ks"] = ScalarSize(k, "k");
    if (val->type() == FD::TYPE_MESSAGE) {
      v["vstem"] = Stem(val->message_type());
      c->Print(v,
               "  for (const auto& [k, v] : m.$f$()) {\n"
               "    size_t l = Size_$vstem$(v);\n"
               "    size_t e = 1 + $ks$ + 1 + ::hullbay::plexa::api::vt::Sov(l) + l;\n"
               "    n += $t$ + ::hullbay::plexa::api::vt::Sov(e) + e;\n"
               "  }\n");
    } else {
      v["vs"] = ScalarSize(val, "v");
      c->Print(v,
               "  for (const auto& [k, v] : m.$f$()) {\n"
               "    size_t e = 1 + $ks$ + 1 + $vs$;\n"
               "    n += $t$ + ::hullbay::plexa::api::vt::Sov(e) + e;\n"
               "  }\n");
    }
    return;
  }
  if (Packed(f)) {
    v["es"] = ScalarSize(f, "e");
    c->Print(v,
             "  if (m.$f$_size() > 0) {\n"
             "    size_t l = 0;\n"
             "    for (auto e : m.$f$()) l += $es$;\n"
             "    n += $t$ + ::hullbay::plexa::api::vt::Sov(l) + l;\n"
             "  }\n");
    return;
  }
  if (f->is_repeated()) {
    if (f->type() == FD::TYPE_MESSAGE) {
      v["stem"] = Stem(f->message_type());
      c->Print(v,
               "  for (const auto& e : m.$f$()) {\n"
               "    size_t l = Size_$stem$(e);\n"
               "    n += $t$ + ::hullbay::plexa::api::vt::Sov(l) + l;\n"
               "  }\n");
    } else {
      c->Print(v, "  for (const auto& e : m.$f$()) n += $t$ + ::hullbay::plexa::api::vt::Sov(e.size()) + e.size();\n");
    }
    return;
  }
  switch (f->type()) {
    case FD::TYPE_MESSAGE:
      v["stem"] = Stem(f->message_type());
      c->Print(v,
               "  if (m.has_$f$()) {\n"
               "    size_t l = Size_$stem$(m.$f$());\n"
               "    n += $t$ + ::hullbay::plexa::api::vt::Sov(l) + l;\n"
               "  }\n");
      break;
    case FD::TYPE_STRING:
      c->Print(v, "  if (size_t l = m.$f$().size()) n += $t$ + ::hullbay::plexa::api::vt::Sov(l) + l;\n");
      break;
    case FD::TYPE_BOOL: c->Print(v, "  if (m.$f$()) n += $t$ + 1;\n"); break;
    default:
      v["sz"] = ScalarSize(f, "m." + pb::compiler::cpp::FieldName(f) + "()");
      c->Print(v, "  if (m.$f$() != 0) n += $t$ + $sz$;\n");
  }
}

// ---- writing ----

// Writes a scalar value `v` of field kind f (no tag) in front of p.
std::string PutScalar(const FD* f, const std::string& v) {
  if (f->type() == FD::TYPE_STRING) {
    return "VT_PUT(::hullbay::plexa::api::vt::PutBytes(b, p, " + v + ".data(), " + v +
           ".size())); VT_PUT(::hullbay::plexa::api::vt::PutVarint(b, p, " + v + ".size()));";
  }
  if (f->type() == FD::TYPE_BOOL) return "VT_PUT(::hullbay::plexa::api::vt::PutVarint(b, p, " + v + " ? 1 : 0));";
  return "VT_PUT(::hullbay::plexa::api::vt::PutVarint(b, p, " + AsU64(f, v) + "));";
}

void PutField(const FD* f, pb::io::Printer* c) {
  Vars v{{"f", pb::compiler::cpp::FieldName(f)}, {"tag2", std::to_string(Tag(f, 2))}};
  if (f->is_map()) {
    const FD* k = f->message_type()->map_key();
    const FD* val = f->message_type()->map_value();
    v["putkey"] = PutScalar(k, "k");
    v["keytag"] = std::to_string(Tag(k, k->type() == FD::TYPE_STRING ? 2 : 0));
    c->Print(v, "  for (const auto& [k, v] : m.$f$()) {\n    ptrdiff_t end = p;\n");
    if (val->type() == FD::TYPE_MESSAGE) {
      v["vstem"] = Stem(val->message_type());
      c->Print(v,
               "    {\n"
               "      ptrdiff_t q = Put_$vstem$(v, b, p);\n"
               "      if (q < 0) return -1;\n"
               "      size_t l = static_cast<size_t>(p - q);\n"
               "      p = q;\n"
               "      VT_PUT(::hullbay::plexa::api::vt::PutVarint(b, p, l));\n"
               "    }\n");
    } else {
      v["putval"] = PutScalar(val, "v");
      c->Print(v, "    $putval$\n");
    }
    c->Print(v,
             "    VT_PUT(::hullbay::plexa::api::vt::PutVarint(b, p, 18));\n"
             "    $putkey$\n"
             "    VT_PUT(::hullbay::plexa::api::vt::PutVarint(b, p, $keytag$));\n"
             "    VT_PUT(::hullbay::plexa::api::vt::PutVarint(b, p, static_cast<uint64_t>(end - p)));\n"
             "    VT_PUT(::hullbay::plexa::api::vt::PutVarint(b, p, $tag2$));\n"
             "  }\n");
    return;
  }
  if (Packed(f)) {
    v["es"] = ScalarSize(f, "e");
    v["ev"] = AsU64(f, "e");
    c->Print(v,
             "  if (m.$f$_size() > 0) {\n"
             "    size_t l = 0;\n"
             "    for (auto e : m.$f$()) l += $es$;\n"
             "    if (static_cast<size_t>(p) < l) return -1;\n"
             "    p -= static_cast<ptrdiff_t>(l);\n"
             "    size_t q = static_cast<size_t>(p);\n"
             "    for (auto e : m.$f$()) q = ::hullbay::plexa::api::vt::PutVarintForward(b, q, $ev$);\n"
             "    VT_PUT(::hullbay::plexa::api::vt::PutVarint(b, p, l));\n"
             "    VT_PUT(::hullbay::plexa::api::vt::PutVarint(b, p, $tag2$));\n"
             "  }\n");
    return;
  }
  if (f->is_repeated()) {
    if (f->type() == FD::TYPE_MESSAGE) {
      v["stem"] = Stem(f->message_type());
      c->Print(v,
               "  for (int i = m.$f$_size() - 1; i >= 0; --i) {\n"
               "    ptrdiff_t q = Put_$stem$(m.$f$(i), b, p);\n"
               "    if (q < 0) return -1;\n"
               "    size_t l = static_cast<size_t>(p - q);\n"
               "    p = q;\n"
               "    VT_PUT(::hullbay::plexa::api::vt::PutVarint(b, p, l));\n"
               "    VT_PUT(::hullbay::plexa::api::vt::PutVarint(b, p, $tag2$));\n"
               "  }\n");
    } else {
      c->Print(v,
               "  for (int i = m.$f$_size() - 1; i >= 0; --i) {\n"
               "    VT_PUT(::hullbay::plexa::api::vt::PutString(b, p, m.$f$(i), $tag2$));\n"
               "  }\n");
    }
    return;
  }
  switch (f->type()) {
    case FD::TYPE_MESSAGE:
      v["stem"] = Stem(f->message_type());
      c->Print(v,
               "  if (m.has_$f$()) {\n"
               "    ptrdiff_t q = Put_$stem$(m.$f$(), b, p);\n"
               "    if (q < 0) return -1;\n"
               "    size_t l = static_cast<size_t>(p - q);\n"
               "    p = q;\n"
               "    VT_PUT(::hullbay::plexa::api::vt::PutVarint(b, p, l));\n"
               "    VT_PUT(::hullbay::plexa::api::vt::PutVarint(b, p, $tag2$));\n"
               "  }\n");
      break;
    case FD::TYPE_STRING:
      c->Print(v,
               "  if (!m.$f$().empty()) {\n"
               "    VT_PUT(::hullbay::plexa::api::vt::PutString(b, p, m.$f$(), $tag2$));\n"
               "  }\n");
      break;
    default:
      v["put"] = PutScalar(f, "m." + pb::compiler::cpp::FieldName(f) + "()");
      v["tag0"] = std::to_string(Tag(f, 0));
      c->Print(v,
               "  if (m.$f$()) {\n"
               "    $put$\n"
               "    VT_PUT(::hullbay::plexa::api::vt::PutVarint(b, p, $tag0$));\n"
               "  }\n");
  }
}

// ---- reading ----

// Statements that read a value of kind f at p (bounded by `end`) into the
// variable `out` (declared by the caller with the C++ type of the field).
std::string ReadScalar(const FD* f, const std::string& out, const std::string& end) {
  std::string cast;
  switch (f->type()) {
    case FD::TYPE_STRING:
      return "{ size_t l; if (int e = ::hullbay::plexa::api::vt::ReadLength(b, " + end +
             ", &p, &l)) return ::hullbay::Fail(::hullbay::plexa::api::vt::ErrorOf(e)); " + out +
             ".assign(reinterpret_cast<const char*>(b + p), l); p += l; }";
    case FD::TYPE_BOOL: cast = "x != 0"; break;
    case FD::TYPE_INT32: cast = "static_cast<int32_t>(static_cast<uint32_t>(x))"; break;
    case FD::TYPE_UINT32: cast = "static_cast<uint32_t>(x)"; break;
    case FD::TYPE_INT64: cast = "static_cast<int64_t>(x)"; break;
    case FD::TYPE_UINT64: cast = "x"; break;
    case FD::TYPE_ENUM:
      cast = "static_cast<" + pb::compiler::cpp::QualifiedClassName(f->enum_type()) +
             ">(static_cast<int32_t>(static_cast<uint32_t>(x)))";
      break;
    default: break;
  }
  return "{ uint64_t x; if (int e = ::hullbay::plexa::api::vt::ReadVarint(b, " + end +
         ", &p, &x)) return ::hullbay::Fail(::hullbay::plexa::api::vt::ErrorOf(e)); " + out + " = " + cast + "; }";
}

std::string CppType(const FD* f) {
  switch (f->type()) {
    case FD::TYPE_STRING: return "std::string";
    case FD::TYPE_BOOL: return "bool";
    case FD::TYPE_INT32: return "int32_t";
    case FD::TYPE_UINT32: return "uint32_t";
    case FD::TYPE_INT64: return "int64_t";
    case FD::TYPE_UINT64: return "uint64_t";
    case FD::TYPE_ENUM: return pb::compiler::cpp::QualifiedClassName(f->enum_type());
    case FD::TYPE_MESSAGE: return CppClass(f->message_type());
    default: return "void";
  }
}

void ReadField(const FD* f, pb::io::Printer* c) {
  Vars v{{"f", pb::compiler::cpp::FieldName(f)}, {"n", std::to_string(f->number())},
         {"camel", CamelName(f->name())}};
  c->Print(v, "      case $n$: {\n");
  bool packed = Packed(f);
  int want = (f->type() == FD::TYPE_STRING || f->type() == FD::TYPE_MESSAGE) ? 2 : 0;
  if (packed) {
    c->Print(v, "        if (wt != 0 && wt != 2) return ::hullbay::Fail(::hullbay::plexa::api::vt::WrongWireType(wt, \"$camel$\"));\n");
  } else {
    v["want"] = std::to_string(want);
    c->Print(v, "        if (wt != $want$) return ::hullbay::Fail(::hullbay::plexa::api::vt::WrongWireType(wt, \"$camel$\"));\n");
  }
  if (f->is_map()) {
    const FD* k = f->message_type()->map_key();
    const FD* val = f->message_type()->map_value();
    v["ktype"] = CppType(k);
    v["vtype"] = CppType(val);
    v["kzero"] = k->type() == FD::TYPE_STRING ? "" : "0";
    v["readkey"] = ReadScalar(k, "key", "end");
    c->Print(v,
             "        size_t l;\n"
             "        if (int e = ::hullbay::plexa::api::vt::ReadLength(b, n, &p, &l)) return ::hullbay::Fail(::hullbay::plexa::api::vt::ErrorOf(e));\n"
             "        auto* map = m->mutable_$f$();\n"
             "        size_t end = p + l;\n"
             "        $ktype$ key{$kzero$};\n"
             "        $vtype$ value{};\n"
             "        while (p < end) {\n"
             "          size_t fs = p;\n"
             "          uint64_t t;\n"
             "          if (int e = ::hullbay::plexa::api::vt::ReadVarint(b, end, &p, &t)) return ::hullbay::Fail(::hullbay::plexa::api::vt::ErrorOf(e));\n"
             "          int32_t fn = static_cast<int32_t>(static_cast<uint32_t>(t >> 3));\n"
             "          if (fn == 1) {\n"
             "            $readkey$\n"
             "          } else if (fn == 2) {\n");
    if (val->type() == FD::TYPE_MESSAGE) {
      v["vstem"] = Stem(val->message_type());
      c->Print(v,
               "            size_t vl;\n"
               "            if (int e = ::hullbay::plexa::api::vt::ReadLength(b, end, &p, &vl)) return ::hullbay::Fail(::hullbay::plexa::api::vt::ErrorOf(e));\n"
               "            value.Clear();\n"
               "            HB_CHECK(Unmarshal_$vstem$(&value, b + p, vl));\n"
               "            p += vl;\n");
    } else {
      v["readval"] = ReadScalar(val, "value", "end");
      c->Print(v, "            $readval$\n");
    }
    c->Print(v,
             "          } else {\n"
             "            HB_CHECK(::hullbay::plexa::api::vt::SkipField(b, end, fs, &p));\n"
             "          }\n"
             "        }\n"
             "        (*map)[std::move(key)] = std::move(value);\n"
             "        break;\n"
             "      }\n");
    return;
  }
  if (packed) {
    v["etype"] = CppType(f);
    v["readone"] = ReadScalar(f, "x1", "n");
    v["readrun"] = ReadScalar(f, "x1", "end");
    c->Print(v,
             "        if (wt == 0) {\n"
             "          $etype$ x1;\n"
             "          $readone$\n"
             "          m->add_$f$(x1);\n"
             "          break;\n"
             "        }\n"
             "        size_t l;\n"
             "        if (int e = ::hullbay::plexa::api::vt::ReadLength(b, n, &p, &l)) return ::hullbay::Fail(::hullbay::plexa::api::vt::ErrorOf(e));\n"
             "        size_t end = p + l;\n");
    if (f->type() == FD::TYPE_UINT32) {
      c->Print(v,
               "        if (m->$f$_size() == 0) {\n"
               "          int count = 0;\n"
               "          for (size_t i = p; i < end; ++i) count += b[i] < 0x80;\n"
               "          m->mutable_$f$()->Reserve(count);\n"
               "        }\n");
    }
    c->Print(v,
             "        while (p < end) {\n"
             "          $etype$ x1;\n"
             "          $readrun$\n"
             "          m->add_$f$(x1);\n"
             "        }\n"
             "        break;\n"
             "      }\n");
    return;
  }
  if (f->type() == FD::TYPE_MESSAGE) {
    v["stem"] = Stem(f->message_type());
    v["target"] = f->is_repeated() ? "m->add_" + v["f"] + "()" : "m->mutable_" + v["f"] + "()";
    c->Print(v,
             "        size_t l;\n"
             "        if (int e = ::hullbay::plexa::api::vt::ReadLength(b, n, &p, &l)) return ::hullbay::Fail(::hullbay::plexa::api::vt::ErrorOf(e));\n"
             "        HB_CHECK(Unmarshal_$stem$($target$, b + p, l));\n"
             "        p += l;\n"
             "        break;\n"
             "      }\n");
    return;
  }
  if (f->type() == FD::TYPE_STRING) {
    v["target"] = f->is_repeated() ? "(*m->add_" + v["f"] + "())" : "(*m->mutable_" + v["f"] + "())";
    v["read"] = ReadScalar(f, v["target"], "n");
    c->Print(v, "        $read$\n        break;\n      }\n");
    return;
  }
  v["etype"] = CppType(f);
  v["read"] = ReadScalar(f, "x1", "n");
  c->Print(v,
           "        $etype$ x1;\n"
           "        $read$\n"
           "        m->set_$f$(x1);\n"
           "        break;\n"
           "      }\n");
}

void Message(const pb::Descriptor* d, pb::io::Printer* h, pb::io::Printer* c) {
  Vars v{{"cls", CppClass(d)}, {"stem", Stem(d)}, {"name", d->name()}};
  h->Print(v,
           "size_t SizeVT(const $cls$* m);\n"
           "::hullbay::Result<std::string> MarshalVT(const $cls$* m);\n"
           "::hullbay::Result<size_t> MarshalToVT(const $cls$* m, std::span<uint8_t> buf);\n"
           "::hullbay::Result<size_t> MarshalToSizedBufferVT(const $cls$* m, std::span<uint8_t> buf);\n"
           "::hullbay::Result<void> UnmarshalVT($cls$* m, std::span<const uint8_t> data);\n\n");
  auto fields = ByNumber(d);
  // Size.
  c->Print(v, "size_t Size_$stem$(const $cls$& m) {\n  size_t n = ::hullbay::plexa::api::vt::UnknownSize(m);\n");
  for (const FD* f : fields) SizeField(f, c);
  c->Print("  return n;\n}\n\n");
  // Writing, highest field first.
  c->Print(v,
           "ptrdiff_t Put_$stem$(const $cls$& m, uint8_t* b, ptrdiff_t p) {\n"
           "  VT_PUT(::hullbay::plexa::api::vt::PutUnknown(m, b, p));\n");
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) PutField(*it, c);
  c->Print("  return p;\n}\n\n");
  // Reading.
  c->Print(v,
           "::hullbay::Result<void> Unmarshal_$stem$($cls$* m, const uint8_t* b, size_t n) {\n"
           "  size_t p = 0;\n"
           "  while (p < n) {\n"
           "    size_t s = p;\n"
           "    uint64_t tag;\n"
           "    if (int e = ::hullbay::plexa::api::vt::ReadVarint(b, n, &p, &tag)) return ::hullbay::Fail(::hullbay::plexa::api::vt::ErrorOf(e));\n"
           "    int32_t field = static_cast<int32_t>(static_cast<uint32_t>(tag >> 3));\n"
           "    int wt = static_cast<int>(tag & 7);\n"
           "    if (wt == 4) return ::hullbay::Fail(::hullbay::plexa::api::vt::EndGroup(\"$name$\"));\n"
           "    if (field <= 0) return ::hullbay::Fail(::hullbay::plexa::api::vt::IllegalTag(\"$name$\", field, wt));\n"
           "    switch (field) {\n");
  for (const FD* f : fields) ReadField(f, c);
  c->Print(v,
           "      default:\n"
           "        HB_CHECK(::hullbay::plexa::api::vt::UnknownField(m, \"$name$\", b, n, s, &p));\n"
           "    }\n"
           "  }\n"
           "  return {};\n"
           "}\n\n");
  // The public forms.
  c->Print(v,
           "size_t SizeVT(const $cls$* m) { return m == nullptr ? 0 : Size_$stem$(*m); }\n\n"
           "::hullbay::Result<std::string> MarshalVT(const $cls$* m) {\n"
           "  std::string out;\n"
           "  if (m == nullptr) return out;\n"
           "  size_t n = Size_$stem$(*m);\n"
           "  out.resize(n);\n"
           "  if (Put_$stem$(*m, reinterpret_cast<uint8_t*>(out.data()), static_cast<ptrdiff_t>(n)) != 0) {\n"
           "    return ::hullbay::Fail(::hullbay::plexa::api::vt::ErrBufferTooSmall());\n"
           "  }\n"
           "  return out;\n"
           "}\n\n"
           "::hullbay::Result<size_t> MarshalToVT(const $cls$* m, std::span<uint8_t> buf) {\n"
           "  if (m == nullptr) return size_t{0};\n"
           "  size_t n = Size_$stem$(*m);\n"
           "  if (buf.size() < n) return ::hullbay::Fail(::hullbay::plexa::api::vt::ErrBufferTooSmall());\n"
           "  if (Put_$stem$(*m, buf.data(), static_cast<ptrdiff_t>(n)) != 0) {\n"
           "    return ::hullbay::Fail(::hullbay::plexa::api::vt::ErrBufferTooSmall());\n"
           "  }\n"
           "  return n;\n"
           "}\n\n"
           "::hullbay::Result<size_t> MarshalToSizedBufferVT(const $cls$* m, std::span<uint8_t> buf) {\n"
           "  if (m == nullptr) return size_t{0};\n"
           "  ptrdiff_t q = Put_$stem$(*m, buf.data(), static_cast<ptrdiff_t>(buf.size()));\n"
           "  if (q < 0) return ::hullbay::Fail(::hullbay::plexa::api::vt::ErrBufferTooSmall());\n"
           "  return buf.size() - static_cast<size_t>(q);\n"
           "}\n\n"
           "::hullbay::Result<void> UnmarshalVT($cls$* m, std::span<const uint8_t> data) {\n"
           "  return Unmarshal_$stem$(m, data.data(), data.size());\n"
           "}\n\n");
}

void ForEachMessage(const pb::Descriptor* d, const std::function<void(const pb::Descriptor*)>& each) {
  if (d->options().map_entry()) return;
  each(d);
  for (int i = 0; i < d->nested_type_count(); ++i) ForEachMessage(d->nested_type(i), each);
}

}  // namespace

bool VTGenerator::Generate(const pb::FileDescriptor* file, pb::io::Printer* h, pb::io::Printer* c,
                           std::string* error) const {
  std::vector<const pb::Descriptor*> all;
  for (int i = 0; i < file->message_type_count(); ++i) {
    ForEachMessage(file->message_type(i), [&](const pb::Descriptor* d) { all.push_back(d); });
  }
  for (const auto* d : all) {
    for (int i = 0; i < d->field_count(); ++i) {
      if (!Supported(d->field(i), error)) return false;
    }
  }
  h->Print(
      "#include <cstddef>\n"
      "#include <cstdint>\n"
      "#include <span>\n"
      "#include <string>\n\n"
      "#include \"faultset/error.h\"\n\n");
  c->Print("#include \"plexa/pkg/api/vt_runtime.h\"\n\n");
  OpenNamespace(file, h);
  OpenNamespace(file, c);
  c->Print(
      "#define VT_PUT(expr) \\\n"
      "  if ((p = (expr)) < 0) return -1\n\n"
      "namespace {\n\n");
  // Every internal form is declared first: messages refer to each other in
  // any order.
  for (const auto* d : all) {
    Vars v{{"cls", CppClass(d)}, {"stem", Stem(d)}};
    c->Print(v,
             "size_t Size_$stem$(const $cls$& m);\n"
             "ptrdiff_t Put_$stem$(const $cls$& m, uint8_t* b, ptrdiff_t p);\n"
             "::hullbay::Result<void> Unmarshal_$stem$($cls$* m, const uint8_t* b, size_t n);\n");
  }
  c->Print("\n}  // namespace\n\n");
  for (const auto* d : all) {
    // Internal forms in the anonymous namespace, public ones outside it.
    std::string body;
    {
      pb::io::StringOutputStream out(&body);
      pb::io::Printer p(&out, '$');
      Message(d, h, &p);
    }
    // Split: the internal definitions go into the anonymous namespace.
    size_t pub = body.find("size_t SizeVT(");
    c->Print("namespace {\n\n");
    c->PrintRaw(body.substr(0, pub));
    c->Print("}  // namespace\n\n");
    c->PrintRaw(body.substr(pub));
  }
  c->Print("#undef VT_PUT\n\n");
  CloseNamespace(file, h);
  CloseNamespace(file, c);
  return true;
}

}  // namespace hullbay::protocgen
