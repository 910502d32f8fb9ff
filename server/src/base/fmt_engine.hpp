#pragma once

#include <fmt/core.h>

#ifndef FMT_HEADER_ONLY
// libfmt holds the one compiled formatting engine. spdlog's logger calls this template, and
// without the declaration every unit that logs compiles its own copy of the engine (half of such
// a unit's code under the sanitizers).
extern template void fmt::detail::vformat_to<char>(fmt::detail::buffer<char>&, fmt::string_view,
                                                   fmt::basic_format_args<fmt::buffer_context<char>>,
                                                   fmt::detail::locale_ref);
#endif
