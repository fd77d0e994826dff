/*
 * Translates content service requests into calls on a content Store and turns the store's answers
 * and errors back into messages and gRPC statuses. Unary calls validate what they need, ask the
 * store once and convert the result. List and Read push their results onto a stream piece by
 * piece, with Read borrowing its buffers from a pool shared by the whole process. Write opens one
 * ingest writer from its first message, lets a loop answer the requests in turn, then closes the
 * writer and repeats the last answer on success.
 */
#include "plugins/services/content/contentserver/contentserver.h"

#include <google/protobuf/empty.pb.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "api/types/timestamp.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/status.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/sync/idle.h"

namespace hullbay::contentserver {
namespace {

namespace v1 = hullbay::services::content::v1;

constexpr size_t kReadChunk = 1 << 20;
constexpr int kListBatch = 100;

// The read pool: buffers of kReadChunk bytes that become a response's data
// in turn (swapped in and out, never copied), so a chunk is read from the
// file straight into the message that carries it. What a burst of reads
// left idle (11-16 MiB after 32 readers at once) goes when the burst has
// ended.
class ReadPool {
 public:
  // Returns a string of exactly kReadChunk bytes, recycled if one is idle and new otherwise. The
  // contents are unspecified to the caller, who overwrites them.
  std::string Get() {
    std::string b;
    {
      // The lock covers only the hand-over. The resize below may allocate and fill a megabyte,
      // which should not hold up other readers.
      std::lock_guard l(mu_);
      if (!idle_.empty()) {
        b = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    b.resize(kReadChunk);
    return b;
  }
  void Put(std::string b) {
    // A string whose storage was moved away or never grew is worthless to the pool, so it is
    // dropped. This keeps the idle entries at full capacity.
    if (b.capacity() < kReadChunk) return;
    std::lock_guard l(mu_);
    // Above the limit the buffer is simply freed. As a parameter, b outlives the lock guard, so
    // that happens after the mutex is released.
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(b));
  }
  void ReleaseIdle() {
    // Declared before the lock guard and therefore destroyed after it: the buffers are freed with
    // the mutex already released.
    std::vector<std::string> idle;
    std::lock_guard l(mu_);
    idle.swap(idle_);
  }

 private:
  // Bounds the idle memory to about 16 buffers of 1 MiB. Buffers in use are not counted, so this
  // does not limit concurrent reads.
  static constexpr size_t kMaxIdle = 16;
  std::mutex mu_;
  std::vector<std::string> idle_;  // guarded by mu_
};

ReadPool& readPool() {
  // Never destroyed: a read still running on a detached thread at exit may
  // hand its buffer back.
  static auto* pool = new ReadPool();
  // The lambda needs no capture because pool is a static, and it must be initialized first, as it
  // is here.
  static auto* release = new sync::IdleRelease([] { pool->ReleaseIdle(); });
  (void)release;
  return *pool;
}

void infoToProto(const content::Info& in, v1::Info* out) {
  out->set_digest(in.Digest.String());
  out->set_size(in.Size);
  types::ToProto(in.CreatedAt, out->mutable_created_at());
  types::ToProto(in.UpdatedAt, out->mutable_updated_at());
  out->mutable_labels()->insert(in.Labels.begin(), in.Labels.end());
}

// Takes the digest as it is; Update validates it before calling this.
content::Info infoFromProto(const v1::Info& in) {
  content::Info out;
  out.Digest = digest::Digest(in.digest());
  out.Size = in.size();
  // An unset timestamp is passed on as null, which keeps it apart from a timestamp that is set to
  // zero.
  out.CreatedAt = types::FromProto(in.has_created_at() ? &in.created_at() : nullptr);
  out.UpdatedAt = types::FromProto(in.has_updated_at() ? &in.updated_at() : nullptr);
  out.Labels.insert(in.labels().begin(), in.labels().end());
  return out;
}

void statusToProto(const content::Status& in, v1::Status* out) {
  types::ToProto(in.StartedAt, out->mutable_started_at());
  types::ToProto(in.UpdatedAt, out->mutable_updated_at());
  out->set_ref(in.Ref);
  out->set_offset(in.Offset);
  out->set_total(in.Total);
  out->set_expected(in.Expected.String());
}

Error invalid(std::string msg) { return errgrpc::StatusError(errgrpc::kInvalidArgument, std::move(msg)); }

class Service final : public v1::UnimplementedContentServer {
 public:
  explicit Service(std::shared_ptr<content::Store> s) : store_(std::move(s)) {}

  Result<v1::InfoResponse> Info(const Context& ctx, const v1::InfoRequest& req) override {
    digest::Digest d(req.digest());
    if (!d.Validate()) return Fail(invalid(gofmt::Quote(req.digest()) + " failed validation"));
    auto info = store_->Info(ctx, d);
    if (!info) return Fail(errgrpc::ToGRPC(info.error()));
    v1::InfoResponse resp;
    infoToProto(*info, resp.mutable_info());
    return resp;
  }

