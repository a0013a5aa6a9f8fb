#pragma once

#include <stdexcept>
#include <string>

namespace kyrane {

/// The one exception type of the project; its message is shown to the operator as it stands.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace kyrane
