/*
 * Turns each message of a proto file into three internal C++ functions, Size_, Put_ and
 * Unmarshal_, plus public wrappers that call them. Generate gathers the messages, refuses the file
 * if a field is unsupported, then prints forward declarations and lets Message emit the bodies
 * field by field. The size and write emitters must agree to the byte: the emitted MarshalVT
 * allocates exactly what Size_ returns and fails unless Put_ ends at index 0. Put_ fills its
 * buffer from the back, so a length is known once its payload is written, and the order of
 * emission runs opposite to the order of the bytes.
 */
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

// Counts the bytes of a varint, seven payload bits to each: 127 takes one byte, 128 and 300 take
// two. Starting at 1 covers zero, which still occupies a byte.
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
    // The underscore stays when it is last or stands before anything but a lower-case letter, so
    // port_1 becomes Port_1. The casts to unsigned char are needed because islower and toupper are
    // undefined for negative char values.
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

// Decides by type alone and ignores the field's packed option, so a list declared unpacked is
// still written as one run. The size, write and read emitters all branch on this function and have
// to keep doing so together.
bool Packed(const FD* f) {
  return f->is_repeated() && !f->is_map() &&
         (f->type() == FD::TYPE_UINT32 || f->type() == FD::TYPE_ENUM || f->type() == FD::TYPE_INT32);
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
  // Proto3 optional fields are refused here too: protobuf puts each into a synthetic oneof, which
  // containing_oneof() reports.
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

// Descriptor order follows the declarations in the proto file, so the fields are sorted to make
// the output ascend by number whatever the source order.
std::vector<const FD*> ByNumber(const pb::Descriptor* d) {
  std::vector<const FD*> fs;
  for (int i = 0; i < d->field_count(); ++i) fs.push_back(d->field(i));
  std::sort(fs.begin(), fs.end(), [](const FD* a, const FD* b) { return a->number() < b->number(); });
  return fs;
}

// The generated source names the runtime through the alias `vt` and checks
// every write with VT_PUT and every read with VT_TRY (both defined at its
// top): each emitter below writes one statement per field kind.

std::string Field(const FD* f) { return pb::compiler::cpp::FieldName(f); }

// The wire type a field's values arrive with, packed runs aside.
int WireType(const FD* f) { return f->type() == FD::TYPE_STRING || f->type() == FD::TYPE_MESSAGE ? 2 : 0; }

// Whether a singular field of `m` is written: proto3 leaves a field at its
// zero value out, and writes a message field when it is present.
std::string Present(const FD* f) {
  if (f->type() == FD::TYPE_MESSAGE) return "m.has_" + Field(f) + "()";
  if (f->type() == FD::TYPE_STRING) return "!m." + Field(f) + "().empty()";
  // The value itself serves as the condition, so a negative number counts as set, and so does a
  // nonzero enum value.
  return "m." + Field(f) + "()";
}

// ---- SizeVT ----

// The encoded size of the value `v` of kind f, without its tag.
std::string ValueSize(const FD* f, const std::string& v) {
  switch (f->type()) {
    case FD::TYPE_STRING: return "vt::Delimited(" + v + ".size())";
    case FD::TYPE_MESSAGE: return "vt::Delimited(Size_" + Stem(f->message_type()) + "(" + v + "))";
    case FD::TYPE_BOOL: return "1";
    default: return "vt::Sov(vt::AsVarint(" + v + "))";
  }
}

void SizeField(const FD* f, pb::io::Printer* c) {
  // The tag's length is fixed at generation time. Wire type 0 serves for every kind, because the
  // low three bits never change the length: field 15 gives 120 to 127, one byte, and field 16
  // gives 128 to 135, two bytes.
  Vars v{{"f", Field(f)}, {"t", std::to_string(Sov(Tag(f, 0)))}};
  if (f->is_map()) {
    // Key and value are counted even when empty or zero, matching PutField, which writes both
    // unconditionally. Each 1 is the tag of entry field 1 or 2. For field 1 holding {"a": "b"}:
    // key 1 + 2, value 1 + 2, entry 6, with its length byte 7, with the outer tag 8.
    v["ks"] = ValueSize(f->message_type()->map_key(), "k");
    v["vs"] = ValueSize(f->message_type()->map_value(), "v");
    c->Print(v, "  for (const auto& [k, v] : m.$f$()) n += $t$ + vt::Delimited(1 + $ks$ + 1 + $vs$);\n");
  } else if (Packed(f)) {
    c->Print(v, "  if (m.$f$_size() > 0) n += $t$ + vt::Delimited(vt::PackedSize(m.$f$()));\n");
  } else if (f->is_repeated()) {
    // List elements have no presence test, since dropping an empty one would shift those after it.
    v["es"] = ValueSize(f, "e");
    c->Print(v, "  for (const auto& e : m.$f$()) n += $t$ + $es$;\n");
  } else {
    v["present"] = Present(f);
    v["vs"] = ValueSize(f, "m." + Field(f) + "()");
    c->Print(v, "  if ($present$) n += $t$ + $vs$;\n");
  }
}

// ---- writing, from the back ----

// The call that writes the value `v` of kind f under `tag` in front of p.
std::string PutValue(const FD* f, const std::string& v, uint64_t tag) {
  std::string t = std::to_string(tag);
  switch (f->type()) {
    case FD::TYPE_STRING: return "vt::PutString(b, p, " + v + ", " + t + ")";
    case FD::TYPE_MESSAGE: return "vt::PutMessage<Put_" + Stem(f->message_type()) + ">(b, p, " + v + ", " + t + ")";
    default: return "vt::PutVarintField(b, p, vt::AsVarint(" + v + "), " + t + ")";
  }
}

// At run time p is the index of the first byte already written, and each successful write returns
// a smaller one, so value, length and tag go in from last to first.
void PutField(const FD* f, pb::io::Printer* c) {
  Vars v{{"f", Field(f)}, {"tag2", std::to_string(Tag(f, 2))}};
  if (f->is_map()) {
    const FD* k = f->message_type()->map_key();
    const FD* val = f->message_type()->map_value();
    // Value before key puts the key first in the finished bytes, and end - p is then the entry's
    // length without a separate size pass. With {"a": "b"} in field 1 and p at 8, the value moves
    // p to 5, the key to 2, and the length 6 with tag 10 bring it to 0: the 8 bytes SizeField
    // counted.
    v["putval"] = PutValue(val, "v", Tag(val, WireType(val)));
    v["putkey"] = PutValue(k, "k", Tag(k, WireType(k)));
    c->Print(v,
             "  for (const auto& [k, v] : m.$f$()) {\n"
             "    ptrdiff_t end = p;\n"
             "    VT_PUT($putval$);\n"
             "    VT_PUT($putkey$);\n"
             "    VT_PUT(vt::PutVarintField(b, p, static_cast<uint64_t>(end - p), $tag2$));\n"
             "  }\n");
  } else if (Packed(f)) {
    c->Print(v, "  if (m.$f$_size() > 0) VT_PUT(vt::PutPacked(b, p, m.$f$(), $tag2$));\n");
  } else if (f->is_repeated()) {
    v["put"] = PutValue(f, "m." + Field(f) + "(i)", Tag(f, 2));
    // The index counts down so that the elements read forwards in the finished buffer.
    c->Print(v, "  for (int i = m.$f$_size() - 1; i >= 0; --i) VT_PUT($put$);\n");
  } else {
    v["present"] = Present(f);
    v["put"] = PutValue(f, "m." + Field(f) + "()", Tag(f, WireType(f)));
    c->Print(v, "  if ($present$) VT_PUT($put$);\n");
  }
}

// ---- reading ----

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

// The varint `x` cut to the width of kind f.
std::string FromVarint(const FD* f) {
  switch (f->type()) {
    case FD::TYPE_BOOL: return "x != 0";
    case FD::TYPE_UINT64: return "x";
    case FD::TYPE_INT64: return "static_cast<int64_t>(x)";
    case FD::TYPE_UINT32: return "static_cast<uint32_t>(x)";
    // For int32 and enums. Negative values travel sign-extended to 64 bits, so -1 arrives as a
    // ten-byte varint; keeping the low 32 bits, 0xffffffff, and reading them as signed gives -1
    // back. Higher bits are dropped without an error.
    default: return "static_cast<" + CppType(f) + ">(static_cast<int32_t>(static_cast<uint32_t>(x)))";
  }
}

// `text` with $v$ replaced by `value`.
std::string Subst(std::string text, const std::string& value) {
  // The search restarts from the front each time, so value must not itself contain $v$ or the loop
  // would not end.
  for (size_t at; (at = text.find("$v$")) != std::string::npos;) text.replace(at, 3, value);
  return text;
}

// A block that reads a value of kind f at p, within `end`, and hands it to
// `store`, in which $v$ stands for the value: the varint cut to the
// field's width, a std::string_view of the bytes, or (a message) the
// payload's start and length, $v$ then being "b + p, l".
void ReadValue(const FD* f, const std::string& end, const std::string& store, const std::string& indent,
               pb::io::Printer* c) {
  // The emitted block declares bytes, l or x without braces of its own, so the caller has to have
  // opened a scope for it. Subst must run first: Printer does not expand variables inside a
  // substituted value, so a $v$ left in the store text would reach the generated code.
  Vars v{{"end", end}, {"i", indent}};
  switch (f->type()) {
    case FD::TYPE_STRING:
      v["store"] = Subst(store, "bytes");
      c->Print(v,
               "$i$std::string_view bytes;\n"
               "$i$VT_TRY(vt::ReadBytes(b, $end$, &p, &bytes));\n"
               "$i$$store$;\n");
      break;
    case FD::TYPE_MESSAGE:
      v["store"] = Subst(store, "b + p, l");
      c->Print(v,
               "$i$size_t l;\n"
               "$i$VT_TRY(vt::ReadLength(b, $end$, &p, &l));\n"
               "$i$$store$;\n"
               "$i$p += l;\n");
      break;
    default:
      v["store"] = Subst(store, FromVarint(f));
      c->Print(v,
               "$i$uint64_t x;\n"
               "$i$VT_TRY(vt::ReadVarint(b, $end$, &p, &x));\n"
               "$i$$store$;\n");
  }
}

void ReadMapEntry(const FD* f, pb::io::Printer* c) {
  const FD* k = f->message_type()->map_key();
  const FD* val = f->message_type()->map_value();
  bool message = val->type() == FD::TYPE_MESSAGE;
  Vars v{{"f", Field(f)}, {"ktype", CppType(k)}, {"vtype", CppType(val)}};
  if (message) v["vstem"] = Stem(val->message_type());
  // The map is made before the entry is read, so that a failed entry still
  // leaves it; key and value are read by their declared types whatever the
  // tag's wire type, a later one replacing an earlier one (a message value
  // is not merged); other fields are measured and dropped.
  c->Print(v,
           "        size_t l;\n"
           "        VT_TRY(vt::ReadLength(b, n, &p, &l));\n"
           "        auto* map = m->mutable_$f$();\n"
           "        size_t end = p + l;\n"
           "        $ktype$ key{};\n");
  // A message value is held in an optional so that the end of the entry can tell an absent value
  // from a decoded one. key_seen guards the direct path, and stored stops the final assignment
  // from overwriting what that path placed.
  c->Print(v, message ? "        std::optional<$vtype$> value;\n        bool key_seen = false, stored = false;\n"
                      : "        $vtype$ value;\n");
  c->Print(v,
           "        while (p < end) {\n"
           "          size_t fs = p;\n"
           "          uint64_t t;\n"
           "          VT_TRY(vt::ReadVarint(b, end, &p, &t));\n"
           "          uint32_t fn = static_cast<uint32_t>(t >> 3);\n"
           "          if (fn == 1) {\n");
  ReadValue(k, "end", k->type() == FD::TYPE_STRING ? "key.assign($v$)" : "key = $v$", "            ", c);
  // The direct path requires that the value end the entry, since a later key field could still
  // change the key. It also requires a fresh key: under an existing one the new value is built
  // apart and replaces the old one whole, where decoding in place would merge the two. On success
  // p reaches end, so continue also leaves the loop.
  if (message) {
    // The usual entry, a key and then a value that ends it, under a new
    // key: the value is decoded straight into its place in the map (and
    // taken out again if it fails). Any other: into a record of its own.
    c->Print(v,
             "            key_seen = true;\n"
             "          } else if (fn == 2) {\n"
             "            size_t vl;\n"
             "            VT_TRY(vt::ReadLength(b, end, &p, &vl));\n"
             "            if (key_seen && p + vl == end) {\n"
             "              auto [it, fresh] = map->try_emplace(key);\n"
             "              if (fresh) {\n"
             "                auto r = Unmarshal_$vstem$(&it->second, b + p, vl);\n"
             "                if (!r) {\n"
             "                  map->erase(it);\n"
             "                  return r;\n"
             "                }\n"
             "                p += vl;\n"
             "                stored = true;\n"
             "                continue;\n"
             "              }\n"
             "            }\n"
             "            value.emplace();\n"
             "            HB_CHECK(Unmarshal_$vstem$(&*value, b + p, vl));\n"
             "            p += vl;\n");
  } else {
    c->Print("          } else if (fn == 2) {\n");
    ReadValue(val, "end", "value.assign($v$)", "            ", c);
  }
  c->Print(v,
           "          } else {\n"
           "            HB_CHECK(vt::SkipField(b, end, fs, &p));\n"
           "          }\n"
           "        }\n");
  // A missing key is stored as the zero key, and a missing value as an empty one, clearing
  // whatever that key held. Where entries repeat a key, the last wins.
  c->Print(v, message ? "        if (!stored) {\n"
                        "          if (value) {\n"
                        "            (*map)[std::move(key)] = std::move(*value);\n"
                        "          } else {\n"
                        "            (*map)[std::move(key)].Clear();\n"
                        "          }\n"
                        "        }\n"
                      : "        (*map)[std::move(key)] = std::move(value);\n");
}

void ReadField(const FD* f, pb::io::Printer* c) {
  // A packed field accepts wire type 0 for a lone element and 2 for a run, so lists from unpacked
  // writers are read too. Any other mismatch makes the whole decode fail instead of passing as an
  // unknown field.
  Vars v{{"f", Field(f)}, {"n", std::to_string(f->number())}, {"camel", CamelName(f->name())},
         {"want", Packed(f) ? "wt != 0 && wt != 2" : "wt != " + std::to_string(WireType(f))}};
  c->Print(v,
           "      case $n$: {\n"
           "        if ($want$) return ::hullbay::Fail(vt::WrongWireType(wt, \"$camel$\"));\n");
  if (f->is_map()) {
    ReadMapEntry(f, c);
  } else if (Packed(f)) {
    c->Print(v, "        if (wt == 0) {\n");
    ReadValue(f, "n", "m->add_" + Field(f) + "($v$)", "          ", c);
    c->Print(v,
             "          break;\n"
             "        }\n"
             "        size_t l;\n"
             "        VT_TRY(vt::ReadLength(b, n, &p, &l));\n"
             "        size_t end = p + l;\n");
    // In the run 01 ac 02 two bytes are below 0x80, so room is made for two elements, 1 and 300.
    // The emitted test limits this to a list that is still empty.
    if (f->type() == FD::TYPE_UINT32) {
      // Room for the run's elements, counted by their last bytes.
      c->Print(v,
               "        if (m->$f$_size() == 0) {\n"
               "          int count = 0;\n"
               "          for (size_t i = p; i < end; ++i) count += b[i] < 0x80;\n"
               "          m->mutable_$f$()->Reserve(count);\n"
               "        }\n");
    }
    c->Print(v, "        while (p < end) {\n");
    ReadValue(f, "end", "m->add_" + Field(f) + "($v$)", "          ", c);
    c->Print(v, "        }\n");
  } else if (f->type() == FD::TYPE_MESSAGE) {
    // mutable_ returns the submessage already there, so a singular field that occurs twice is
    // merged, while add_ starts a new element. Either exists before its payload is decoded and
    // stays, perhaps partly filled, if that fails.
    std::string target = f->is_repeated() ? "m->add_" + Field(f) + "()" : "m->mutable_" + Field(f) + "()";
    ReadValue(f, "n", "HB_CHECK(Unmarshal_" + Stem(f->message_type()) + "(" + target + ", $v$))", "        ", c);
  } else if (f->type() == FD::TYPE_STRING) {
    std::string target = f->is_repeated() ? "m->add_" + Field(f) + "()" : "m->mutable_" + Field(f) + "()";
    ReadValue(f, "n", target + "->assign($v$)", "        ", c);
  } else {
    ReadValue(f, "n", "m->set_" + Field(f) + "($v$)", "        ", c);
  }
  c->Print("        break;\n      }\n");
}

// Prints the internal forms before the public ones, because Generate cuts the text where SizeVT
// begins. The two buffer wrappers differ in where the bytes land: for an 8-byte message and a
// 20-byte buffer, MarshalToVT fills bytes 0 to 7 and MarshalToSizedBufferVT fills 12 to 19; both
// return 8. The emitted UnmarshalVT does not clear *m, so decoded fields are merged into what it
// held.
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
  c->Print(v, "size_t Size_$stem$(const $cls$& m) {\n  size_t n = vt::UnknownSize(m);\n");
  for (const FD* f : fields) SizeField(f, c);
  c->Print("  return n;\n}\n\n");
  // Writing, highest field first.
  c->Print(v,
           "ptrdiff_t Put_$stem$(const $cls$& m, uint8_t* b, ptrdiff_t p) {\n"
           "  VT_PUT(vt::PutUnknown(m, b, p));\n");
  // Unknown fields are written before this loop and so end up last in the buffer; walking the
  // numbers downwards leaves the known ones ascending in front of them.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) PutField(*it, c);
  c->Print("  return p;\n}\n\n");
  // Reading.
  c->Print(v,
           "::hullbay::Result<void> Unmarshal_$stem$($cls$* m, const uint8_t* b, size_t n) {\n"
           "  size_t p = 0;\n"
           "  while (p < n) {\n"
           "    size_t s = p;\n"
           "    uint64_t tag;\n"
           "    VT_TRY(vt::ReadVarint(b, n, &p, &tag));\n"
           "    int32_t field = static_cast<int32_t>(static_cast<uint32_t>(tag >> 3));\n"
           "    int wt = static_cast<int>(tag & 7);\n"
           "    if (wt == 4) return ::hullbay::Fail(vt::EndGroup(\"$name$\"));\n"
           "    if (field <= 0) return ::hullbay::Fail(vt::IllegalTag(\"$name$\", field, wt));\n"
           "    switch (field) {\n");
  // A case starts with p just past the tag and must leave it just past the field, where the loop
  // reads the next tag.
  for (const FD* f : fields) ReadField(f, c);
  c->Print(v,
           "      default:\n"
           "        HB_CHECK(vt::UnknownField(m, \"$name$\", b, n, s, &p));\n"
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
           "    return ::hullbay::Fail(vt::ErrBufferTooSmall());\n"
           "  }\n"
           "  return out;\n"
           "}\n\n"
           "::hullbay::Result<size_t> MarshalToVT(const $cls$* m, std::span<uint8_t> buf) {\n"
           "  if (m == nullptr) return size_t{0};\n"
           "  size_t n = Size_$stem$(*m);\n"
           "  if (buf.size() < n) return ::hullbay::Fail(vt::ErrBufferTooSmall());\n"
           "  if (Put_$stem$(*m, buf.data(), static_cast<ptrdiff_t>(n)) != 0) {\n"
           "    return ::hullbay::Fail(vt::ErrBufferTooSmall());\n"
           "  }\n"
           "  return n;\n"
           "}\n\n"
           "::hullbay::Result<size_t> MarshalToSizedBufferVT(const $cls$* m, std::span<uint8_t> buf) {\n"
           "  if (m == nullptr) return size_t{0};\n"
           "  ptrdiff_t q = Put_$stem$(*m, buf.data(), static_cast<ptrdiff_t>(buf.size()));\n"
           "  if (q < 0) return ::hullbay::Fail(vt::ErrBufferTooSmall());\n"
           "  return buf.size() - static_cast<size_t>(q);\n"
           "}\n\n"
           "::hullbay::Result<void> UnmarshalVT($cls$* m, std::span<const uint8_t> data) {\n"
           "  return Unmarshal_$stem$(m, data.data(), data.size());\n"
           "}\n\n");
}

