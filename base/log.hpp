// The system's console lines: progress to standard output, problems to standard error, one plain
// line each, written whole and flushed, so that lines from several threads never interleave.
//
// A test takes the lines instead with ScopedSink (or set_sink); null restores the standard
// streams. The sink is called under a lock: it must not write such lines itself, and once
// set_sink has returned, the old sink is no longer running (its owner may go).
//
// Trace lines are for people timing or debugging a run: each has its own environment switch,
// read on every call, that turns it on when it is exactly "1".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace qz_base::log {

using Sink = std::function<void(bool error_stream, const std::string& line)>;

// Replaces the sink; returns the one it replaced.
Sink set_sink(Sink sink);

// A sink for the lifetime of the object; the one before it comes back afterwards.
class ScopedSink {
 public:
  explicit ScopedSink(Sink sink) : previous_(set_sink(std::move(sink))) {}
  ~ScopedSink() { set_sink(std::move(previous_)); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  Sink previous_;
};

// A line on standard output.
void info(std::string_view line);
// A line on standard error.
void warn(std::string_view line);

// The same with a "{}" template (at least one argument, so that a line holding braces is never
// read as a template by accident).
template <class A0, class... A>
void info(fmt::format_string<A0, A...> format, A0&& a0, A&&... a) {
  info(std::string_view(fmt::format(format, std::forward<A0>(a0), std::forward<A>(a)...)));
}
template <class A0, class... A>
void warn(fmt::format_string<A0, A...> format, A0&& a0, A&&... a) {
  warn(std::string_view(fmt::format(format, std::forward<A0>(a0), std::forward<A>(a)...)));
}

// Whether the trace switch `variable` is on (set to exactly "1").
bool trace_on(const char* variable);

}  // namespace qz_base::log
