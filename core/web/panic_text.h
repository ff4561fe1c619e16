#pragma once

#include <string>

namespace web {

// The text of the exception being handled (call inside a catch block): its what() for a
// std::exception, else a description with its type.
std::string currentExceptionText();

}  // namespace web
