/*
 * Hands each line to the installed sink or, when none is set, to a standard stream; one mutex
 * covers both the choice and the write.
 */
#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qz_base::log {

namespace {

std::mutex g_mutex;
Sink g_sink;

void emit(bool error_stream, std::string_view line) {
  std::lock_guard lock(g_mutex);
  if (g_sink) {
    g_sink(error_stream, std::string(line));
    return;
  }
  std::FILE* out = error_stream ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

}  // namespace

Sink set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  // The old sink leaves through the parameter, so its destructor runs only after the lock is
  // released.
  std::swap(g_sink, sink);
  return sink;
}

void info(std::string_view line) { emit(false, line); }
void warn(std::string_view line) { emit(true, line); }

bool trace_on(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace qz_base::log
