// Prints golden encodings for the Python peer to decode: one line per
// message, "<full name> <hex of the binary form> <hex of the text form>".
#include <google/protobuf/any.pb.h>
#include <google/protobuf/text_format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "events/container.pb.h"
#include "events/task.pb.h"
#include "runtime/bootstrap/v1/bootstrap.pb.h"
#include "runtime/task/v3/shim.pb.h"
#include "services/diff/v1/diff.pb.h"
#include "services/images/v1/images.pb.h"
#include "services/introspection/v1/introspection.pb.h"
#include "services/tasks/v1/tasks.pb.h"
#include "types/event.pb.h"
#include "types/runc/options/oci.pb.h"
#include "types/sandbox.pb.h"
#include "types/transfer/imagestore.pb.h"
#include "types/transfer/registry.pb.h"
#include "types/transfer/streaming.pb.h"

namespace {

// Gives two digits per byte, high half first, so 0x48 becomes "48". The loop variable must be
// unsigned: with a signed char, bytes from 0x80 up would make a negative index.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The text form goes through Hex as well, because its spaces and newlines would break the layout
// of one line with three fields. A message with no fields set would leave both hex fields empty.
void Emit(const google::protobuf::Message& m) {
  std::string bin, text;
  m.SerializeToString(&bin);
  google::protobuf::TextFormat::PrintToString(m, &text);
  std::printf("%s %s %s\n", m.GetDescriptor()->full_name().c_str(), Hex(bin).c_str(), Hex(text).c_str());
}

}  // namespace

// Builds messages from fixed values, block by block, and prints each one once its fields are set.
// The scopes let short variable names be reused.
int main() {
  namespace types = hullbay::types;
  {
    hullbay::runc::v1::Options o;
    o.set_systemd_cgroup(true);
    o.set_root("/run/hullbay/runc");
    o.set_io_uid(1000);
    // The deprecated fields are still part of the wire format.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    o.set_task_api_address("ferrow+unix:///s");
    o.set_task_api_version(3);
#pragma GCC diagnostic pop
    Emit(o);
  }
  {
    hullbay::runtime::bootstrap::v1::BootstrapParams p;
    p.set_instance_id("c1");
    p.set_namespace_("default");
    p.set_log_level(hullbay::runtime::bootstrap::v1::LOG_LEVEL_DEBUG);
    p.set_socket_dir("");
    auto* any = p.add_extensions()->mutable_value();
    any->set_type_url("hullbay.runc.v1.Options");
    // The length is given explicitly, so the string holds exactly these two bytes whatever their
    // values. The type URL is set by hand, without the "type.googleapis.com/" prefix that PackFrom
    // would add.
    any->set_value(std::string("\x48\x01", 2));
    Emit(p);
  }
  {
    types::Sandbox s;
    s.set_sandbox_id("sb");
    s.mutable_runtime()->set_name("io.hullbay.runc.v2");
    (*s.mutable_labels())["b"] = "2";
    (*s.mutable_labels())["a"] = "1";
    // A negative count of seconds checks signed handling: as a protobuf int64 it takes ten bytes
    // on the wire.
    s.mutable_created_at()->set_seconds(-62135596800);
    s.set_sandboxer("shim");
    Emit(s);
  }
  {
    hullbay::events::TaskExit e;
    e.set_container_id("c");
    e.set_id("c");
    e.set_pid(4242);
    e.set_exit_status(137);
    e.mutable_exited_at()->set_seconds(1700000000);
    e.mutable_exited_at()->set_nanos(5);
    types::Envelope env;
    env.mutable_timestamp()->set_seconds(1700000001);
    env.set_namespace_("default");
    env.set_topic("/tasks/exit");
    env.mutable_event()->set_type_url("hullbay.events.TaskExit");
    // Serialising takes a snapshot, so the exit event must be complete before this line. It is
    // also printed on its own, ahead of the envelope that carries the same bytes.
    env.mutable_event()->set_value(e.SerializeAsString());
    Emit(e);
    Emit(env);
  }
  {
    hullbay::services::images::v1::Image img;
    img.set_name("docker.io/library/busybox:latest");
    img.mutable_target()->set_media_type("application/vnd.oci.image.index.v1+json");
    img.mutable_target()->set_digest("sha256:abc");
    img.mutable_target()->set_size(1234);
    img.mutable_created_at()->set_seconds(10);
    img.mutable_updated_at()->set_seconds(11);
    Emit(img);
    hullbay::services::images::v1::DeleteImageRequest del;
    del.set_name("x");
    // Calling the accessor marks the target as present though none of its fields is set. It is
    // encoded as a tag with length zero, which a decoder can tell from a missing target.
    del.mutable_target();
    Emit(del);
  }
  {
    hullbay::services::diff::v1::DiffResponse d;
    d.mutable_diff()->set_digest("sha256:def");
    Emit(d);
    hullbay::types::transfer::ImageStore is;
    is.add_unpacks()->set_snapshotter("overlayfs");
    Emit(is);
    hullbay::types::transfer::WindowUpdate wu;
    wu.set_update(65536);
    Emit(wu);
    hullbay::types::transfer::AuthResponse ar;
    ar.set_authtype(hullbay::types::transfer::HEADER);
    ar.set_secret("Bearer x");
    Emit(ar);
  }
  {
    hullbay::task::v3::StateResponse st;
    st.set_id("c");
    st.set_status(hullbay::v1::types::RUNNING);
    st.set_exec_id("e");
    Emit(st);
    hullbay::services::tasks::v1::CreateTaskRequest cr;
    cr.set_container_id("c");
    cr.add_rootfs()->set_type("overlay");
    cr.set_task_api_version(3);
    Emit(cr);
  }
  {
    hullbay::services::introspection::v1::Plugin pl;
    pl.set_type("io.hullbay.snapshotter.v1");
    pl.set_id("overlayfs");
    pl.add_requires("*");
    pl.mutable_init_err()->set_code(9);
    pl.mutable_init_err()->set_message("skip plugin");
    Emit(pl);
    hullbay::services::introspection::v1::ServerResponse sr;
    // The cast comes before the shift because shifting a 32-bit int by 40 is undefined. The result
    // does not fit in 32 bits, so a peer that truncates would read 0.
    sr.set_pid(uint64_t(1) << 40);
    // Lies above 2147483647, so a peer that reads it as a signed 32-bit number would get a
    // negative value.
    sr.set_pidns(4026531836u);
    Emit(sr);
  }
  return 0;
}
