#include "core/content/proxy/proxy.h"

#include <google/protobuf/empty.pb.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "api/types/timestamp.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "ferrow/client.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/sync/queue.h"
#include "services/content/v1/content.ferrow.pb.h"
#include "services/content/v1/content.service.pb.h"

namespace hullbay::contentproxy {
namespace {

namespace v1 = hullbay::services::content::v1;

// The content client in one shape, whichever transport is behind it.
template <typename Resp>
class RecvStream {
 public:
  virtual ~RecvStream() = default;
  virtual Result<Resp> Recv() = 0;
};
class WriteStream {
 public:
  virtual ~WriteStream() = default;
  virtual Result<void> Send(const v1::WriteContentRequest& m) = 0;
  virtual Result<v1::WriteContentResponse> Recv() = 0;
  virtual Result<void> CloseSend() = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<v1::InfoResponse> Info(const Context& ctx, const v1::InfoRequest& req) = 0;
  virtual Result<v1::UpdateResponse> Update(const Context& ctx, const v1::UpdateRequest& req) = 0;
  virtual Result<std::unique_ptr<RecvStream<v1::ListContentResponse>>> List(const Context& ctx,
                                                                             const v1::ListContentRequest& req) = 0;
  virtual Result<google::protobuf::Empty> Delete(const Context& ctx, const v1::DeleteContentRequest& req) = 0;
  virtual Result<std::unique_ptr<RecvStream<v1::ReadContentResponse>>> Read(const Context& ctx,
                                                                            const v1::ReadContentRequest& req) = 0;
  virtual Result<v1::StatusResponse> Status(const Context& ctx, const v1::StatusRequest& req) = 0;
  virtual Result<v1::ListStatusesResponse> ListStatuses(const Context& ctx, const v1::ListStatusesRequest& req) = 0;
  virtual Result<std::unique_ptr<WriteStream>> Write(const Context& ctx) = 0;
  virtual Result<google::protobuf::Empty> Abort(const Context& ctx, const v1::AbortRequest& req) = 0;
  virtual size_t MaxChunk() const = 0;
};

template <typename Resp, typename S>
class RecvAdapter final : public RecvStream<Resp> {
 public:
  explicit RecvAdapter(std::unique_ptr<S> s) : s_(std::move(s)) {}
  Result<Resp> Recv() override { return s_->Recv(); }

 private:
  std::unique_ptr<S> s_;
};

template <typename S>
class WriteAdapter final : public WriteStream {
 public:
  explicit WriteAdapter(std::unique_ptr<S> s) : s_(std::move(s)) {}
  Result<void> Send(const v1::WriteContentRequest& m) override { return s_->Send(m); }
  Result<v1::WriteContentResponse> Recv() override { return s_->Recv(); }
  Result<void> CloseSend() override { return s_->CloseSend(); }

 private:
  std::unique_ptr<S> s_;
};

// Both generated clients have the same methods; only Write differs (the
// gRPC one takes call options).
template <typename C>
class ClientAdapter final : public Client {
 public:
  ClientAdapter(std::shared_ptr<C> c, size_t max_chunk) : c_(std::move(c)), max_chunk_(max_chunk) {}
  Result<v1::InfoResponse> Info(const Context& ctx, const v1::InfoRequest& req) override { return c_->Info(ctx, req); }
  Result<v1::UpdateResponse> Update(const Context& ctx, const v1::UpdateRequest& req) override {
    return c_->Update(ctx, req);
  }
  Result<std::unique_ptr<RecvStream<v1::ListContentResponse>>> List(const Context& ctx,
                                                                     const v1::ListContentRequest& req) override {
    auto s = HB_TRY(c_->List(ctx, req));
    using S = typename decltype(s)::element_type;
    return std::unique_ptr<RecvStream<v1::ListContentResponse>>(
        std::make_unique<RecvAdapter<v1::ListContentResponse, S>>(std::move(s)));
  }
  Result<google::protobuf::Empty> Delete(const Context& ctx, const v1::DeleteContentRequest& req) override {
    return c_->Delete(ctx, req);
  }
  Result<std::unique_ptr<RecvStream<v1::ReadContentResponse>>> Read(const Context& ctx,
                                                                    const v1::ReadContentRequest& req) override {
    auto s = HB_TRY(c_->Read(ctx, req));
    using S = typename decltype(s)::element_type;
    return std::unique_ptr<RecvStream<v1::ReadContentResponse>>(
        std::make_unique<RecvAdapter<v1::ReadContentResponse, S>>(std::move(s)));
  }
  Result<v1::StatusResponse> Status(const Context& ctx, const v1::StatusRequest& req) override {
    return c_->Status(ctx, req);
  }
  Result<v1::ListStatusesResponse> ListStatuses(const Context& ctx, const v1::ListStatusesRequest& req) override {
    return c_->ListStatuses(ctx, req);
  }
  Result<std::unique_ptr<WriteStream>> Write(const Context& ctx) override {
    auto s = HB_TRY(c_->Write(ctx));
    using S = typename decltype(s)::element_type;
    return std::unique_ptr<WriteStream>(std::make_unique<WriteAdapter<S>>(std::move(s)));
  }
  Result<google::protobuf::Empty> Abort(const Context& ctx, const v1::AbortRequest& req) override {
    return c_->Abort(ctx, req);
  }
  size_t MaxChunk() const override { return max_chunk_; }

