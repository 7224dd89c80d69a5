/* Linkage of the public C interface of libzephane.so.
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

#define ZP_API __attribute__((visibility("default")))

#endif
