// The one instance of fmt's formatting core that spdlog's log calls name without defining.
// libfmt.so was built by g++, whose name for it differs from clang 14's (the dependent
// `std::is_same` in its signature is mangled apart), so the library's copy never satisfies a
// clang unit; in the module libraries some unit happened to emit its own copy.
#include <fmt/format.h>

template void fmt::detail::vformat_to<char>(
    fmt::detail::buffer<char>&, fmt::basic_string_view<char>,
    fmt::basic_format_args<fmt::buffer_context<fmt::type_identity_t<char>>>,
    fmt::detail::locale_ref);
