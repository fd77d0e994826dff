#include "pkg/oci/descriptor.h"

// The descriptor is a plain record today; its JSON form lives with the
// image records that write it.
