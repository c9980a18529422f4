// SPDX-License-Identifier: Zlib
// What unpacking a unit came to, as a host can tell it apart by the message
// it gets: unpacked; a unit that does not fit ("couldn't unpack file
// data"); zlib data or Adler-32 rejected ("Couldn't decompress gz file");
// an unsupported method (the method message); exhausted memory.
#pragma once

#include "mpq/result.h"
#include "mpq/format.h"

namespace unpack_verdict {

enum Verdict { UNPACKED, MISFIT, BROKEN, UNSUPPORTED, NO_MEMORY };

inline int of(MPQResult r, const MPQFailure &f) {
    if (r == MPQ_OK) return UNPACKED;
    if (r == MPQ_UNSUPPORTED) return UNSUPPORTED;
    if (r == MPQ_NO_MEMORY) return NO_MEMORY;
    if (r == MPQ_BAD_DATA && f.stage == MPQ_METHOD_ZLIB) return BROKEN;
    return MISFIT;
}

} // namespace unpack_verdict
