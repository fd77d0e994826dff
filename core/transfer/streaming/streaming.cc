#include "core/transfer/streaming/streaming.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/diff/diff.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/status.h"
#include "log/log.h"
#include "pkg/ioutil/pipe.h"
#include "pkg/sync/queue.h"
#include "pkg/sync/wait_group.h"
#include "types/transfer/streaming.pb.h"

namespace hullbay::transferstreaming {
namespace {

namespace tt = types::transfer;

constexpr char kStatusURL[] = "google.rpc.Status";

const std::string& dataURL() {
  static const std::string u = anykind::TypeURL(tt::Data());
  return u;
}
const std::string& windowURL() {
  static const std::string u = anykind::TypeURL(tt::WindowUpdate());
  return u;
}

ioutil::BufferPool& bufferPool() {
  static ioutil::BufferPool* p = new ioutil::BufferPool(kDataChunkLimit, 64);
  return *p;
}

anykind::Any dataAny(std::span<const char> b) {
  tt::Data d;
  d.set_data(b.data(), b.size());
  return anykind::Any{dataURL(), d.SerializeAsString()};
}

anykind::Any windowAny(int32_t n) {
  tt::WindowUpdate u;
  u.set_update(n);
  return anykind::Any{windowURL(), u.SerializeAsString()};
}

// The error a status message carries.
Error statusError(const anykind::Any& a) {
  auto st = errgrpc::UnmarshalStatus(a.value);
  if (!st) return faultset::Wrap(st.error(), "failed to unmarshal received status");
  if (st->ok()) return faultset::Errorf("stream ended with an empty error status");
  return errgrpc::ToNative(errgrpc::StatusError(*st));
}

// The type name of an unexpected message for log lines.
std::string typeOf(const anykind::Any& a) { return a.type_url; }

bool quietEnd(const Error& err) { return streaming::IsEOF(err) || faultset::IsCanceled(err); }

// What ReceiveStream's tasks and its reader share. Received payloads wait in
// `chunks` (moved, not copied) until the reader takes them.
struct receiveState {
  sync::Queue<std::string> chunks{kReceiveBufferChunks};
  sync::Queue<int32_t> grants;  // window updates for the updater task
  std::mutex mu;
  Error end;         // guarded by mu: how the data ended (null: normally)
  Error update_err;  // guarded by mu: the updater's failed send
  std::atomic<bool> reader_closed{false};
  std::atomic<bool> received_all{false};  // no window is wanted any more
};

class receiver final : public transfer::ReadCloser {
 public:
  explicit receiver(std::shared_ptr<receiveState> s) : s_(std::move(s)) {}
  ~receiver() override { (void)Close(); }

  ioutil::IoResult Read(std::span<char> buf) override {
    if (s_->reader_closed) return {0, ioutil::ErrClosedPipe()};
    while (off_ == cur_.size()) {
      auto c = s_->chunks.Pop();
      if (!c) {
        if (s_->reader_closed) return {0, ioutil::ErrClosedPipe()};
        std::lock_guard l(s_->mu);
        return {0, s_->end ? s_->end : ioutil::ErrEOF()};
      }
      cur_ = std::move(*c);
      off_ = 0;
      if (buf.empty()) return {0, Error()};
    }
    size_t n = std::min(buf.size(), cur_.size() - off_);
    std::memcpy(buf.data(), cur_.data() + off_, n);
    off_ += n;
    return {n, Error()};
  }

  // May run on another thread than Read: touches only the shared state.
  Result<void> Close() override {
    s_->reader_closed = true;
    s_->chunks.Close();
    return Ok();
  }

 private:
  const std::shared_ptr<receiveState> s_;
  std::string cur_;  // the payload being read
  size_t off_ = 0;   // bytes of cur_ already read
};

class writer final : public ByteStreamWriter {
 public:
  writer(const Context& ctx, std::shared_ptr<streaming::Stream> s) : ctx_(ctx), s_(std::move(s)) {}

