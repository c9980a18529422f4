# SPDX-License-Identifier: Zlib
# fuzz_huffman, fuzz_adpcm, fuzz_sparse: one libFuzzer target per sector
# codec, built from one source with the codec chosen by FUZZ_CODEC. Their
# seed corpora come from one generator, which reads the target's name off
# the corpus folder.
foreach(codec huffman adpcm sparse)
  mpq_fuzz_target(fuzz_${codec}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_codecs.cpp
    LIBS mpq_codecs
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_codecs_seeds.cpp)
endforeach()
target_compile_definitions(fuzz_huffman PRIVATE FUZZ_CODEC=1)
target_compile_definitions(fuzz_adpcm PRIVATE FUZZ_CODEC=2)
target_compile_definitions(fuzz_sparse PRIVATE FUZZ_CODEC=3)

# fuzz_bzip2: the plugin's bzip2 decoder against libbz2's; its seeds are
# streams libbz2 writes.
mpq_fuzz_target(fuzz_bzip2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_bzip2.cpp
  LIBS mpq_codecs mpq_bzip2_libbz2
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_bzip2_seeds.cpp)
