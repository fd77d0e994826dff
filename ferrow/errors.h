// The errors that ferrow callers compare against by identity
// (faultset::Is(err, ferrow::ErrClosed())), and the filter that turns the many
// ways a connection goes away into ErrClosed().
#pragma once

#include "faultset/error.h"

namespace hullbay::ferrow {

// "ferrow: closed": the client or its connection is closed.
const Error& ErrClosed();
// "ferrow: server closed": the server was shut down or closed.
const Error& ErrServerClosed();
// "ferrow: stream closed": the sending side of a stream was already ended.
const Error& ErrStreamClosed();
// "ferrow: stream buffer full": a stream's queue stayed full for 1 second.
const Error& ErrStreamFull();
// "protocol error": the peer broke the protocol; always found wrapped.
const Error& ErrProtocol();
// "EOF": the end of a stream of bytes or of messages (RecvMsg at the end of a
// stream returns it).
const Error& ErrEOF();
// "unexpected EOF": the peer closed in the middle of a frame.
const Error& ErrUnexpectedEOF();

// Maps end-of-file, EPIPE on write, ECONNRESET on read and "use of closed
// network connection" to ErrClosed(); other errors are returned unchanged.
Error FilterCloseErr(const Error& err);

}  // namespace hullbay::ferrow
