// The transfer proxy: a Transferrer that sends its objects to the daemon's
// transfer service.
//
//   auto conn = grpcstub::NewChannelConn(channel);
//   auto t = transferproxy::NewTransferrer(conn, streamproxy::NewStreamCreator(conn));
//   HB_CHECK(t->Transfer(ctx, &src, &dst, {transfer::WithProgress(pf)}));
//
// Each object is marshalled into an Any: objects with streams through their
// MarshalAny (they create their streams with the proxy's stream creator and
// start the tasks that serve them); an AnyObject as it is. With a progress
// function, a "progress-" stream carries the daemon's events back; the
// function runs on the reader task, one event at a time, in order.
//
// Transfer returns only after the tasks the objects started have ended: on
// success once the daemon has ended their streams (an export's bytes are
// all in the caller's writer, which is closed), on failure after the
// streams were cancelled. Objects' readers and writers are borrowed until
// then. Errors come back with their native kinds.
//
// Thread-safety: a proxy serves any number of concurrent transfers.
#pragma once

#include <memory>

#include "api/grpcstub/client_kinds.h"
#include "core/streaming/streaming.h"
#include "core/transfer/transfer.h"

namespace hullbay::services::transfer::v1 {
class TransferClient;
class FERROWTransferService;
}  // namespace hullbay::services::transfer::v1

namespace hullbay::transferproxy {

using SC = std::shared_ptr<streaming::StreamCreator>;

using ServiceClient = grpcstub::ClientOf<services::transfer::v1::TransferClient, services::transfer::v1::FERROWTransferService>;

std::shared_ptr<transfer::Transferrer> NewTransferrer(ServiceClient client, SC sc);
std::shared_ptr<transfer::Transferrer> NewTransferrer(std::shared_ptr<transfer::Transferrer> t, SC sc = nullptr);

}  // namespace hullbay::transferproxy
