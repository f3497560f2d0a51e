# The reference C implementation of BLAKE3 as Debian ships it; the newest version wins.
file(GLOB BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*)
list(SORT BLAKE3_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET BLAKE3_DIRS 0 BLAKE3_DIR)
set(BLAKE3_C ${BLAKE3_DIR}/c)
if(NOT EXISTS ${BLAKE3_C}/blake3.h)
  message(FATAL_ERROR "BLAKE3 sources not found (install librust-blake3-dev)")
endif()
add_library(lorimet_blake3 STATIC
  ${BLAKE3_C}/blake3.c ${BLAKE3_C}/blake3_dispatch.c ${BLAKE3_C}/blake3_portable.c
  ${BLAKE3_C}/blake3_sse2.c ${BLAKE3_C}/blake3_sse41.c ${BLAKE3_C}/blake3_avx2.c
  ${BLAKE3_C}/blake3_avx512.c)
# Each SIMD file gets its own flag; the dispatcher picks one at run time.
set_source_files_properties(${BLAKE3_C}/blake3_sse2.c PROPERTIES COMPILE_OPTIONS -msse2)
set_source_files_properties(${BLAKE3_C}/blake3_sse41.c PROPERTIES COMPILE_OPTIONS -msse4.1)
set_source_files_properties(${BLAKE3_C}/blake3_avx2.c PROPERTIES COMPILE_OPTIONS -mavx2)
set_source_files_properties(${BLAKE3_C}/blake3_avx512.c PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl")
target_include_directories(lorimet_blake3 SYSTEM PUBLIC ${BLAKE3_C})
