#pragma once
// The settings record of the server-side services, built from the environment
// by get_settings through one table (variable, kind, default, clamp range).
// Malformed values fall back to their defaults and numbers are clamped, so
// configuration never stops the program. Also the version constants, the
// strict semantic-version parser and the display branding.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "foundation/machine_profile.h"

namespace vexlo::foundation {

inline constexpr std::string_view APP_NAME = "Vexlo Quant";
inline constexpr std::string_view APP_SUBTITLE = "Strategy Research & Backtesting";
inline constexpr std::string_view APP_VERSION_DEFAULT = "1.4.3";
inline constexpr std::string_view ENGINE_VERSION_DEFAULT = "2026.10.29-quality1";
inline constexpr std::string_view SCHEMA_VERSION_DEFAULT = "1";
inline constexpr std::string_view COMPATIBLE_RESULT_SCHEMAS[] = {"1"};
inline constexpr std::string_view COMPATIBLE_JOB_SCHEMAS[] = {"1"};
// The vendor service's base address; a build setting.
inline constexpr std::string_view VEXLO_API_BASE_URL_DEFAULT = "https://api.vexlo.invalid";
inline constexpr std::string_view STATE_DATABASE_FILE = "vexlo_node.db";
// The key of the built-in strategy template's stored form (Base64 of 32 bytes).
// It only obscures the stored text; it protects nothing.
inline constexpr std::string_view PRESETS_TEMPLATE_KEY_DEFAULT = "e6SpOjnEEANeRr18cmwqNfg2O6zlFs81r78LQyN/CDs=";

// Where the node link keeps its credentials. "keychain" is the platform secret
// store behind the credential vault (the Keychain on macOS, the Secret Service
// on Linux); "legacy" keeps them in the state database in the clear and is
// used only when set explicitly.
inline constexpr std::string_view CREDENTIAL_STORAGE_LEGACY = "legacy";
inline constexpr std::string_view CREDENTIAL_STORAGE_PLATFORM = "keychain";

struct RuntimeSettings {
  std::string app_name{APP_NAME};
  std::string app_version;
  std::string schema_version;
  std::string engine_version;
  std::filesystem::path data_dir;
  std::filesystem::path results_dir;
  std::filesystem::path state_dir;
  std::string execution_model_default;
  std::int64_t detected_cpu_count = 1;
  std::int64_t effective_cpu_count = 1;
  std::optional<std::int64_t> memory_limit_bytes;
  std::string memory_source;
  std::int64_t max_download_days = 0;
  std::int64_t max_workers = 0;
  std::int64_t max_job_threads = 0;
  std::int64_t max_pending_jobs = 0;
  std::int64_t job_retention_records = 0;
  std::int64_t max_total_combinations = 0;
  std::int64_t max_range_values = 0;
  std::int64_t max_inflight_factor = 0;
  std::int64_t max_result_rows = 0;
  std::int64_t result_retention_files = 0;
  std::string bind_host;
  std::optional<std::string> member_token;  // never written by limits or the profile
  std::string vexlo_api_base_url;
  std::string node_display_name;
  bool public_mode_enabled = false;
  std::optional<std::string> update_url;
  bool oxle_alerts_enabled = true;
  bool oxle_external_streams_enabled = true;
  std::int64_t oxle_max_streams = 0;
  std::int64_t oxle_max_external_streams = 0;
  std::int64_t oxle_max_panels = 0;
  std::int64_t oxle_max_alerts = 0;
  std::int64_t oxle_warning_cap = 0;
  bool remote_jobs_enabled = true;
  std::string credential_storage{CREDENTIAL_STORAGE_LEGACY};
  // The store in effect for that kind: "macos-keychain", "secret-service" or
  // "legacy" (the state database).
  std::string credential_store{"legacy"};
  std::string presets_template_key{PRESETS_TEMPLATE_KEY_DEFAULT};

  // The applied limits: executionModelDefault, maxDownloadDays, ... oxleWarningCap.
  Json limits() const;
  // GET /api/system/profile's base mapping; carries no token.
  Json public_profile() const;
};

// Reads a variable: its value, or nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// A new record from the process environment; MEMBER_TOKEN is the value
// captured (and removed from the environment) when the process started.
RuntimeSettings get_settings();
// The same from any environment and machine profile.
RuntimeSettings settings_from(const EnvLookup& env, const MachineProfile& machine);

// The environment readers of the table.
std::int64_t _env_int(const EnvLookup& env, const std::string& name, std::int64_t default_value,
                      std::optional<std::int64_t> minimum = std::nullopt,
                      std::optional<std::int64_t> maximum = std::nullopt);
std::string _env_str(const EnvLookup& env, const std::string& name, std::string_view default_value);
bool _env_bool(const EnvLookup& env, const std::string& name, bool default_value);

// (major, minor, patch) of a strict semantic version ("1.4.3", blanks around
// allowed; no leading zeros, prefix or suffix), else nothing.
std::optional<std::array<std::uint64_t, 3>> semver_parts(std::string_view version);
bool is_valid_semver(std::string_view version);

}  // namespace vexlo::foundation
