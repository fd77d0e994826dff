/*
 * Borrows ferrow's end-of-stream error as the streams' own sentinel.
 */
#include "core/streaming/streaming.h"

#include "ferrow/errors.h"

namespace hullbay::streaming {

const Error& ErrEOF() { return ferrow::ErrEOF(); }

// Tests against ErrEOF(), so both always agree.
bool IsEOF(const Error& err) { return faultset::Is(err, ErrEOF()); }

}  // namespace hullbay::streaming
