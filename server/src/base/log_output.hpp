#pragma once

// Where the shared sink of velk::log (base/log.hpp) writes.
namespace velk::log {

// Stops the shared sink from writing to standard error, for good: a host process that embeds
// the server owns its standard streams. Loggers keep their levels, and a Capture still sees
// every line. Thread-safe; calling it again does nothing.
void detach_stderr();

}  // namespace velk::log