void ForEachMessage(const pb::Descriptor* d, const std::function<void(const pb::Descriptor*)>& each) {
  // Protobuf adds a synthetic nested entry message for each map field. The map branches of the
  // emitters write its code inline, so it gets no functions of its own.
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
  // Checked in full before the first Print, so a refused file leaves both printers untouched, with
  // the reason in *error.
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
  c->Print("#include <optional>\n\n#include \"plexa/pkg/api/vt_runtime.h\"\n\n");
  OpenNamespace(file, h);
  OpenNamespace(file, c);
  // VT_PUT assigns to the local p, so it works only inside a Put_ function, whose failure value is
  // -1. VT_TRY treats 0 as success and keeps its status variable inside the if, so one block can
  // use it repeatedly.
  c->Print(
      "namespace vt = ::hullbay::plexa::api::vt;\n\n"
      "// A write that did not fit, and a read that failed, end the function.\n"
      "#define VT_PUT(expr) \\\n"
      "  if ((p = (expr)) < 0) return -1\n"
      "#define VT_TRY(expr) \\\n"
      "  if (int vt_status_ = (expr)) return ::hullbay::Fail(vt::ErrorOf(vt_status_))\n\n"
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
      // This inner scope must close before body is used: the printer's destructor gives back the
      // unused part of the stream's buffer, and only then does body hold exactly the printed text.
      pb::io::StringOutputStream out(&body);
      pb::io::Printer p(&out, '$');
      Message(d, h, &p);
    }
    // Split: the internal definitions go into the anonymous namespace.
    size_t pub = body.find("size_t SizeVT(");
    c->Print("namespace {\n\n");
    // PrintRaw, because the variables are already expanded and the text must not be scanned for $
    // again.
    c->PrintRaw(body.substr(0, pub));
    c->Print("}  // namespace\n\n");
    c->PrintRaw(body.substr(pub));
  }
  c->Print("#undef VT_PUT\n#undef VT_TRY\n\n");
  CloseNamespace(file, h);
  CloseNamespace(file, c);
  return true;
}

}  // namespace hullbay::protocgen
