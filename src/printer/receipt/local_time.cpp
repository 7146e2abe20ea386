/*
 * Formats instants as local wall-clock text. A failed local-time conversion gives an empty string
 * instead of an error.
 */
#include "printer/receipt/local_time.hpp"

namespace tolmi::receipt {

std::string format_local_time(std::time_t instant) {
  std::tm local{};
  if (localtime_r(&instant, &local) == nullptr) return std::string();
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, length);
}

std::string local_time_now() {
  return format_local_time(std::time(nullptr));
}

}  // namespace tolmi::receipt