 private:
  const std::shared_ptr<C> c_;
  const size_t max_chunk_;
};

content::Info infoFromProto(const v1::Info& in) {
  content::Info out;
  out.Digest = digest::Digest(in.digest());
  out.Size = in.size();
  out.CreatedAt = types::FromProto(in.has_created_at() ? &in.created_at() : nullptr);
  out.UpdatedAt = types::FromProto(in.has_updated_at() ? &in.updated_at() : nullptr);
  out.Labels.insert(in.labels().begin(), in.labels().end());
  return out;
}

content::Status statusFromProto(const v1::Status& in) {
  content::Status out;
  out.Ref = in.ref();
  out.Offset = in.offset();
  out.Total = in.total();
  out.Expected = digest::Digest(in.expected());
  out.StartedAt = types::FromProto(in.has_started_at() ? &in.started_at() : nullptr);
  out.UpdatedAt = types::FromProto(in.has_updated_at() ? &in.updated_at() : nullptr);
  return out;
}

Error native(const Error& e) { return errgrpc::ToNative(e); }

// One Read call from a position to the end of the blob, received ahead of
// the caller: a thread takes the service's messages into a bounded queue
// while the caller copies (and hashes) the ones already there, so the
// transfer never waits for the consumer and a sequential reader pays one
// round trip per blob instead of one per read.
class readAhead {
 public:
  // Messages go to the consumer in batches of about kBatch bytes, at most
  // kDepth batches ahead: a hand-over (and the wake-up of the other thread)
  // per batch, not per message, keeps the two from trading the processor at
  // every 1 MiB answer.
  static constexpr size_t kBatch = 4 << 20;
  static constexpr size_t kDepth = 3;

  readAhead(const Context& parent, const digest::Digest& d, int64_t off, int64_t size, std::shared_ptr<Client> c)
      : pos_(off), q_(kDepth) {
    auto [ctx, cancel] = parent.WithCancel();
    cancel_ = std::move(cancel);
    v1::ReadContentRequest req;
    req.set_digest(d.String());
    req.set_offset(off);
    req.set_size(size - off);
    thread_ = std::jthread([this, ctx = std::move(ctx), req = std::move(req), c = std::move(c)] { run(ctx, req, *c); });
  }
  ~readAhead() {
    cancel_();
    q_.Close();
  }  // the thread is joined by its own destructor, after both wake it
  readAhead(const readAhead&) = delete;
  readAhead& operator=(const readAhead&) = delete;

  // The blob offset of the next byte Read returns.
  int64_t Pos() const { return pos_; }
  // False once the stream has failed or ended: it cannot serve further reads.
  bool Usable() const { return !err_; }

  // Fills p from the stream; short only with an error (ErrEOF at the end).
  ioutil::IoResult Read(std::span<char> p) {
    size_t n = 0;
    while (n < p.size()) {
      if (next_ == cur_.data.size()) {
        if (cur_.err) err_ = cur_.err;
        if (err_) return {n, err_};
        auto b = q_.Pop();
        if (!b) {
          err_ = b.error();
          return {n, err_};
        }
        cur_ = std::move(*b);
        next_ = 0;
        have_ = 0;
        continue;
      }
      const std::string& m = cur_.data[next_];
      size_t k = std::min(m.size() - have_, p.size() - n);
      std::memcpy(p.data() + n, m.data() + have_, k);
      have_ += k;
      n += k;
      pos_ += static_cast<int64_t>(k);
      if (have_ == m.size()) {
        ++next_;
        have_ = 0;
      }
    }
    return {n, Error()};
  }