  ioutil::IoResult Write(std::span<const char> buf) override {
    size_t n = 0;
    while (n < buf.size()) {
      while (remaining_ <= 0) {
        if (Error e = waitWindow()) return {n, e};
      }
      size_t chunk = std::min({kDataChunkLimit, buf.size() - n, static_cast<size_t>(remaining_)});
      if (auto r = s_->Send(dataAny(buf.subspan(n, chunk))); !r) {
        log::G(ctx_).WithError(r.error()).Error("send failed");
        return {n, r.error()};
      }
      n += chunk;
      remaining_ -= static_cast<int64_t>(chunk);
    }
    return {n, Error()};
  }

  Result<void> Close() override { return CloseWithError(Error()); }

  Result<void> CloseWithError(const Error& err) override {
    if (closed_) return Ok();
    closed_ = true;
    if (err) (void)s_->Send(StatusAny(err));
    return s_->Close();
  }

 private:
  // Receives until a window update arrives. The short-write error when the
  // context ended or the receiver has gone.
  Error waitWindow() {
    if (ctx_.Err()) return ioutil::ErrShortWrite();
    auto a = s_->Recv();
    if (!a) {
      if (!quietEnd(a.error())) log::G(ctx_).WithError(a.error()).Error("send byte stream ended without EOF");
      return ioutil::ErrShortWrite();
    }
    if (a->type_url == windowURL()) {
      tt::WindowUpdate u;
      if (!u.ParseFromString(a->value)) {
        log::G(ctx_).Error("failed to unmarshal stream object");
        return Error();
      }
      remaining_ += u.update();
      return Error();
    }
    log::G(ctx_).Errorf("unexpected stream object of type {}", typeOf(*a));
    return Error();
  }

