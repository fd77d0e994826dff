// The libcurl transport. One easy handle and one multi handle per exchange;
// connections and name lookups are shared per transport through a share
// handle, so that an exchange finds the idle connection a previous one left.
// The reading thread drives the multi handle: RoundTrip until the header
// fields are in, Body::Read until bytes are there. The write callback pauses
// the transfer once 1 MiB waits unread.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "pkg/httpclient/curl_api.h"
#include "pkg/httpclient/http.h"

namespace hullbay::httpclient {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// WriteCb tests this before it appends, so the unread bytes can pass the limit by up to one
// delivery.
constexpr size_t kPauseThreshold = 1 << 20;
// What one receive may take from the socket: at a few hundred MB/s the
// default 16 KiB means tens of thousands of receive and poll rounds per
// second, each a few system calls.
constexpr size_t kReceiveBuffer = 256 << 10;

// Process-wide limits in milliseconds, where 0 means no override. ScopedTransportDeadlines swaps
// them and Exchange::Start reads them, so a change reaches exchanges started afterwards and leaves
// running ones with the limits they began with.
std::atomic<int64_t> g_dial_override{0};
std::atomic<int64_t> g_tls_override{0};
std::atomic<int64_t> g_header_override{0};

// An override can shorten a limit or supply a missing one, but never lengthen it. With own = 30000
// and an override of 5000 the result is 5000; with own = 0, meaning no limit, it is also 5000;
// with own = 2000 it stays 2000.
milliseconds Effective(milliseconds own, const std::atomic<int64_t>& override_ms) {
  // Relaxed order is enough because the number stands alone: no other data is published through
  // it.
  int64_t o = override_ms.load(std::memory_order_relaxed);
  if (o <= 0) return own;
  if (own.count() <= 0) return milliseconds(o);
  return std::min(own, milliseconds(o));
}

// libcurl, loaded (and initialised) with the first transport.
Result<void> GlobalInit() {
  if (auto r = curlapi::Load(); !r) return Fail(r.error());
  return Ok();
}

// Parsed TLS material handed to OpenSSL when curl builds a connection.
struct TLSMaterial {
  // The struct owns one reference to every object below and drops it in the destructor. Whoever
  // hands one of them to an OpenSSL call that takes ownership must raise its count first, as
  // SslCtxCallback does for the chain.
  std::vector<X509*> roots;
  X509* cert = nullptr;
  std::vector<X509*> chain;
  EVP_PKEY* key = nullptr;
  ~TLSMaterial() {
    for (X509* x : roots) X509_free(x);
    for (X509* x : chain) X509_free(x);
    if (cert) X509_free(cert);
    if (key) EVP_PKEY_free(key);
  }
};

// Reads certificates until the PEM reader returns null, which happens at the end of the text and
// also at a certificate block it cannot decode, so nothing after such a block is returned. An
// empty vector means that none was found. The caller owns the pointers and must free them or pass
// them on.
std::vector<X509*> ParseCerts(std::string_view pem) {
  std::vector<X509*> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(x);
  // Running out of input leaves an error in OpenSSL's per-thread queue even when all went well.
  // Left there, it could be taken for the cause of a later, unrelated TLS failure on this thread.
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

// Returns null when no private key can be read; otherwise the caller owns the key.
EVP_PKEY* ParseKey(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  ERR_clear_error();
  BIO_free(bio);
  return k;
}

// Parsing happens once per transport, and the result is then shared by its exchanges. Only the
// first entry of Certificates is used: its first certificate becomes the leaf and the rest the
// chain sent along with it.
std::shared_ptr<TLSMaterial> BuildMaterial(const TLSConfig& cfg) {
  auto m = std::make_shared<TLSMaterial>();
  for (const auto& pem : cfg.RootCAs) {
    auto certs = ParseCerts(pem);
    // Copying the pointers moves ownership to the material, since the local vector frees nothing
    // when it goes away.
    m->roots.insert(m->roots.end(), certs.begin(), certs.end());
  }
  if (!cfg.Certificates.empty()) {
    const KeyPair& kp = cfg.Certificates.front();
    auto certs = ParseCerts(kp.cert_pem);
    if (!certs.empty()) {
      m->cert = certs.front();
      m->chain.assign(certs.begin() + 1, certs.end());
    }
    m->key = ParseKey(kp.key_pem);
  }
  return m;
}

// Runs while curl sets up the TLS context of a new connection, so an exchange on a reused
// connection does not come through here. A return value other than CURLE_OK fails the transfer
// with that code.
CURLcode SslCtxCallback(CURL*, void* sslctx, void* parm) {
  auto* m = static_cast<TLSMaterial*>(parm);
  SSL_CTX* ctx = static_cast<SSL_CTX*>(sslctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (X509* x : m->roots) {
    // The store takes its own reference, so the material keeps and later frees its own.
    X509_STORE_add_cert(store, x);  // a duplicate is harmless
  }
  ERR_clear_error();
  // A client certificate is offered only when both halves were parsed. The certificate goes in
  // before the key so that OpenSSL can check the key against it.
  if (m->cert && m->key) {
    if (SSL_CTX_use_certificate(ctx, m->cert) != 1) return CURLE_SSL_CERTPROBLEM;
    for (X509* x : m->chain) {
      // SSL_CTX_add_extra_chain_cert takes over the caller's reference when it succeeds. Without
      // the extra count, the context and the material would both free the same certificate; when
      // it fails, the extra count is given back here.
      X509_up_ref(x);
      if (SSL_CTX_add_extra_chain_cert(ctx, x) != 1) {
        X509_free(x);
        return CURLE_SSL_CERTPROBLEM;
      }
    }
    if (SSL_CTX_use_PrivateKey(ctx, m->key) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

// Connections and name lookups shared by the exchanges of one transport.
struct Shared {
  // Stays null if libcurl could not be loaded, which is why the destructor tests it.
  CURLSH* sh = nullptr;
  // One mutex for each kind of shared data, indexed by curl's own enum value. Exchanges on
  // different threads use the share handle at the same time, and curl relies on these callbacks to
  // keep them apart.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  Shared() {
    // Without libcurl every exchange fails at its start with the reason.
    if (!GlobalInit()) return;
    sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Shared() {
    // Runs before the members are destroyed, so the mutexes still exist if curl locks during the
    // cleanup. Each Exchange holds a shared_ptr to this object, so no easy handle is still
    // attached at this point.
    if (sh) curl_share_cleanup(sh);
  }
  // The access kind is ignored: readers take the mutex exclusively too.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<Shared*>(userptr)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userptr) {
    static_cast<Shared*>(userptr)->locks[data].unlock();
  }
};

// Turns a curl result into an error whose payload lets callers test for timeout, eof or a
// plain-HTTP peer without matching text. The message comes from the error buffer if curl filled
// it, and otherwise from curl's general text for the code.
Error CurlError(CURLcode code, const char* errbuf, long os_errno) {
  TransportError te;
  te.curl_code = code;
  te.os_errno = static_cast<int>(os_errno);
  std::string text = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      te.timeout = true;
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      te.eof = true;
      break;
    case CURLE_SSL_CONNECT_ERROR:
      // Both texts are what OpenSSL reports when the peer answers a TLS hello in plain HTTP. The
      // five bytes "HTTP/" are read as a record header: type 'H', version "TT", length "P/" =
      // 0x502F = 20527, more than a TLS record may hold.
      te.tls_record_http = text.find("wrong version number") != std::string::npos ||
                           text.find("packet length too long") != std::string::npos;
      break;
    default:
      break;
  }
  // Adds the system's reason, such as a refused connection, unless curl's text already contains
  // it.
  if (code == CURLE_COULDNT_CONNECT && os_errno != 0 && text.find(std::strerror(static_cast<int>(os_errno))) == std::string::npos) {
    text += fmt::format(": {}", std::strerror(static_cast<int>(os_errno)));
  }
  return Error::WithPayload(std::move(text), te);
}

// For the limits that Drive enforces itself. The payload matches that of curl's own timeout, so
// callers need just one test for both.
Error TimeoutError(std::string_view text) {
  TransportError te;
  te.curl_code = CURLE_OPERATION_TIMEDOUT;
  te.timeout = true;
  return Error::WithPayload(std::string(text), te);
}

class CurlTransport;

// One request and its answer on the wire.
class Exchange {
 public:
  // Calls go in the order Start, AwaitHeaders, Read until it ends, then destruction. Start gives
  // curl `this` as callback data, so the object must not move afterwards; RoundTrip therefore
  // keeps it behind a unique_ptr. The callbacks run inside curl calls made by the thread that
  // drives the exchange, so the fields need no lock.
  Exchange(std::shared_ptr<Shared> shared, std::shared_ptr<TLSMaterial> tls, const Request& req)
      : shared_(std::move(shared)), tls_(std::move(tls)), ctx_(req.Ctx), body_(req.Body) {
    if (auto* t = ClientTraceFrom(req.Ctx)) trace_ = *t;
    https_ = req.Url.Scheme == "https";
  }
  ~Exchange() {
    if (easy_) {
      // The easy handle has to leave the multi handle before either is cleaned up. The header list
      // goes last because curl keeps a pointer to it rather than a copy.
      if (multi_) curl_multi_remove_handle(multi_, easy_);
      curl_easy_cleanup(easy_);
    }
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_) curl_slist_free_all(headers_);
  }

  Result<void> Start(const Request& req, const TransportOptions& o) {
    HB_CHECK(GlobalInit());
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) return Fail(Error::New("curl: out of memory"));
    errbuf_[0] = 0;
    url_ = req.Url.String();
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    // Without this curl would squash "/../" and "/./" itself and request another path than the URL
    // names.
    curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which would not work in a program with
    // several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // Curl writes into this buffer during the transfer, so it is a member and not a local.
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // Redirects are handed to the caller as ordinary answers.
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_SHARE, shared_->sh);
    // With a proxy tunnel, the proxy's own "200" to CONNECT would otherwise reach HeaderCb, which
    // would set headers_done_ and take the proxy's answer for the server's.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
    if (!o.ProxyFromEnvironment) curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    milliseconds dial = Effective(o.DialTimeout, g_dial_override);
    if (dial.count() > 0) curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(dial.count()));
    if (o.KeepAlive.count() > 0) {
      // Curl wants whole seconds here, and the division rounds down: 15000 ms gives 15, while 500
      // ms would give 0 and is raised to 1.
      long secs = std::max<long>(1, static_cast<long>(o.KeepAlive.count() / 1000));
      curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, secs);
      curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, secs);
    }
    if (o.FallbackDelay.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, static_cast<long>(o.FallbackDelay.count()));
    }
    if (o.MaxIdleConns > 0) curl_easy_setopt(easy_, CURLOPT_MAXCONNECTS, static_cast<long>(o.MaxIdleConns));
    if (o.IdleConnTimeout.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, std::max<long>(1, static_cast<long>(o.IdleConnTimeout.count() / 1000)));
    }
    if (o.ExpectContinueTimeout.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(o.ExpectContinueTimeout.count()));
    }
    tls_timeout_ = Effective(o.TLSHandshakeTimeout, g_tls_override);
    header_timeout_ = Effective(o.ResponseHeaderTimeout, g_header_override);
    if (o.TLS) {
      if (o.TLS->InsecureSkipVerify) {
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
      }
      // Curl gets a raw pointer to the material; tls_ keeps it alive for as long as this exchange
      // can open a connection.
      if (tls_ && (!tls_->roots.empty() || tls_->cert)) {
        curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &SslCtxCallback);
        curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, tls_.get());
      }
    }
    // Callbacks.
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HeaderCb);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &WriteCb);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &PrereqCb);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &OpenSocketCb);
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy_, CURLOPT_RESOLVER_START_FUNCTION, &ResolverStartCb);
    curl_easy_setopt(easy_, CURLOPT_RESOLVER_START_DATA, this);
    host_ = req.Url.Hostname();
    // Method and body.
    const std::string& m = req.Method;
    if (m == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && !req.Body) {
      // A GET that carries a body takes the upload branch below, with CUSTOMREQUEST restoring its
      // name, because an upload would otherwise go out as PUT.
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, m.c_str());
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &ReadCb);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      // Without a body the size is 0, so no bytes are announced. A body with a positive
      // ContentLength uses that number; any other length becomes -1, unknown to curl, which then
      // sends the body chunked.
      curl_off_t size = !req.Body ? 0 : (req.ContentLength > 0 ? req.ContentLength : -1);
      curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, size);
    }
    // Header fields: ours exactly, none of curl's defaults.
    bool has_accept = false, has_expect = false;
    for (const auto& [k, vs] : req.Header) {
      if (CanonicalHeaderKey(k) == "Accept") has_accept = true;
      if (CanonicalHeaderKey(k) == "Expect") has_expect = true;
      for (const auto& v : vs) {
        // Curl reads "Name:" as an order to leave the field out; "Name;" is its notation for
        // sending the field with an empty value.
        std::string line = v.empty() ? k + ";" : k + ": " + v;
        for (char& c : line) {
          // A line break inside a name or value would end the field early and turn the rest into a
          // field of its own.
          if (c == '\r' || c == '\n') c = ' ';
        }
        headers_ = curl_slist_append(headers_, line.c_str());
      }
    }
    // A name with nothing after the colon removes the field curl would add by itself. For Expect
    // this also means that curl does not hold an upload back for a 100 answer unless the request
    // asks for it.
    if (!has_accept) headers_ = curl_slist_append(headers_, "Accept:");
    if (!has_expect) headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    // Drive adds curl's connect time to this moment, so it is taken right before the transfer is
    // added.
    start_ = Clock::now();
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return Fail(Error::New("curl: cannot add transfer"));
    return Ok();
  }

  // Drives the transfer until `done()` holds or the transfer ends.
  template <typename Pred>
  Error Drive(Pred done) {
    // Each round lets curl do what it can, collects the result, tests the exit conditions and then
    // sleeps until something happens. An empty Error means that `done()` holds or the transfer
    // ended, even if it ended badly, so callers must look at finished_ and result_ themselves.
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return Error::New(fmt::format("curl: {}", curl_multi_strerror(mc)));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished_ = true;
          result_ = msg->data.result;
        }
      }
      // Tested before the context, so an answer that arrived in this round still counts if the
      // context was cancelled meanwhile.
      if (done() || finished_) return Error();
      if (Error e = ctx_.Err()) return e;
      auto now = Clock::now();
      int wait_ms = 1000;
      // Both limits below apply up to the final header fields. Later calls from Read are bounded
      // by the context and by curl itself.
      if (!headers_done_) {
        if (prereq_) {
          if (header_timeout_.count() > 0) {
            // The clock starts in PrereqCb, when the connection is ready and the request is about
            // to go out, so the time spent sending the body counts as well.
            auto left_time = *prereq_ + header_timeout_ - now;
            if (left_time <= Clock::duration::zero()) return TimeoutError(kResponseHeaderTimeout);
            // Rounded up because 0.4 ms left would otherwise become a wait of 0, and the loop
            // would spin until the deadline.
            wait_ms = std::min<int>(wait_ms, static_cast<int>(std::chrono::ceil<milliseconds>(left_time).count()));
          }
        } else if (https_ && tls_timeout_.count() > 0) {
          curl_off_t connect_us = 0, app_us = 0;
          curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect_us);
          curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &app_us);
          // A connect time without an app-connect time means that TCP is up and the handshake is
          // still running. With a limit of 10 s and a connect time of 0.2 s, the exchange fails
          // once 10.2 s have passed since start_.
          if (connect_us > 0 && app_us == 0) {
            auto connected = start_ + std::chrono::microseconds(connect_us);
            if (now - connected > tls_timeout_) return TimeoutError(kTLSHandshakeTimeout);
          }
          // The connect time is known only after curl has run again, so no exact deadline can be
          // computed here. Short waits make the check late by about 50 ms at most.
          wait_ms = std::min(wait_ms, 50);
        }
      }
      curl_waitfd extra[1];
      unsigned n_extra = 0;
      // The context's descriptor joins curl's sockets in the poll, so a cancellation wakes the
      // loop at once instead of after wait_ms.
      if (int fd = ctx_.DoneFd(); fd >= 0) {
        extra[0].fd = fd;
        extra[0].events = CURL_WAIT_POLLIN;
        extra[0].revents = 0;
        n_extra = 1;
      }
      mc = curl_multi_poll(multi_, n_extra ? extra : nullptr, n_extra, wait_ms, nullptr);
      if (mc != CURLM_OK) return Error::New(fmt::format("curl: {}", curl_multi_strerror(mc)));
    }
  }

  Error ResultError() {
    long os_errno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    // When the request body failed to read, its own error says more than curl's "aborted by
    // callback".
    if (result_ == CURLE_ABORTED_BY_CALLBACK && upload_err_) return upload_err_;
    if (result_ == CURLE_READ_ERROR && upload_err_) return upload_err_;
    // A failed lookup never gets as far as OpenSocketCb, which reports the successful ones, so the
    // trace hears of it here.
    if (result_ == CURLE_COULDNT_RESOLVE_HOST && trace_.DNSDone && !dns_reported_) {
      dns_reported_ = true;
      trace_.DNSDone("", CurlError(result_, errbuf_, 0), false);
    }
    return CurlError(result_, errbuf_, os_errno);
  }

  // Waits for the header fields of the final answer.
  Result<void> AwaitHeaders() {
    // Succeeds once the fields are in, even if the transfer has failed since; that failure then
    // comes out of Read, after the bytes that did arrive.
    if (Error e = Drive([this] { return headers_done_; })) return Fail(std::move(e));
    if (!headers_done_) {
      if (result_ != CURLE_OK) return Fail(ResultError());
      TransportError te;
      te.eof = true;
      return Fail(Error::WithPayload("EOF", te));
    }
    return Ok();
  }

  ioutil::IoResult Read(std::span<char> buf) {
    while (true) {
      // Buffered bytes go out before any end or error is reported, so a transfer that breaks late
      // still delivers what it received. The offset moves instead of the string, which is cleared
      // once it is used up, so small reads do not shift the remainder each time.
      if (off_ < data_.size()) {
        size_t n = std::min(buf.size(), data_.size() - off_);
        std::memcpy(buf.data(), data_.data() + off_, n);
        off_ += n;
        if (off_ == data_.size()) {
          data_.clear();
          off_ = 0;
        }
        return {n, Error()};
      }
      if (finished_) {
        if (result_ == CURLE_OK) return {0, ioutil::ErrEOF()};
        if (result_ == CURLE_PARTIAL_FILE) {
          return {0, faultset::Wrap(ioutil::ErrUnexpectedEOF(), ResultError().Text())};
        }
        return {0, ResultError()};
      }
      if (paused_) {
        // Cleared before the call because curl may run WriteCb from inside curl_easy_pause, and
        // that may pause the transfer again. Clearing it afterwards would lose the new pause and
        // leave the transfer standing still.
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
        continue;
      }
      if (Error e = Drive([this] { return off_ < data_.size() || paused_; })) return {0, std::move(e)};
    }
  }

  int status_ = 0;
  std::string status_text_;
  std::string proto_ = "HTTP/1.1";
  Header header_;

 private:
  // Called once per header line. A return value other than the full length makes curl abort the
  // transfer, so lines that are skipped still report it.
  static size_t HeaderCb(char* p, size_t size, size_t n, void* ud) {
    auto* x = static_cast<Exchange*>(ud);
    std::string_view line(p, size * n);
    if (x->headers_done_) return size * n;  // trailers
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A status line starts a new answer, so the fields of an interim one, such as 100, are
      // dropped.
      x->header_ = Header();
      size_t sp = line.find(' ');
      x->proto_ = std::string(line.substr(0, sp));
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      x->status_text_ = std::string(rest);
      x->status_ = 0;
      // For "HTTP/1.1 404 Not Found" the rest is "404 Not Found", and the digits build 4, 40, 404.
      // A character that is no digit stops the count early.
      for (char c : rest.substr(0, 3)) {
        if (c < '0' || c > '9') break;
        x->status_ = x->status_ * 10 + (c - '0');
      }
      if (rest.size() == 3) x->status_text_ += " ";
      return size * n;
    }
    if (line.empty()) {
      // A blank line ends one block of fields. Interim 1xx answers are followed by another block,
      // so waiting goes on; 101 is final because no further HTTP answer comes after it.
      if (x->status_ >= 200 || x->status_ == 101) x->headers_done_ = true;
      return size * n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || line[0] == ' ' || line[0] == '\t') return size * n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    x->header_.Add(line.substr(0, colon), std::string(value));
    return size * n;
  }

  static size_t WriteCb(char* p, size_t size, size_t n, void* ud) {
    auto* x = static_cast<Exchange*>(ud);
    if (x->data_.size() - x->off_ >= kPauseThreshold) {
      x->paused_ = true;
      // Curl keeps the refused bytes and delivers them again after the unpause, so they must not
      // be appended here.
      return CURL_WRITEFUNC_PAUSE;
    }
    x->data_.append(p, size * n);
    return size * n;
  }

  static size_t ReadCb(char* p, size_t size, size_t n, void* ud) {
    auto* x = static_cast<Exchange*>(ud);
    if (!x->body_) return 0;
    auto r = x->body_->Read(std::span<char>(p, size * n));
    if (r.n > 0) return r.n;
    if (!r.err || faultset::Is(r.err, ioutil::ErrEOF())) return 0;
    // Kept so that ResultError can return it in place of the abort code.
    x->upload_err_ = r.err;
    return CURL_READFUNC_ABORT;
  }

  static int PrereqCb(void* ud, char* primary_ip, char*, int primary_port, int) {
    auto* x = static_cast<Exchange*>(ud);
    x->prereq_ = Clock::now();
    if (x->trace_.GotConn) {
      std::string ip = primary_ip ? primary_ip : "";
      std::string addr;
      if (!ip.empty()) {
        // An IPv6 address contains colons itself, so brackets keep the port apart.
        addr = ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, primary_port)
                                                 : fmt::format("{}:{}", ip, primary_port);
      }
      // The first argument says whether the connection was reused: no call to OpenSocketCb means
      // that an existing one was taken.
      x->trace_.GotConn(!x->opened_socket_, addr.empty() ? "<nil>" : addr);
    }
    return CURL_PREREQFUNC_OK;
  }

  static curl_socket_t OpenSocketCb(void* ud, curlsocktype, struct curl_sockaddr* addr) {
    auto* x = static_cast<Exchange*>(ud);
    x->opened_socket_ = true;
    // Curl may open several sockets while it tries addresses, but the trace gets one report, with
    // the address tried first.
    if (x->trace_.DNSDone && !x->dns_reported_) {
      x->dns_reported_ = true;
      char ip[INET6_ADDRSTRLEN] = {0};
      if (addr->family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr->addr)->sin_addr, ip, sizeof ip);
      } else if (addr->family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr->addr)->sin6_addr, ip, sizeof ip);
      }
      x->trace_.DNSDone(ip, Error(), false);
    }
    // SOCK_CLOEXEC keeps the socket from leaking into programs that this process starts.
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

  static int ResolverStartCb(void*, void*, void* ud) {
    auto* x = static_cast<Exchange*>(ud);
    if (x->trace_.DNSStart) x->trace_.DNSStart(x->host_);
    return 0;
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<TLSMaterial> tls_;
  Context ctx_;
  BodyPtr body_;
  ClientTrace trace_;
  bool https_ = false;
  std::string host_;
  std::string url_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  milliseconds tls_timeout_{0};
  milliseconds header_timeout_{0};
  Clock::time_point start_;
  std::optional<Clock::time_point> prereq_;
  bool opened_socket_ = false;
  bool dns_reported_ = false;
  bool headers_done_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  bool paused_ = false;
  std::string data_;
  size_t off_ = 0;
  Error upload_err_;
};

