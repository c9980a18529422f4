// SPDX-License-Identifier: Zlib
// Contents for the files of built archives, the same for the tests, the
// fuzz seeds and the benchmarks: each generator is fixed by its seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mpqf {

// Text-like bytes that zlib and the DCL encoder shrink well.
std::vector<uint8_t> text_bytes(size_t n, uint32_t seed = 1);
// Bytes that no packing makes smaller: every unit is stored at full size.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed = 2);
// Pieces of `sector` bytes alternating between random and text-like
// content, so that units stored at full size sit among packed ones.
std::vector<uint8_t> mixed_bytes(size_t n, uint32_t sector, uint32_t seed = 3);
// Text the way a game's scripts and notes read: words of varying
// frequency, punctuation and line breaks.
std::vector<uint8_t> game_text_bytes(size_t n, uint32_t seed);
// Records of counters, slowly varying coordinates, small enums and a little
// noise, like the tables and models of a game.
std::vector<uint8_t> game_record_bytes(size_t n, uint32_t seed);
std::vector<uint8_t> bytes_of(const std::string &s);

// A WAV file (RIFF header, then PCM samples, channels interleaved) of
// `frames` frames with 1 or 2 channels of 8 or 16 bits: a sine with a chirp
// on the second channel, a square wave, full-scale noise, or silence.
enum class Wave { Tone, Square, Noise, Silence };
std::vector<uint8_t> wave_file(size_t frames, int channels, int bits, Wave kind, uint32_t seed);

} // namespace mpqf