 private:
  struct Batch {
    std::vector<std::string> data;
    Error err;  // set on the last batch: the stream's end or failure
  };

  void run(const Context& ctx, const v1::ReadContentRequest& req, Client& c) {
    auto s = c.Read(ctx, req);
    if (!s) {
      (void)q_.Push(Batch{{}, native(s.error())});
      return;
    }
    Batch b;
    size_t bytes = 0;
    for (;;) {
      auto r = (*s)->Recv();
      if (!r) {
        b.err = faultset::Is(r.error(), ferrow::ErrEOF()) ? ioutil::ErrEOF() : native(r.error());
        (void)q_.Push(std::move(b));
        return;
      }
      if (r->data().empty()) continue;
      bytes += r->data().size();
      b.data.push_back(std::move(*r->mutable_data()));
      if (bytes >= kBatch) {
        if (!q_.Push(std::exchange(b, Batch{}))) return;
        bytes = 0;
      }
    }
  }

  int64_t pos_;
  Batch cur_;         // the batch being consumed: message next_, from have_ on
  size_t next_ = 0;
  size_t have_ = 0;
  Error err_;
  context::CancelFunc cancel_;
  sync::Queue<Batch> q_;
  std::jthread thread_;  // last: joined before the queue and the rest go
};

class remoteReaderAt final : public content::ReaderAt {
 public:
  remoteReaderAt(Context ctx, digest::Digest d, int64_t size, std::shared_ptr<Client> c)
      : ctx_(std::move(ctx)), digest_(std::move(d)), size_(size), client_(std::move(c)) {}
  ~remoteReaderAt() override { (void)Close(); }

  // A read that starts where the previous one ended and stops short of the
  // end is served by the read-ahead stream, opened for it if needed. Any
  // other read, and a read that finds the stream busy with another thread,
  // is a call of its own for exactly the range asked: a reader that looks at
  // one range, or takes the whole blob at once, holds no stream (and no
  // service thread) between its reads.
  ioutil::IoResult ReadAt(std::span<char> p, int64_t off) override {
    // Data already taken ahead is not handed out once the context has ended.
    if (Error e = ctx_.Err()) return {0, e};
    if (p.empty() || off < 0 || off >= size_) return readOnce(p, off);
    std::unique_lock l(mu_, std::try_to_lock);
    if (!l.owns_lock()) return readOnce(p, off);
    if (ra_ && (ra_->Pos() != off || !ra_->Usable())) ra_.reset();
    if (!ra_ && (off != next_ || static_cast<int64_t>(p.size()) >= size_ - off)) {
      auto r = readOnce(p, off);
      next_ = off + static_cast<int64_t>(r.n);
      return r;
    }
    if (!ra_) ra_ = std::make_unique<readAhead>(ctx_, digest_, off, size_, client_);
    auto r = ra_->Read(p);
    next_ = ra_->Pos();
    return r;
  }
  Result<void> Close() override {
    std::unique_ptr<readAhead> ra;
    {
      std::lock_guard l(mu_);
      ra = std::move(ra_);
    }
    return Ok();
  }
  int64_t Size() const override { return size_; }

 private:
  ioutil::IoResult readOnce(std::span<char> p, int64_t off) {
    auto [ctx, cancel] = ctx_.WithCancel();
    v1::ReadContentRequest req;
    req.set_digest(digest_.String());
    req.set_offset(off);
    req.set_size(static_cast<int64_t>(p.size()));
    auto s = client_->Read(ctx, req);
    if (!s) {
      cancel();
      return {0, native(s.error())};
    }
    size_t n = 0;
    while (n < p.size()) {
      auto m = (*s)->Recv();
      if (!m) {
        Error err = faultset::Is(m.error(), ferrow::ErrEOF()) ? ioutil::ErrEOF() : native(m.error());
        s->reset();
        cancel();
        return {n, err};
      }
      size_t k = std::min(m->data().size(), p.size() - n);
      std::memcpy(p.data() + n, m->data().data(), k);
      n += k;
    }
    s->reset();
    cancel();
    return {n, Error()};
  }

