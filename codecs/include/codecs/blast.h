// SPDX-License-Identifier: Zlib
// Decoder for the PKWARE Data Compression Library "implode" format.
// It only decodes. Input arrives through a reader callback in blocks of any
// size, output leaves through a writer callback in blocks of at most 4096
// bytes (the window). No heap memory is used.
#pragma once

#include <cstdint>

enum {
    DCL_MAX_CODE_LEN = 13,  // longest Huffman code, in bits
    DCL_WINDOW_SIZE = 4096, // history window and full output block
    DCL_END_LENGTH = 519,   // match length that marks the end of the stream
};

// Sets *buf to the next block of input and returns its length; 0 means no
// more input. Called for the first block and whenever the current one is
// used up, never earlier. The block must stay valid until the next call.
typedef uint32_t (*blast_reader)(void *ctx, const uint8_t **buf);

// Receives `len` decoded bytes (4096 for a full window, 1..4095 for the
// last block). Returns 0 to go on, nonzero to stop decoding.
typedef int (*blast_writer)(void *ctx, uint8_t *buf, uint32_t len);

// Decodes one stream. Returns 0 on the end token with every block accepted,
// 1 when the writer refused a block, 2 when input ran out, -1 for a bad
// literal mode byte, -2 for a bad dictionary byte, -3 for a distance that
// reaches before the first byte.
int blast(blast_reader reader, void *reader_ctx, blast_writer writer, void *writer_ctx);
// The same, telling in *unused how many whole bytes of the last input block
// lie after the end token (the bits of its last byte after the token are
// padding and not counted); 0 when the stream did not end.
int blast_unused(blast_reader reader, void *reader_ctx, blast_writer writer, void *writer_ctx,
                 uint32_t *unused);
