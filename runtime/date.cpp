/*
 * Formats the current local time by a pattern of single letters. zp_date_time runs dateTime inside
 * a guard, and dateTime reads the clock once and has fill build the text. A null or empty format,
 * a failed time conversion or an exception gives a null pointer.
 */
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/file_system.h"
#include "zephane/md5.h"
#include "zephane/strings.h"
#include "runtime/barrier.h"

namespace {

// Each of the six letters is replaced wherever it stands, with no escape; M is the month and F the
// minute. On 5 March 2024 "Y-M-D" gives "2024-03-05".
std::string fill(const char* format, const std::tm& local) {
  std::string out;
  char field[16];
  for (const char* p = format; *p; ++p) {
    int value;
    const char* form = "%02d";
    switch (*p) {
      case 'Y': value = local.tm_year + 1900; form = "%4d"; break;
      case 'M': value = local.tm_mon + 1; break;
      case 'D': value = local.tm_mday; break;
      case 'H': value = local.tm_hour; break;
      case 'F': value = local.tm_min; break;
      case 'S': value = local.tm_sec; break;
      // The continue belongs to the for loop, so copied characters skip the number formatting
      // below.
      default: out.push_back(*p); continue;
    }
    std::snprintf(field, sizeof field, form, value);
    out += field;
  }
  return out;
}

}  // namespace

ZP_BEGIN_C

static char* dateTime(const char* format) {
  if (!format || !*format) return nullptr;
  // One reading of the clock for every field, so that a stamp never mixes two seconds.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!platformLocalTime(now, &local)) return nullptr;
  try {
    return zp_strcpy(fill(format, local).c_str());
  } catch (...) {  // allocation failure: nothing may cross the C surface
    return nullptr;
  }
}

ZP_API char* zp_date_time(const char* format) {
  return zp::guard<char*>(nullptr, [&] { return dateTime(format); });
}

ZP_END_C
