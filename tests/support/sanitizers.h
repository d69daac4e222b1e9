// Which sanitizer the tests are built with, for the few tests whose figures
// depend on it (a slower process start, resident memory that grows by
// design). GCC says so with __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__,
// clang only through __has_feature.
#ifndef NUVRA_TESTS_SUPPORT_SANITIZERS_H_
#define NUVRA_TESTS_SUPPORT_SANITIZERS_H_

namespace nuvra::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace nuvra::testing

#endif  // NUVRA_TESTS_SUPPORT_SANITIZERS_H_
