// SPDX-License-Identifier: Zlib
// Reading the archive's host stream (host_io.cpp): the one place that
// calls a host stream's seek and readbytes. Every read is a seek directly
// followed by reads, so streams of one archive may take turns in any order.
#pragma once

#include "mpq/host_records.h"

#include <cstdint>

// Reads up to `len` bytes from a host stream's position; returns how many
// arrived. A host may deliver less than asked before its end, so it is
// asked again until the count is met or it delivers nothing. Asks nothing
// when `len` is 0.
uint64_t mpq_read_upto(VFSStream *stream, void *dst, uint64_t len);
// Seeks to `pos` and reads up to `len` bytes there; returns how many
// arrived. `stream` is a VFSStream; the shape is MPQReadAt's (placement.h).
uint64_t mpq_read_at(void *stream, uint64_t pos, void *dst, uint64_t len);
