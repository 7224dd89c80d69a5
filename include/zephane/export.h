/* Linkage of the public C interface of libzephane.so (zephane.dll on Windows).
 *
 * Every exported function is declared between ZP_BEGIN_C and ZP_END_C and marked ZP_API; the
 * library is built with hidden visibility, so nothing else leaves it. The headers compile as C99
 * and as C++. Text returned by a zp_* function belongs to the caller and is released with
 * zp_free; text returned by an engine getter stays the engine's. */
#ifndef ZEPHANE_EXPORT_H
#define ZEPHANE_EXPORT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZP_BEGIN_C extern "C" {
#define ZP_END_C }
#else
#define ZP_BEGIN_C
#define ZP_END_C
#endif

/* On Windows the library's own objects export (ZP_BUILDING_LIBRARY), its callers import, and a
 * caller that links the objects statically (ZP_STATIC: the library's internal tests) does
 * neither. Elsewhere default visibility marks the exports. */
#if defined(_WIN32)
#if defined(ZP_BUILDING_LIBRARY)
#define ZP_API __declspec(dllexport)
#elif defined(ZP_STATIC)
#define ZP_API
#else
#define ZP_API __declspec(dllimport)
#endif
#else
#define ZP_API __attribute__((visibility("default")))
#endif

#endif
