#pragma once
#include <string>
#include <variant>

namespace vinput {

// A device, or the system's text for why it could not be made. Alternative 0
// is the value, alternative 1 the error text.
template <class T>
using Result = std::variant<T, std::string>;

}  // namespace vinput