  Result<v1::UpdateResponse> Update(const Context& ctx, const v1::UpdateRequest& req) override {
    // Comes first, because an absent info would read as an empty digest and be reported as a
    // failed validation instead.
    if (!req.has_info()) return Fail(invalid("info must be set"));
    if (!digest::Digest(req.info().digest()).Validate()) {
      return Fail(invalid(gofmt::Quote(req.info().digest()) + " failed validation"));
    }
    std::vector<std::string> paths;
    // An absent mask and a mask without paths both reach the store as an empty path list.
    if (req.has_update_mask()) paths.assign(req.update_mask().paths().begin(), req.update_mask().paths().end());
    auto info = store_->Update(ctx, infoFromProto(req.info()), paths);
    if (!info) return Fail(errgrpc::ToGRPC(info.error()));
    v1::UpdateResponse resp;
    infoToProto(*info, resp.mutable_info());
    return resp;
  }

  // Sends from within the walk, so at most one batch is held in memory. With 250 blobs the
  // callback sends 100 and 100, and the remaining 50 go out after the walk.
  Result<void> List(const v1::ListContentRequest& req, v1::Content_ListServer& stream) override {
    const Context& ctx = stream.context();
    v1::ListContentResponse batch;
    std::vector<std::string> filters(req.filters().begin(), req.filters().end());
    auto walked = store_->Walk(
        ctx,
        [&](const content::Info& info) -> Result<void> {
          infoToProto(info, batch.add_info());
          if (batch.info_size() >= kListBatch) {
            // A failed send is returned from the callback, as its error.
            HB_CHECK(stream.Send(batch));
            batch.clear_info();
          }
          return Ok();
        },
        filters);
    if (!walked) return Fail(errgrpc::ToGRPC(walked.error()));
    // The rest that did not fill a batch. With no match at all, no message is sent and the stream
    // just ends.
    if (batch.info_size() > 0) return stream.Send(batch);
    return Ok();
  }

  Result<google::protobuf::Empty> Delete(const Context& ctx, const v1::DeleteContentRequest& req) override {
    log::G(ctx).WithField("digest", req.digest()).Debug("delete content");
    digest::Digest d(req.digest());
    if (auto v = d.Validate(); !v) return Fail(invalid(v.error().Text()));
    if (auto r = store_->Delete(ctx, d); !r) return Fail(errgrpc::ToGRPC(r.error()));
    return google::protobuf::Empty();
  }

  // Streams the requested range in chunks. For a blob of 2621440 bytes read from 0 with size 0,
  // that is two messages of 1048576 bytes and one of 524288.
  Result<void> Read(const v1::ReadContentRequest& req, v1::Content_ReadServer& stream) override {
    const Context& ctx = stream.context();
    digest::Digest d(req.digest());
    if (auto v = d.Validate(); !v) return Fail(invalid(req.digest() + ": " + v.error().Text()));
    auto info = store_->Info(ctx, d);
    if (!info) return Fail(errgrpc::ToGRPC(info.error()));
    oci::Descriptor desc;
    desc.Digest = d;
    auto ra = store_->ReaderAt(ctx, desc);
    if (!ra) return Fail(errgrpc::ToGRPC(ra.error()));
    // Closes the reader on every return below. It is declared after ra, so it runs while the
    // reader still exists.
    struct Closer {
      content::ReaderAt* r;
      ~Closer() { (void)r->Close(); }
    } closer{ra->get()};

    const int64_t size = info->Size;
    int64_t offset = std::max<int64_t>(req.offset(), 0);
    // An offset equal to the size is allowed: want becomes 0 and the call succeeds without a
    // message.
    if (offset > size) {
      return Fail(errgrpc::StatusError(errgrpc::kOutOfRange, fmt::format("read past object length {} bytes", size)));
    }
    int64_t want = req.size();
    // Both are within [0, size] here, so size - offset cannot overflow; a
    // requested size is compared, never added to the offset.
    if (want <= 0 || want > size - offset) want = size - offset;

    v1::ReadContentResponse resp;
    // Refers to the field inside resp, so whatever is read into data is already in the message to
    // send.
    std::string& data = *resp.mutable_data();
    data = readPool().Get();
    // Returns the buffer to the pool on every way out. Being declared after resp, it is destroyed
    // first, while the string it takes from is still alive.
    struct Giver {
      std::string& b;
      ~Giver() { readPool().Put(std::move(b)); }
    } giver{data};
    int64_t sent = 0;
    while (sent < want) {
      // Shrinking keeps the capacity and writes nothing; only growing back
      // after a short read fills the gap.
      size_t n = static_cast<size_t>(std::min<int64_t>(want - sent, static_cast<int64_t>(kReadChunk)));
      data.resize(n);
      auto r = (*ra)->ReadAt(std::span<char>(data.data(), n), offset + sent);
      // Bytes that arrive together with an error are sent before the error is looked at, as a read
      // may deliver its last bytes and the end at once.
      if (r.n > 0) {
        data.resize(r.n);
        // Counted from the start of the requested range, not of the blob: a read of 10 bytes at
        // offset 100 is answered with offset 0.
        resp.set_offset(sent);
        HB_CHECK(stream.Send(resp));
        sent += static_cast<int64_t>(r.n);
      }
      if (r.err) {
        // The end of the blob is fine only once everything promised was sent; earlier it means the
        // blob is shorter than its recorded size, and the error is returned.
        if (faultset::Is(r.err, ioutil::ErrEOF()) && sent >= want) break;
        return Fail(errgrpc::ToGRPC(r.err));
      }
      // No bytes and no error would repeat the same read forever, so it ends the call.
      if (r.n == 0) return Fail(errgrpc::ToGRPC(ioutil::ErrUnexpectedEOF()));
    }
    return Ok();
  }

