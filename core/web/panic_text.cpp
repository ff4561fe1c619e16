/*
 * Rethrows the exception being handled to sort it by type, and names the demangled type of
 * anything that is not a std::exception.
 */
#include "core/web/panic_text.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace web {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

}  // namespace

std::string currentExceptionText() {
  try {
    // With no exception in flight, a bare throw would end the process through std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return "exception of type " + (type ? demangle(type->name()) : std::string("unknown"));
  }
}

}  // namespace web