  const Context ctx_;
  const std::shared_ptr<streaming::Stream> s_;
  int64_t remaining_ = 0;
  bool closed_ = false;
};

}  // namespace

std::string GenerateID(const std::string& prefix) { return prefix + "-" + diff::UniquePart(); }

anykind::Any StatusAny(const Error& err) {
  Error g = errgrpc::ToGRPC(err);
  errgrpc::Status st;
  if (const errgrpc::Status* s = errgrpc::FromError(g)) st = *s;
  if (st.ok()) st = errgrpc::Status{errgrpc::kUnknown, err.Text(), {}};
  return anykind::Any{kStatusURL, errgrpc::MarshalStatus(st)};
}

// ---- Tasks ----

struct Tasks::State {
  sync::WaitGroup wg;
};

Tasks::Tasks() : s_(std::make_shared<State>()) {}
Tasks::~Tasks() { Wait(); }

void Tasks::Go(std::function<void()> fn) {
  s_->wg.Add(1);
  std::thread([s = s_, fn = std::move(fn)] {
    fn();
    s->wg.Done();
  }).detach();
}

void Tasks::Wait() { s_->wg.Wait(); }

namespace {
constexpr context::Key<std::shared_ptr<Tasks>> kTasksKey{"transfer-tasks"};
}  // namespace

Context WithTasks(const Context& ctx, std::shared_ptr<Tasks> tasks) { return ctx.WithValue(kTasksKey, std::move(tasks)); }

void Go(const Context& ctx, std::function<void()> fn) {
  if (const auto* t = ctx.Value(kTasksKey); t != nullptr && *t) {
    (*t)->Go(std::move(fn));
    return;
  }
  std::thread(std::move(fn)).detach();
}

// ---- SendStream ----

void SendStream(const Context& ctx, ioutil::Reader& reader, std::shared_ptr<streaming::Stream> stream) {
  auto window = std::make_shared<sync::Queue<int32_t>>(1);

  // Window reader: the only receiver on the stream.
  Go(ctx, [ctx, stream, window] {
    while (!ctx.Err()) {
      auto a = stream->Recv();
      if (!a) {
        if (!quietEnd(a.error())) log::G(ctx).WithError(a.error()).Error("send stream ended without EOF");
        break;
      }
      if (a->type_url == windowURL()) {
        tt::WindowUpdate u;
        if (!u.ParseFromString(a->value)) {
          log::G(ctx).Error("failed to unmarshal stream object");
          continue;
        }
        if (!window->Push(ctx, u.update())) break;
        continue;
      }
      log::G(ctx).Errorf("unexpected stream object of type {}", typeOf(*a));
    }
    window->Close();
  });

  // Sender: the only sender on the stream.
  Go(ctx, [ctx, &reader, stream, window] {
    ioutil::BufferPool::Buffer buf = bufferPool().Get();
    std::span<char> b = buf.span();
    int64_t win = 0;
    Error fail;
    for (;;) {
      if (win > 0) {
        if (auto u = window->TryPop()) win += *u;
        if (ctx.Err()) break;
      } else {
        auto u = window->Pop(ctx);
        if (!u) break;
        win = *u;
        continue;
      }
      size_t want = std::min(static_cast<size_t>(win), b.size());
      auto [n, err] = reader.Read(b.first(want));
      if (n > 0) {
        win -= static_cast<int64_t>(n);
        if (auto r = stream->Send(dataAny(b.first(n))); !r) {
          log::G(ctx).WithError(r.error()).Error("send failed");
          break;
        }
      }
      if (err) {
        if (!faultset::Is(err, ioutil::ErrEOF())) {
          log::G(ctx).WithError(err).Error("failed to read stream source");
          fail = err;
        }
        break;
      }
    }
    if (fail) (void)stream->Send(StatusAny(fail));
    (void)stream->Close();
  });
}

// ---- ReceiveStream ----

std::shared_ptr<transfer::ReadCloser> ReceiveStream(const Context& ctx, std::shared_ptr<streaming::Stream> stream) {
  auto st = std::make_shared<receiveState>();

  // Updater: sends the window updates, so that the receiving task never
  // waits for a send to complete before its next receive.
  Go(ctx, [stream, st] {
    for (;;) {
      auto g = st->grants.Pop();
      if (!g || st->received_all) return;
      if (auto res = stream->Send(windowAny(*g)); !res) {
        if (streaming::IsEOF(res.error())) continue;
        std::lock_guard l(st->mu);
        st->update_err = res.error();
        return;
      }
    }
  });

  // Receiver: the only task that receives on the stream. It waits for the
  // reader only when kReceiveBufferChunks payloads are waiting unread.
  Go(ctx, [ctx, stream, st] {
    int64_t credit = 0;
    Error end;
    for (;;) {
      if (credit < kWindowGrant) {
        (void)st->grants.Push(kWindowGrant);
        credit += kWindowGrant;
      }
      auto a = stream->Recv();
      if (!a) {
        const Error& e = a.error();
        if (streaming::IsEOF(e)) {
          end = Error();
        } else if (faultset::IsCanceled(e)) {
          end = ctx.Err() ? ctx.Err() : faultset::Errorf("stream ended before end of data");
        } else {
          end = faultset::Wrap(e, "received failed");
        }
        break;
      }
      {
        std::lock_guard l(st->mu);
        if (st->update_err) end = faultset::Wrap(st->update_err, "failed to send window update");
      }
      if (end) break;
      if (a->type_url == dataURL()) {
        tt::Data d;
        if (!d.ParseFromString(a->value)) {
          end = faultset::Errorf("failed to unmarshal received object: invalid {}", a->type_url);
          break;
        }
        credit -= static_cast<int64_t>(d.data().size());
        if (d.data().empty()) continue;
        if (!st->chunks.Push(std::move(*d.mutable_data()))) {
          end = ioutil::ErrClosedPipe();  // the reader has gone
          break;
        }
        continue;
      }
      if (a->type_url == kStatusURL) {
        end = statusError(*a);
        break;
      }
      if (auto obj = anykind::UnmarshalAny(*a); !obj) {
        end = faultset::Wrap(obj.error(), "failed to unmarshal received object");
        break;
      }
      log::G(ctx).Warnf("Ignoring unknown stream object of type {}", typeOf(*a));
    }
    {
      std::lock_guard l(st->mu);
      st->end = end;
    }
    st->received_all = true;
    st->chunks.Close();
    st->grants.Close();
    (void)stream->Close();
  });
  return std::make_shared<receiver>(std::move(st));
}

std::unique_ptr<ByteStreamWriter> WriteByteStream(const Context& ctx, std::shared_ptr<streaming::Stream> stream) {
  return std::make_unique<writer>(ctx, std::move(stream));
}

}  // namespace hullbay::transferstreaming