  const Context ctx_;
  const digest::Digest digest_;
  const int64_t size_;
  const std::shared_ptr<Client> client_;
  std::mutex mu_;                   // guards ra_ and next_
  std::unique_ptr<readAhead> ra_;  // the sequential stream, if one is open
  int64_t next_ = -1;              // where the last read through mu_ ended
};

class remoteWriter final : public content::Writer, public ioutil::ReaderFrom {
 public:
  remoteWriter(std::string ref, std::unique_ptr<WriteStream> s, int64_t offset, size_t max_chunk)
      : ref_(std::move(ref)), s_(std::move(s)), offset_(offset), max_chunk_(max_chunk) {}
  ~remoteWriter() override { (void)Close(); }

  ioutil::IoResult Write(std::span<const char> b) override {
    size_t count = 0;
    while (!b.empty()) {
      size_t n = std::min(b.size(), max_chunk_);
      v1::WriteContentRequest req;
      req.set_action(v1::WRITE);
      req.set_offset(offset_);
      req.set_data(b.data(), n);
      auto resp = send(req);
      if (!resp) return {0, faultset::Wrap(native(resp.error()), "failed to send write")};
      int64_t written = resp->offset() - offset_;
      offset_ += written;
      count += static_cast<size_t>(std::max<int64_t>(written, 0));
      if (written < static_cast<int64_t>(n)) return {count, ioutil::ErrShortWrite()};
      b = b.subspan(n);
    }
    return {count, Error()};
  }

  // Takes the source in chunks of kStreamChunk (or the transport's largest,
  // if smaller), read straight into the request that sends them, and keeps
  // kInFlight chunks on their way: the next chunks are sent while the
  // service still writes and hashes the earlier ones, so the transfer
  // overlaps the service's work instead of following it. Every chunk still
  // gets exactly one answer, taken in order and checked as Write checks it;
  // the count is what the answers confirmed.
  ioutil::CopyResult ReadFrom(ioutil::Reader& r) override {
    // Sending serialises the request, so one message is refilled for every
    // chunk.
    v1::WriteContentRequest q;
    q.set_action(v1::WRITE);
    const size_t chunk = std::min(max_chunk_, kStreamChunk);
    bool at_end = false;
    Error read_err;
    auto fill = [&] {
      std::string& d = *q.mutable_data();
      d.resize(chunk);
      auto rr = ioutil::ReadFull(r, std::span<char>(d.data(), d.size()));
      d.resize(rr.n);
      // A short or empty read is the source's end, not a failure.
      at_end = rr.n < chunk || static_cast<bool>(rr.err);
      if (rr.err && !faultset::Is(rr.err, ioutil::ErrEOF()) && !faultset::Is(rr.err, ioutil::ErrUnexpectedEOF())) {
        read_err = rr.err;
      }
    };
    int64_t count = 0;
    int64_t sent_to = offset_;    // where the next chunk goes
    std::deque<int64_t> pending;  // lengths of the chunks not answered yet
    // Takes the oldest chunk's answer; false ends the copy with *err.
    auto take = [&](Error* err) {
      const int64_t n = pending.front();
      pending.pop_front();
      auto resp = recv();
      if (!resp) {
        *err = faultset::Wrap(native(resp.error()), "failed to send write");
        return false;
      }
      int64_t written = resp->offset() - offset_;
      offset_ += written;
      count += std::max<int64_t>(written, 0);
      if (written < n) {
        *err = ioutil::ErrShortWrite();
        return false;
      }
      return true;
    };
    for (;;) {
      fill();
      if (!q.data().empty()) {
        const int64_t n = static_cast<int64_t>(q.data().size());
        q.set_offset(sent_to);
        if (auto sent = s_->Send(q); !sent) {
          // The service may have ended the call after answering the chunks
          // before: the call's status says why better than the refused
          // send does.
          Error err;
          while (!pending.empty()) {
            if (!take(&err)) return {count, err};
          }
          Error why = sent.error();
          if (auto end = s_->Recv(); !end && !faultset::Is(end.error(), ferrow::ErrEOF())) why = end.error();
          return {count, faultset::Wrap(native(why), "failed to send write")};
        }
        sent_to += n;
        pending.push_back(n);
      }
      const bool done = at_end || q.data().empty();
      // With kInFlight chunks out, the oldest one's answer is due before
      // another goes; at the end every answer is.
      while (pending.size() >= kInFlight || (done && !pending.empty())) {
        Error err;
        if (!take(&err)) return {count, err};
      }
      if (done) return {count, read_err};
    }
  }

