#pragma once

#include <string_view>

namespace dorn_ctl {

// The root certificates the update check trusts, as PEM text: Debian's ca-certificates bundle as
// it was when the program was built, embedded so that no certificate store is read at run time.
[[nodiscard]] std::string_view builtin_roots_pem();

}  // namespace dorn_ctl