  Result<v1::StatusResponse> Status(const Context& ctx, const v1::StatusRequest& req) override {
    auto st = store_->Status(ctx, req.ref());
    if (!st) {
      return Fail(errgrpc::ToGRPC(faultset::Wrap(st.error(), "could not get status for ref " + gofmt::Quote(req.ref()))));
    }
    v1::StatusResponse resp;
    statusToProto(*st, resp.mutable_status());
    return resp;
  }

  Result<v1::ListStatusesResponse> ListStatuses(const Context& ctx, const v1::ListStatusesRequest& req) override {
    std::vector<std::string> filters(req.filters().begin(), req.filters().end());
    auto list = store_->ListStatuses(ctx, filters);
    if (!list) return Fail(errgrpc::ToGRPC(list.error()));
    v1::ListStatusesResponse resp;
    for (const auto& st : *list) statusToProto(st, resp.add_statuses());
    return resp;
  }

  Result<google::protobuf::Empty> Abort(const Context& ctx, const v1::AbortRequest& req) override {
    if (auto r = store_->Abort(ctx, req.ref()); !r) return Fail(errgrpc::ToGRPC(r.error()));
    return google::protobuf::Empty();
  }

  Result<void> Write(v1::Content_WriteServer& stream) override {
    // A copy, not a reference, since it is replaced below by a context whose logger carries the
    // ref, total and expected digest.
    Context ctx = stream.context();
    auto first = stream.Recv();
    if (!first) return Fail(first.error());
    v1::WriteContentRequest req = std::move(*first);
    if (req.ref().empty()) return Fail(invalid("first message must have a reference"));

    auto entry = log::G(ctx).WithField("ref", req.ref());
    if (req.total() > 0) entry = entry.WithField("total", req.total());
    if (!req.expected().empty()) entry = entry.WithField("expected", req.expected());
    ctx = log::WithLogger(ctx, entry);
    log::G(ctx).Debug("(*service).Write started");

    oci::Descriptor desc;
    // Total and expected digest are optional in the first message; left out, they arrive here as 0
    // and an empty digest.
    desc.Size = req.total();
    desc.Digest = digest::Digest(req.expected());
    auto wr = store_->Writer(ctx, {content::WithRef(req.ref()), content::WithDescriptor(desc)});
    if (!wr) return Fail(errgrpc::ToGRPC(wr.error()));
    std::unique_ptr<content::Writer> w = std::move(*wr);

    v1::WriteContentResponse resp;
    // Fills resp by reference, so the last answer of the conversation is still there for the send
    // that follows.
    Result<void> result = drive(ctx, stream, *w, req, resp);
    (void)w->Close();
    if (result) return stream.Send(resp);
    // A blob that is already present is an ordinary outcome for a client, so it is returned
    // without an error in the log.
    if (auto* st = errgrpc::FromError(result.error()); st && st->code != errgrpc::kAlreadyExists) {
      log::G(ctx).WithField("error", result.error()).Error("(*service).Write failed");
    }
    return result;
  }