  Result<void> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    return s_->CloseSend();
  }

  Result<void> Commit(const Context&, int64_t size, const digest::Digest& expected,
                      const std::vector<content::Opt>& opts) override {
    Result<void> r = commit(size, expected, opts);
    Result<void> c = Close();
    if (r && !c) return c;
    return r;
  }

  digest::Digest Digest() override { return digest_; }

  Result<content::Status> Status() override {
    v1::WriteContentRequest req;
    auto resp = send(req);
    if (!resp) return Fail(faultset::Wrap(native(resp.error()), "error getting writer status"));
    content::Status st;
    st.Ref = ref_;
    st.Offset = resp->offset();
    st.Total = resp->total();
    st.StartedAt = types::FromProto(resp->has_started_at() ? &resp->started_at() : nullptr);
    st.UpdatedAt = types::FromProto(resp->has_updated_at() ? &resp->updated_at() : nullptr);
    return st;
  }

  Result<void> Truncate(int64_t size) override {
    offset_ = size;
    return Ok();
  }

 private:
  Result<v1::WriteContentResponse> send(const v1::WriteContentRequest& req) {
    HB_CHECK(s_->Send(req));
    return recv();
  }
  Result<v1::WriteContentResponse> recv() {
    auto resp = HB_TRY(s_->Recv());
    if (!resp.digest().empty()) digest_ = digest::Digest(resp.digest());
    return resp;
  }

  Result<void> commit(int64_t size, const digest::Digest& expected, const std::vector<content::Opt>& opts) {
    content::Info base;
    for (const auto& o : opts) HB_CHECK(o(base));
    v1::WriteContentRequest req;
    req.set_action(v1::COMMIT);
    req.set_total(size);
    req.set_offset(offset_);
    req.set_expected(expected.String());
    req.mutable_labels()->insert(base.Labels.begin(), base.Labels.end());
    auto resp = send(req);
    if (!resp) return Fail(faultset::Wrap(native(resp.error()), "commit failed"));
    if (size != 0 && resp->offset() != size) {
      return Fail(faultset::Errorf("unexpected size: {} != {}", resp->offset(), size));
    }
    if (!expected.empty() && resp->digest() != expected.String()) {
      return Fail(faultset::Errorf("unexpected digest: {} != {}", resp->digest(), expected.String()));
    }
    digest_ = digest::Digest(resp->digest());
    offset_ = resp->offset();
    return Ok();
  }

  const std::string ref_;
  std::unique_ptr<WriteStream> s_;
  int64_t offset_;
  digest::Digest digest_;
  const size_t max_chunk_;
  bool closed_ = false;
  // Chunks ReadFrom sends before it waits for the oldest one's answer:
  // enough to keep the service busy while the next ones travel, and with
  // kStreamChunk all of them fit in the client's socket buffer.
  static constexpr size_t kInFlight = 4;
};

class proxyContentStore final : public content::Store {
 public:
  explicit proxyContentStore(std::shared_ptr<Client> c) : c_(std::move(c)) {}

  Result<content::Info> Info(const Context& ctx, const digest::Digest& d) override {
    v1::InfoRequest req;
    req.set_digest(d.String());
    auto resp = c_->Info(ctx, req);
    if (!resp) return Fail(native(resp.error()));
    return infoFromProto(resp->info());
  }

  Result<content::Info> Update(const Context& ctx, const content::Info& info,
                               std::span<const std::string> paths) override {
    v1::UpdateRequest req;
    auto* pi = req.mutable_info();
    pi->set_digest(info.Digest.String());
    pi->set_size(info.Size);
    types::ToProto(info.CreatedAt, pi->mutable_created_at());
    types::ToProto(info.UpdatedAt, pi->mutable_updated_at());
    pi->mutable_labels()->insert(info.Labels.begin(), info.Labels.end());
    for (const auto& p : paths) req.mutable_update_mask()->add_paths(p);
    auto resp = c_->Update(ctx, req);
    if (!resp) return Fail(native(resp.error()));
    return infoFromProto(resp->info());
  }

