/*
 * Defines the shared error values and folds the forms of a lost connection into ErrClosed().
 */
#include "ferrow/errors.h"

#include <cerrno>

namespace hullbay::ferrow {

// Each object is made on first use and never destroyed, so its identity holds even while statics
// are being torn down.
#define FERROW_ERROR(name, text)             \
  const Error& name() {                      \
    static const Error& e = *new Error(Error::New(text)); \
    return e;                                \
  }
FERROW_ERROR(ErrClosed, "ferrow: closed")
FERROW_ERROR(ErrServerClosed, "ferrow: server closed")
FERROW_ERROR(ErrStreamClosed, "ferrow: stream closed")
FERROW_ERROR(ErrStreamFull, "ferrow: stream buffer full")
FERROW_ERROR(ErrProtocol, "protocol error")
FERROW_ERROR(ErrEOF, "EOF")
FERROW_ERROR(ErrUnexpectedEOF, "unexpected EOF")
#undef FERROW_ERROR

Error FilterCloseErr(const Error& err) {
  // An empty error passes through, so success stays success.
  if (!err) return err;
  if (faultset::Is(err, ErrEOF()) || faultset::Is(err, ErrClosed())) return ErrClosed();
  if (faultset::IsErrno(err, EPIPE) || faultset::IsErrno(err, ECONNRESET)) return ErrClosed();
  if (err.Text().find("use of closed network connection") != std::string::npos) return ErrClosed();
  return err;
}

}  // namespace hullbay::ferrow
