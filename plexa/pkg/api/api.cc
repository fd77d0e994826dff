/*
 * Turns enum numbers into text, gives messages and enums their index paths in the compressed
 * schema, and converts container times. Both DescriptorOf overloads point at the one string that
 * LegacyFileDescriptor builds, so their results can be compared by address.
 */
#include "plexa/pkg/api/api.h"

#include <google/protobuf/generated_message_reflection.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <mutex>

namespace hullbay::plexa::api {

namespace pb = google::protobuf;

std::string EnumValueString(const pb::EnumDescriptor* d, int number) {
  if (const auto* v = d->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

const std::string& LegacyFileDescriptor() {
  static std::once_flag once;
  static std::string* gz;
  std::call_once(once, [] {
    // The bytes the generated code registered the schema from, as they are.
    const auto& table = descriptor_table_pkg_2fapi_2fapi_2eproto;
    // Never deleted, so references to it stay valid even while static objects are destroyed at
    // exit.
    auto* out = new std::string();
    {
      pb::io::StringOutputStream sink(out);
      pb::io::GzipOutputStream::Options opts;
      opts.format = pb::io::GzipOutputStream::GZIP;
      pb::io::GzipOutputStream gzip(&sink, opts);
      {
        // The inner scope ends the coded stream first; its destructor hands unused buffer space
        // back to gzip before Close writes the trailer.
        pb::io::CodedOutputStream coded(&gzip);
        coded.WriteRaw(table.descriptor, table.size);
      }
      gzip.Close();
    }
    gz = out;
  });
  return *gz;
}

LegacyDescriptor DescriptorOf(const pb::Descriptor* d) {
  std::vector<int> path;
  // Walks outwards, putting each parent in front: index 0 inside message 84 gives {84, 0}.
  for (; d != nullptr; d = d->containing_type()) path.insert(path.begin(), d->index());
  return {&LegacyFileDescriptor(), std::move(path)};
}

LegacyDescriptor DescriptorOf(const pb::EnumDescriptor* e) {
  LegacyDescriptor out{&LegacyFileDescriptor(), {}};
  if (e->containing_type() != nullptr) out.path = DescriptorOf(e->containing_type()).path;
  out.path.push_back(e->index());
  return out;
}

namespace {
// An int64 of nanoseconds reaches about 292 years either side of year one.
timestamp::Timestamp FromYearOne(int64_t nanos) {
  return timestamp::Timestamp::FromUnix(timestamp::Timestamp::kZeroUnixSeconds, nanos);
}
}  // namespace

timestamp::Timestamp GetCreatedAtTime(const v1alpha1::Container* c) {
  return FromYearOne(c ? c->created_at() : 0);
}
timestamp::Timestamp GetStartedAtTime(const v1alpha1::Container* c) {
  return FromYearOne(c ? c->started_at() : 0);
}
timestamp::Timestamp GetFinishedAtTime(const v1alpha1::Container* c) {
  return FromYearOne(c ? c->finished_at() : 0);
}

}  // namespace hullbay::plexa::api
