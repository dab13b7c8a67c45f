/*
 * Rethrows a captured exception to learn its type; null gives an empty string.
 */
#include "platform/exception.h"

std::string ExceptionMessage(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception";
  }
}
