// What C++20 offers that some standard libraries still lack (the web build's libc++ has no float
// to_chars, bit_cast or make_unique_for_overwrite). Each name takes the library's own where it
// exists and ours only where it does not; nothing is added to std.
#pragma once

#include <charconv>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <version>

#if defined(__cpp_lib_bit_cast)
#include <bit>
#endif

namespace vellumar {

template <typename To, typename From>
requires(sizeof(To) == sizeof(From) && std::is_trivially_copyable_v<To> &&
         std::is_trivially_copyable_v<From>) constexpr To BitCast(const From& from) noexcept {
#if defined(__cpp_lib_bit_cast)
  return std::bit_cast<To>(from);
#else
  return __builtin_bit_cast(To, from);
#endif
}

// An array of n elements left uninitialised.
template <typename T>
requires std::is_unbounded_array_v<T> std::unique_ptr<T> MakeUniqueForOverwrite(size_t n) {
#if defined(__cpp_lib_smart_ptr_for_overwrite)
  return std::make_unique_for_overwrite<T>(n);
#else
  return std::unique_ptr<T>(new std::remove_extent_t<T>[n]);
#endif
}

// Our own float text, the same as std::to_chars gives: the shortest text that reads back as v,
// and the general form with `precision` significant digits (printf's "%.*g"). Built everywhere,
// so that the native build holds it to its library's text.
std::to_chars_result OwnFloatToChars(char* first, char* last, float v);
std::to_chars_result OwnFloatToCharsGeneral(char* first, char* last, float v, int precision);

// std::to_chars(first, last, v).
inline std::to_chars_result FloatToChars(char* first, char* last, float v) {
#if defined(__cpp_lib_to_chars)
  return std::to_chars(first, last, v);
#else
  return OwnFloatToChars(first, last, v);
#endif
}

// std::to_chars(first, last, v, std::chars_format::general, precision).
inline std::to_chars_result FloatToCharsGeneral(char* first, char* last, float v, int precision) {
#if defined(__cpp_lib_to_chars)
  return std::to_chars(first, last, v, std::chars_format::general, precision);
#else
  return OwnFloatToCharsGeneral(first, last, v, precision);
#endif
}

}  // namespace vellumar
