#pragma once
// LORIMET_TEST_SANITIZED is 1 in a test program built under ASan or TSan (GCC and Clang say so
// differently), for the few checks a sanitizer's runtime disturbs: timings, descriptor limits.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LORIMET_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LORIMET_TEST_SANITIZED 1
#endif
#endif
#ifndef LORIMET_TEST_SANITIZED
#define LORIMET_TEST_SANITIZED 0
#endif
