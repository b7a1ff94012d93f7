// The host's own side of its session directory: making it private, and the count of viewer
// sessions it serves. The directory's place and the capture lock are in stream/hostlock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "stream/hostlock.hpp"

namespace qz_stream::hostlock {

// Makes `dir` the host session directory: it holds the host's private key, so it is a private
// directory of this user (created 0700; a link or another user's directory is refused). A
// looser mode is set to 0700 and `say` gets the line that says so.
void prepare_session_dir(const std::filesystem::path& dir, const std::function<void(const std::string&)>& say);

// The process-wide count of viewer sessions being served: the accept loop raises it when it
// hands a connection to a session and lowers it when that session ends. It never goes below zero,
// whatever an unbalanced caller does.
std::uint32_t sessions();
void session_started();
void session_ended();

}  // namespace qz_stream::hostlock
