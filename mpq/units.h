// SPDX-License-Identifier: Zlib
// The units of a file stream (units.cpp): sectors, the single unit, or
// pieces of a stored file, read, checked and unpacked.
#pragma once

#include "mpq/stream.h"

#include <cstdint>

// The most stored bytes fetched with one host read for a run of whole units.
enum : uint32_t { MPQ_RUN_BYTES = 1u << 20 };

// Length of the span of the file that one unit covers.
uint64_t mpq_unit_span(const MPQFile *f);
// Unpacked length of unit `k`.
uint32_t mpq_unit_len(const MPQFile *f, uint32_t k);
// Settles what the first unit needs, once: the key, and the sector-offset
// table of a sectored file; 0, told, when the table is unusable.
int mpq_ready_units(MPQFile *f);
// Loads unit `k` into the stream's cache, which then holds it alone; 0,
// told, when it cannot be read, and the cache then holds nothing.
int mpq_load_unit_cached(MPQFile *f, uint32_t k);
// Loads whole units from `k` on straight into `dest`, as many as fit in
// `room` bytes, fetched in runs; returns the bytes delivered, all of them
// whole units. `*failed` tells whether a unit failed, told, after them.
uint64_t mpq_load_run(MPQFile *f, uint32_t k, uint8_t *dest, uint64_t room, int *failed);