 private:
  // Runs the request loop of one Write call; the caller closes the writer.
  Result<void> drive(const Context& ctx, v1::Content_WriteServer& stream, content::Writer& w,
                     v1::WriteContentRequest req, v1::WriteContentResponse& resp) {
    int64_t total = req.total();
    digest::Digest expected(req.expected());
    // The ingest of the whole conversation: later messages may leave the
    // ref out (the content proxy sends it only first).
    const std::string ref = req.ref();
    // One round answers one request: read the writer's status, take over a new digest or total,
    // act, then send. resp is reused, so fields filled in by a STAT remain in later answers.
    for (;;) {
      resp.set_action(req.action());
      // Asked anew each round, since the offset checks below rely on where the ingest stands now.
      auto st = w.Status();
      if (!st) return Fail(errgrpc::ToGRPC(st.error()));
      resp.set_offset(st->Offset);

      if (!req.expected().empty()) {
        // A changed digest is logged but not refused; the newer one replaces it and is used for
        // the commit. The total is treated the same way.
        if (!expected.empty() && expected.String() != req.expected()) {
          log::G(ctx).Debugf("commit digest differs from writer digest: {} != {}", req.expected(), expected.String());
        }
        digest::Digest want(req.expected());
        // Checked on each message that names a digest, whatever its action. If the blob exists,
        // the ingest is closed and dropped; failures of that cleanup are only logged, and the
        // answer is "already exists" regardless.
        if (store_->Info(ctx, want)) {
          if (auto r = w.Close(); !r) log::G(ctx).WithField("error", r.error()).Error("failed to close writer");
          if (auto r = store_->Abort(ctx, ref); !r) {
            log::G(ctx).WithField("error", r.error()).Error("failed to abort write");
          }
          return Fail(errgrpc::StatusError(errgrpc::kAlreadyExists,
                                           "blob with expected digest " + want.String() + " exists"));
        }
        expected = want;
      }
      if (req.total() > 0) {
        if (total > 0 && total != req.total()) {
          log::G(ctx).Debugf("commit size differs from writer size: {} != {}", req.total(), total);
        }
        total = req.total();
      }

      switch (req.action()) {
        case v1::STAT:
          resp.set_digest(w.Digest().String());
          types::ToProto(st->StartedAt, resp.mutable_started_at());
          types::ToProto(st->UpdatedAt, resp.mutable_updated_at());
          resp.set_total(total);
          break;
        case v1::WRITE:
        // A COMMIT takes the same path as a WRITE first, so it may carry the last data itself.
        case v1::COMMIT: {
          // A nonzero offset must continue exactly where the ingest stands: with 10 bytes stored,
          // a write at 25 is refused.
          if (req.offset() > 0 && req.offset() != st->Offset) {
            return Fail(errgrpc::StatusError(
                errgrpc::kOutOfRange,
                fmt::format("write @{} must occur at current offset {}", req.offset(), st->Offset)));
          }
          // Offset 0 on an ingest that holds data means starting over. This goes for a COMMIT too,
          // so a client that finishes a partial ingest has to send its current offset.
          if (req.offset() == 0 && st->Offset > 0) {
            if (auto r = w.Truncate(0); !r) return Fail(faultset::Wrap(r.error(), "truncate failed"));
            resp.set_offset(0);
          }
          if (!req.data().empty()) {
            auto r = w.Write(std::span<const char>(req.data().data(), req.data().size()));
            if (r.err) return Fail(errgrpc::ToGRPC(r.err));
            if (r.n != req.data().size()) {
              return Fail(errgrpc::StatusError(errgrpc::kDataLoss,
                                               fmt::format("wrote {} of {} bytes", r.n, req.data().size())));
            }
            // Adds to the offset set above, which is 0 after a truncation and the stored offset
            // otherwise: 10 stored bytes plus 990 written give 1000.
            resp.set_offset(resp.offset() + static_cast<int64_t>(r.n));
          }
          if (req.action() == v1::COMMIT) {
            std::vector<content::Opt> opts;
            if (!req.labels().empty()) {
              opts.push_back(content::WithLabels({req.labels().begin(), req.labels().end()}));
            }
            // Runs after the data of this message was written, so total and expected cover it.
            // Either may still be unset, as 0 or an empty digest.
            if (auto r = w.Commit(ctx, total, expected, opts); !r) return Fail(errgrpc::ToGRPC(r.error()));
          }
          resp.set_digest(w.Digest().String());
          break;
        }
        // An action not known here is answered with its own value and the current offset, and
        // changes nothing in the ingest.
        default:
          break;
      }

      HB_CHECK(stream.Send(resp));
      if (req.action() == v1::COMMIT) return Ok();
      auto next = stream.Recv();
      if (!next) {
        // The client stopped sending without a COMMIT. That is a success: the ingest is not
        // aborted, and a later call with the same ref can resume it.
        if (faultset::Is(next.error(), grpcstub::ErrEOF())) return Ok();
        return Fail(next.error());
      }
      req = std::move(*next);
    }
  }

  const std::shared_ptr<content::Store> store_;
};

}  // namespace

std::shared_ptr<services::content::v1::ContentServer> New(std::shared_ptr<content::Store> store) {
  return std::make_shared<Service>(std::move(store));
}

}  // namespace hullbay::contentserver
