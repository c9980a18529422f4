// SPDX-License-Identifier: Zlib
// What an operation of the reading came to, from a decoder's stage up to
// the call the host made: one type all the way. A decoder's result passes
// through as it is (codecs/result.h); the rest are the archive's own.
#pragma once

#include "codecs/result.h"

#include <cstdint>

enum MPQResult : int32_t {
    MPQ_OK = CODEC_SUCCESS,
    MPQ_BAD_DATA = CODEC_BAD_DATA,                     // a stage's stream is damaged
    MPQ_SHORT_INPUT = CODEC_SHORT_INPUT,               // a stage's input ends inside its stream
    MPQ_INSUFFICIENT_SPACE = CODEC_INSUFFICIENT_SPACE, // a stage gives more than the unit holds
    MPQ_NO_MEMORY = CODEC_NO_MEMORY,                   // no memory for what the archive asks
    // The unit, not a decoder, says no:
    MPQ_MISFIT = CODEC_RESULTS, // a unit's stages do not make exactly its length: one
                                // ends short of it, leaves input after its stream, or
                                // gives nothing to the next
    MPQ_UNSUPPORTED,            // the method byte names no method this reading reads
    // The archive says no:
    MPQ_NO_ARCHIVE, // opening: no MPQ archive of this kind
    MPQ_TRUNCATED,  // opening: a table lies past the stream's end, or cannot be read
    MPQ_CORRUPT,    // a block, a sector-offset table or a unit contradicts itself or the archive
    MPQ_SHORT_READ, // the host stream delivered less than the archive holds
    MPQ_CHECKSUM,   // a unit's stored bytes fail their sector checksum
    MPQ_PATCH_FILE, // a patch file holds differences to another archive's file, not its bytes
    MPQ_TOO_LARGE,  // a unit unpacks to more than the host's "mpq_unit_limit" allows
};

inline MPQResult mpq_result_of(CodecResult r) {
    return (MPQResult)r;
}

// Whether `r` says that a unit's data did not unpack.
inline bool mpq_unpack_failed(MPQResult r) {
    return r != MPQ_OK && r != MPQ_NO_MEMORY && r <= MPQ_UNSUPPORTED;
}

// A failure as it is recorded where it is found: what it came to, and for
// a unit that did not unpack, its method byte (which the message of an
// unsupported method names) and the method of the stage that failed (0
// when the unit as a whole did not fit).
struct MPQFailure {
    MPQResult result;
    uint8_t method;
    uint8_t stage;
};