class CurlBody : public Body {
 public:
  explicit CurlBody(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}
  ioutil::IoResult Read(std::span<char> buf) override {
    if (!x_) return {0, Error::New("http: read on closed response body")};
    // An empty buffer can take nothing, so the network is not driven for it.
    if (buf.empty()) return {0, Error()};
    return x_->Read(buf);
  }
  // Destroys the exchange and its handles; a second call does nothing. If the answer was not read
  // to its end, curl drops the connection, since unread HTTP/1.1 bytes would stand in front of the
  // next answer.
  void Close() override { x_.reset(); }

 private:
  std::unique_ptr<Exchange> x_;
};

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(TransportOptions opts) : opts_(std::move(opts)), shared_(std::make_shared<Shared>()) {
    if (opts_.TLS) tls_ = BuildMaterial(*opts_.TLS);
  }

  const TransportOptions& Options() const override { return opts_; }
  std::shared_ptr<Transport> Clone(TransportOptions opts) const override {
    // The copy gets its own share handle, so it starts without idle connections, and none made
    // under one set of options is used under the other.
    return std::make_shared<CurlTransport>(std::move(opts));
  }

  Result<Response> RoundTrip(const Request& req) override {
    if (req.Url.Scheme != "http" && req.Url.Scheme != "https") {
      if (req.Body) req.Body->Close();
      return Fail(faultset::Errorf("unsupported protocol scheme \"{}\"", req.Url.Scheme));
    }
    if (req.Url.Host.empty()) {
      if (req.Body) req.Body->Close();
      return Fail(Error::New("http: no Host in request URL"));
    }
    if (Error e = req.Ctx.Err()) return Fail(e);
    auto x = std::make_unique<Exchange>(shared_, tls_, req);
    auto closer = [&] {
      if (req.Body) req.Body->Close();
    };
    if (auto r = x->Start(req, opts_); !r) {
      closer();
      return Fail(r.error());
    }
    if (auto r = x->AwaitHeaders(); !r) {
      closer();
      return Fail(r.error());
    }
    closer();
    Response resp;
    resp.StatusCode = x->status_;
    resp.Status = x->status_text_;
    resp.Proto = x->proto_;
    resp.Header = std::move(x->header_);
    resp.ContentLength = -1;
    bool chunked = false;
    for (const auto& te : resp.Header.Values("Transfer-Encoding")) {
      if (te.find("chunked") != std::string::npos) chunked = true;
    }
    if (!chunked) {
      std::string cl = resp.Header.Get("Content-Length");
      // At most 18 digits are accepted. The largest such number, 999999999999999999, fits in 64
      // bits, so stoll cannot throw; anything longer or not purely digits leaves the length at -1,
      // unknown.
      if (!cl.empty() && std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
          cl.size() < 19) {
        resp.ContentLength = std::stoll(cl);
      }
    }
    // These answers carry no body, though a 304 may state the length of the document it stands
    // for.
    if (resp.StatusCode == 204 || resp.StatusCode == 304) resp.ContentLength = 0;
    // From here on the body owns the exchange, so the fields taken from it above must be copied or
    // moved out first.
    resp.Body = std::make_shared<CurlBody>(std::move(x));
    resp.Request = std::make_shared<const Request>(req);
    return resp;
  }

 private:
  TransportOptions opts_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<TLSMaterial> tls_;
};

}  // namespace

