// The error values of keeldb, compared by identity (faultset::Is). They are
// the same values as those of keeldb/internal/common.
#pragma once

#include "keeldb/internal/common/errors.h"

namespace hullbay::keeldb {

using common::ErrBatchRetry;
using common::ErrBucketExists;
using common::ErrBucketNameRequired;
using common::ErrBucketNotFound;
using common::ErrChecksum;
using common::ErrDatabaseNotOpen;
using common::ErrDatabaseReadOnly;
using common::ErrDifferentDB;
using common::ErrFreePagesNotLoaded;
using common::ErrIncompatibleValue;
using common::ErrInvalid;
using common::ErrInvalidMapping;
using common::ErrKeyRequired;
using common::ErrKeyTooLarge;
using common::ErrMaxSizeReached;
using common::ErrSameBuckets;
using common::ErrTimeout;
using common::ErrTxClosed;
using common::ErrTxNotWritable;
using common::ErrValueTooLarge;
using common::ErrVersionMismatch;

}  // namespace hullbay::keeldb
