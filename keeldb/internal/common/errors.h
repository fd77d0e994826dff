// The error values of the keeldb store, one per text, created once and
// compared by identity (faultset::Is finds them inside wraps). The four that
// refuse a name, key or value the store cannot hold ("bucket name
// required", "key required", "key too large", "value too large") are of the
// invalid-argument kind; the others declare none.
//
// Thread-safety: immutable values, safe from any thread.
#pragma once

#include "faultset/error.h"

namespace hullbay::common {

const Error& ErrDatabaseNotOpen();      // "database not open"
const Error& ErrInvalid();              // "invalid database"
const Error& ErrInvalidMapping();       // "database isn't correctly mapped"
const Error& ErrVersionMismatch();      // "version mismatch"
const Error& ErrChecksum();             // "checksum error"
const Error& ErrTimeout();              // "timeout"
const Error& ErrTxNotWritable();        // "tx not writable"
const Error& ErrTxClosed();             // "tx closed"
const Error& ErrDatabaseReadOnly();     // "database is in read-only mode"
const Error& ErrFreePagesNotLoaded();   // "free pages are not pre-loaded"
const Error& ErrBucketNotFound();       // "bucket not found"
const Error& ErrBucketExists();         // "bucket already exists"
const Error& ErrBucketNameRequired();   // "bucket name required"
const Error& ErrKeyRequired();          // "key required"
const Error& ErrKeyTooLarge();          // "key too large"
const Error& ErrValueTooLarge();        // "value too large"
const Error& ErrIncompatibleValue();    // "incompatible value"
const Error& ErrMaxSizeReached();       // "database reached maximum size"
const Error& ErrSameBuckets();          // "the source and target are the same bucket"
const Error& ErrDifferentDB();          // "the source and target buckets are in different database files"
const Error& ErrBatchRetry();           // "batch function returned an error and should be re-run solo"

}  // namespace hullbay::common
