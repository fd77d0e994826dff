// httpdbg: debugging views of an HTTP client's traffic.
//
//   httpdbg::DumpRequests(ctx, client, writer);   // every request and answer in wire form
//   httpdbg::DumpTraces(ctx, client);             // name lookups and connections at debug level
//
// Dumps never carry credentials: "Authorization" and "Proxy-Authorization"
// read "REDACTED", and the bodies of token requests and their answers are
// left out. A dump reads the whole answer into memory; the caller then
// reads that copy.
//
// Thread-safety: the wrapped clients may be used from any thread; the
// writer is called under a lock, one request or answer at a time.
#pragma once

#include <memory>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/httpclient/http.h"
#include "pkg/ioutil/ioutil.h"

namespace hullbay::httpdbg {

// Replaces the client's transport by one that writes each request and
// answer to `writer`; without one, each line goes to the context's logger
// at info level.
void DumpRequests(const Context& ctx, httpclient::Client& client, std::shared_ptr<ioutil::Writer> writer);
// Replaces the client's transport by one that reports name lookups and
// connections through NewDebugClientTrace(ctx).
void DumpTraces(const Context& ctx, httpclient::Client& client);
// Hooks that log "DNS lookup", "DNS lookup error", "DNS lookup complete"
// and "Connection successful" at debug level through ctx's logger.
std::shared_ptr<const httpclient::ClientTrace> NewDebugClientTrace(const Context& ctx);

// The wire form of a request (request line, "Host", the fields sorted,
// the body unless secret) and of an answer.
std::string DumpRequestText(const httpclient::Request& req, const std::string& body, bool with_body);
std::string DumpResponseText(const httpclient::Response& resp, const std::string& body, bool with_body);

}  // namespace hullbay::httpdbg