  Result<void> Walk(const Context& ctx, const content::WalkFunc& fn, std::span<const std::string> filters) override {
    v1::ListContentRequest req;
    for (const auto& f : filters) req.add_filters(f);
    auto s = c_->List(ctx, req);
    if (!s) return Fail(native(s.error()));
    for (;;) {
      auto m = (*s)->Recv();
      if (!m) {
        if (faultset::Is(m.error(), ferrow::ErrEOF())) return Ok();
        return Fail(native(m.error()));
      }
      for (const auto& info : m->info()) HB_CHECK(fn(infoFromProto(info)));
    }
  }

  Result<void> Delete(const Context& ctx, const digest::Digest& d) override {
    v1::DeleteContentRequest req;
    req.set_digest(d.String());
    if (auto r = c_->Delete(ctx, req); !r) return Fail(native(r.error()));
    return Ok();
  }

  Result<std::unique_ptr<content::ReaderAt>> ReaderAt(const Context& ctx, const oci::Descriptor& desc) override {
    auto info = HB_TRY(Info(ctx, desc.Digest));
    return std::unique_ptr<content::ReaderAt>(std::make_unique<remoteReaderAt>(ctx, desc.Digest, info.Size, c_));
  }

  Result<content::Status> Status(const Context& ctx, const std::string& ref) override {
    v1::StatusRequest req;
    req.set_ref(ref);
    auto resp = c_->Status(ctx, req);
    if (!resp) return Fail(native(resp.error()));
    return statusFromProto(resp->status());
  }

  Result<std::vector<content::Status>> ListStatuses(const Context& ctx,
                                                    std::span<const std::string> filters) override {
    v1::ListStatusesRequest req;
    for (const auto& f : filters) req.add_filters(f);
    auto resp = c_->ListStatuses(ctx, req);
    if (!resp) return Fail(native(resp.error()));
    std::vector<content::Status> out;
    for (const auto& st : resp->statuses()) out.push_back(statusFromProto(st));
    return out;
  }

  Result<std::unique_ptr<content::Writer>> Writer(const Context& ctx,
                                                  const std::vector<content::WriterOpt>& opts) override {
    content::WriterOpts wo;
    for (const auto& o : opts) HB_CHECK(o(wo));
    auto s = c_->Write(ctx);
    if (!s) return Fail(native(s.error()));
    v1::WriteContentRequest req;
    req.set_action(v1::STAT);
    req.set_ref(wo.Ref);
    req.set_total(wo.Desc.Size);
    req.set_expected(wo.Desc.Digest.String());
    if (auto r = (*s)->Send(req); !r) return Fail(native(r.error()));
    auto resp = (*s)->Recv();
    if (!resp) return Fail(native(resp.error()));
    return std::unique_ptr<content::Writer>(
        std::make_unique<remoteWriter>(wo.Ref, std::move(*s), resp->offset(), c_->MaxChunk()));
  }

  Result<void> Abort(const Context& ctx, const std::string& ref) override {
    v1::AbortRequest req;
    req.set_ref(ref);
    if (auto r = c_->Abort(ctx, req); !r) return Fail(native(r.error()));
    return Ok();
  }

 private:
  const std::shared_ptr<Client> c_;
};

}  // namespace

std::shared_ptr<content::Store> NewContentStore(ServiceClient client) {
  auto c = grpcstub::ResolveClient(
      std::move(client), [](auto conn) { return v1::NewContentClient(std::move(conn)); },
      [](auto conn) { return v1::NewFERROWContentClient(std::move(conn)); });
  if (auto* g = std::get_if<0>(&c)) {
    return std::make_shared<proxyContentStore>(std::make_shared<ClientAdapter<v1::ContentClient>>(*g, kGRPCChunk));
  }
  return std::make_shared<proxyContentStore>(
      std::make_shared<ClientAdapter<v1::FERROWContentClient>>(std::get<1>(c), kFerrowChunk));
}

}  // namespace hullbay::contentproxy
