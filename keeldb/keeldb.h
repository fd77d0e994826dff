// keeldb: the embedded single-file copy-on-write B+tree store. Include this
// header for the whole public interface (DB, Tx, Bucket, Cursor, errors).
#pragma once

#include "keeldb/bucket.h"
#include "keeldb/cursor.h"
#include "keeldb/db.h"
#include "keeldb/errors.h"
#include "keeldb/tx.h"
