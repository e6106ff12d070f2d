#pragma once
// The evaluation profile a script declares: its semantics setting
// ("legacy-1", "causal-1") and its version ("1", "2"). Parsed once, where a
// context is made, so that a run asks an enum; the text stays beside the id
// for whatever reads it back or passes it on.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vexlo::oxle {

enum class Semantics : std::uint8_t { Legacy, Causal, Other };
enum class ScriptVersion : std::uint8_t { V1, V2, Other };

inline constexpr std::string_view LEGACY_SEMANTICS = "legacy-1";
inline constexpr std::string_view CAUSAL_SEMANTICS = "causal-1";

Semantics parse_semantics(std::string_view text) noexcept;
ScriptVersion parse_script_version(std::string_view text) noexcept;

// A profile text and its id, parsed when the text is set.
template <class Id, Id (*PARSE)(std::string_view) noexcept>
class ProfileText {
 public:
  ProfileText(std::string text = {}) : text_(std::move(text)), id_(PARSE(text_)) {}  // NOLINT: implicit by design
  ProfileText(const char* text) : ProfileText(std::string(text)) {}                  // NOLINT

  Id id() const noexcept { return id_; }
  const std::string& text() const noexcept { return text_; }
  bool operator==(Id id) const noexcept { return id_ == id; }
  friend bool operator==(const ProfileText& a, std::string_view b) noexcept { return a.text_ == b; }

 private:
  std::string text_;
  Id id_;
};

using SemanticsText = ProfileText<Semantics, &parse_semantics>;
using ScriptVersionText = ProfileText<ScriptVersion, &parse_script_version>;

}  // namespace vexlo::oxle
