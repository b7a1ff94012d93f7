#include "team-enroll/cli.hpp"

#include <array>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "base/error.hpp"

namespace qz_team_enroll {

namespace te = qz_stream::team_enrollment;

const std::string_view kUsage =
    "Usage:\n"
    "  qz-team-enroll --authority URL --kind host --name NAME --config-dir PATH --identity-path PATH\n"
    "  qz-team-enroll --authority URL --kind viewer --name NAME --config-dir PATH\n"
    "  qz-team-enroll --authority URL --kind viewer --name NAME --config-dir PATH \\\n"
    "    --workspace ID --host ID --fingerprint 64_LOWERCASE_HEX\n"
    "\n"
    "Host identity path:\n"
    "  Pass the current Host runtime path ending in host-identity.pem. On macOS this is\n"
    "  normally under ~/Library/Application Support/Quenzel; on Linux it is under the\n"
    "  Quenzel XDG data directory. The path is never inferred by this command.\n"
    "\n"
    "Configuration path:\n"
    "  Pass the directory where managed-host.json or managed-viewer.json belongs,\n"
    "  normally ~/.quenzel. The path is never inferred by this command.\n"
    "\n"
    "Viewer target:\n"
    "  Omit --workspace, --host, and --fingerprint together to register a Team viewer\n"
    "  that selects hosts from the authenticated directory. Supplying all three keeps\n"
    "  the strict version 1 single-host configuration for compatibility.\n"
    "\n"
    "The command saves registration only. Start or restart a reviewed managed Host\n"
    "build afterwards; enrollment does not launch the Host or enable server policy.";

namespace {

constexpr std::array<std::string_view, 8> kOptions = {"--authority", "--kind",      "--name", "--config-dir",
                                                      "--identity-path", "--workspace", "--host", "--fingerprint"};

[[noreturn]] void fail_with_usage(const std::string& message) {
  throw qz_base::Error(fmt::format("{}\n\n{}", message, kUsage));
}

}  // namespace

bool wants_help(std::span<const std::string> args) {
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

te::EnrollmentOptions parse_args(std::span<const std::string> args) {
  std::map<std::string_view, std::string> given;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& option = args[i];
    if (i + 1 >= args.size()) fail_with_usage(fmt::format("{} requires a value", option));
    if (std::find(kOptions.begin(), kOptions.end(), option) == kOptions.end()) {
      fail_with_usage(fmt::format("unknown option {}", option));
    }
    const auto name = *std::find(kOptions.begin(), kOptions.end(), option);
    if (given.contains(name)) qz_base::fail("{} was provided more than once", option);
    given.emplace(name, args[i + 1]);
  }
  const auto take = [&](std::string_view name) -> std::optional<std::string> {
    auto it = given.find(name);
    if (it == given.end()) return std::nullopt;
    return std::move(it->second);
  };
  te::EnrollmentOptions o;
  auto authority = take("--authority");
  if (!authority) fail_with_usage("--authority is required");
  auto kind = take("--kind");
  if (!kind) fail_with_usage("--kind is required");
  o.kind = te::parse_kind(*kind);
  auto name = take("--name");
  if (!name) fail_with_usage("--name is required");
  auto config_dir = take("--config-dir");
  if (!config_dir) fail_with_usage("--config-dir is required");
  o.authority = std::move(*authority);
  o.name = std::move(*name);
  o.config_dir = std::move(*config_dir);
  if (auto p = take("--identity-path")) o.identity_path = std::filesystem::path(std::move(*p));
  o.workspace = take("--workspace");
  o.host = take("--host");
  o.fingerprint = take("--fingerprint");
  return o;
}

std::string saved_line(te::EnrollmentKind kind, const std::string& path) {
  if (kind == te::EnrollmentKind::Viewer) {
    return fmt::format("Viewer registration configuration was saved at {}. Reopen the Viewer to apply it.", path);
  }
  return fmt::format(
      "Host registration configuration was saved at {}. Start or restart a reviewed managed Host build to apply it; "
      "server policy must also be enabled.",
      path);
}

boost::asio::awaitable<te::EnrollmentReceipt> run(te::EnrollmentOptions options) {
  auto print = [](const te::EnrollmentInstructions& i) {
    std::string lines = fmt::format("Verification URL: {}\nCode: {}\n", i.verification_url, i.user_code);
    if (i.host_fingerprint) lines += fmt::format("Host fingerprint: {}\n", *i.host_fingerprint);
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    std::fflush(stdout);
  };
  co_return co_await te::enroll(std::move(options), print);
}

}  // namespace qz_team_enroll
