/*
 * Defines the accessor functions for the store's error values by macro. Each accessor builds its
 * Error on the first call and returns a reference to that same object afterwards, which is what
 * makes comparison by identity work.
 */
#include "keeldb/internal/common/errors.h"

namespace hullbay::common {

// A name or value that the store cannot hold is the caller's bad input:
// these reach a client as an invalid argument, whatever path wrote them.
constexpr faultset::Kind kBadInput = faultset::Kind::kInvalidArgument;

// Shorthand for errors without a kind. It may name KEELDB_ERROR_KIND before that is defined, since
// macros are expanded where they are used.
#define KEELDB_ERROR(fn, text) KEELDB_ERROR_KIND(fn, text, faultset::Kind::kNone)
// The function-local static makes the first call thread-safe. The object is allocated and never
// deleted, so references stay valid even while other statics are being destroyed at exit.
#define KEELDB_ERROR_KIND(fn, text, kind)                       \
  const Error& fn() {                                           \
    static const Error& e = *new Error(Error::New(text, kind)); \
    return e;                                                   \
  }

// Adding an error takes a line here and a matching declaration in the header.
KEELDB_ERROR(ErrDatabaseNotOpen, "database not open")
KEELDB_ERROR(ErrInvalid, "invalid database")
KEELDB_ERROR(ErrInvalidMapping, "database isn't correctly mapped")
KEELDB_ERROR(ErrVersionMismatch, "version mismatch")
KEELDB_ERROR(ErrChecksum, "checksum error")
KEELDB_ERROR(ErrTimeout, "timeout")
KEELDB_ERROR(ErrTxNotWritable, "tx not writable")
KEELDB_ERROR(ErrTxClosed, "tx closed")
KEELDB_ERROR(ErrDatabaseReadOnly, "database is in read-only mode")
KEELDB_ERROR(ErrFreePagesNotLoaded, "free pages are not pre-loaded")
KEELDB_ERROR(ErrBucketNotFound, "bucket not found")
KEELDB_ERROR(ErrBucketExists, "bucket already exists")
KEELDB_ERROR_KIND(ErrBucketNameRequired, "bucket name required", kBadInput)
KEELDB_ERROR_KIND(ErrKeyRequired, "key required", kBadInput)
KEELDB_ERROR_KIND(ErrKeyTooLarge, "key too large", kBadInput)
KEELDB_ERROR_KIND(ErrValueTooLarge, "value too large", kBadInput)
KEELDB_ERROR(ErrIncompatibleValue, "incompatible value")
KEELDB_ERROR(ErrMaxSizeReached, "database reached maximum size")
KEELDB_ERROR(ErrSameBuckets, "the source and target are the same bucket")
KEELDB_ERROR(ErrDifferentDB, "the source and target buckets are in different database files")
KEELDB_ERROR(ErrBatchRetry, "batch function returned an error and should be re-run solo")

#undef KEELDB_ERROR
#undef KEELDB_ERROR_KIND

}  // namespace hullbay::common