std::shared_ptr<Transport> NewTransport(TransportOptions opts) {
  return std::make_shared<CurlTransport>(std::move(opts));
}

std::shared_ptr<Transport> DefaultTransport() {
  // Initialised on the first call, which the language makes thread-safe; later callers share the
  // same connections.
  static std::shared_ptr<Transport> t = NewTransport({});
  return t;
}

// Each exchange stores the new limit and fetches the old one in a single step. A nested scope
// replaces the outer limits rather than combining with them: 8000 inside 5000 makes 8000 the
// override. Scopes must end in the reverse order of their creation, or an old value is put back
// over a newer one.
ScopedTransportDeadlines::ScopedTransportDeadlines(Deadlines d) {
  prev_.Dial = milliseconds(g_dial_override.exchange(d.Dial.count()));
  prev_.TLSHandshake = milliseconds(g_tls_override.exchange(d.TLSHandshake.count()));
  prev_.ResponseHeader = milliseconds(g_header_override.exchange(d.ResponseHeader.count()));
}

ScopedTransportDeadlines::~ScopedTransportDeadlines() {
  g_dial_override.store(prev_.Dial.count());
  g_tls_override.store(prev_.TLSHandshake.count());
  g_header_override.store(prev_.ResponseHeader.count());
}

// Parses both texts just to check them and returns the text itself; BuildMaterial parses it again
// for use. The key must belong to the first certificate, the one BuildMaterial takes as the leaf.
Result<KeyPair> LoadX509KeyPair(std::string cert_pem, std::string key_pem) {
  auto certs = ParseCerts(cert_pem);
  if (certs.empty()) return Fail(Error::New("tls: failed to find any PEM data in certificate input"));
  EVP_PKEY* key = ParseKey(key_pem);
  if (!key) {
    for (X509* x : certs) X509_free(x);
    return Fail(Error::New("tls: failed to find any PEM data in key input"));
  }
  bool match = X509_check_private_key(certs.front(), key) == 1;
  ERR_clear_error();
  EVP_PKEY_free(key);
  for (X509* x : certs) X509_free(x);
  if (!match) return Fail(Error::New("tls: private key does not match public key"));
  return KeyPair{std::move(cert_pem), std::move(key_pem)};
}

// Leaves cfg untouched and returns false if no certificate can be read. Otherwise the whole text
// is stored, to be parsed again by BuildMaterial.
bool AppendCertsFromPEM(TLSConfig& cfg, std::string_view pem) {
  auto certs = ParseCerts(pem);
  bool any = !certs.empty();
  for (X509* x : certs) X509_free(x);
  if (any) {
    cfg.RootCAs.emplace_back(pem);
    cfg.RootCAsSet = true;
  }
  return any;
}

}  // namespace hullbay::httpclient
