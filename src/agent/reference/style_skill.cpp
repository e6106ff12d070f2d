/*
 * Loads the packaged style skill once, reads the recipe sources on each reference call, and turns
 * both into reference entries with one shared SHA-256 identity. style_skill() fills its cache
 * through load_style_skill() under a mutex. style_reference() combines that cached text with
 * recipe files read at that moment, so an edited recipe shows up in a running process while an
 * edited skill file does not once the skill is loaded.
 */
#include "agent/reference/style_skill.h"

#include <array>
#include <mutex>
#include <optional>

#include "agent/reference/reference_texts.h"
#include "common/sha256.h"
#include "oxle/check/documentation.h"

namespace vexlo::agent {
namespace {

constexpr std::array<Recipe, 3> RECIPES = {{
    {"visual-style-trend", "Kalman trend: slope color and price-to-filter shading", "style_trend.oxle"},
    {"visual-style-channel", "Donchian channel: envelope and secondary rails", "style_channel.oxle"},
    {"visual-style-ribbon", "EMA ribbon: a clear fast/slow relationship", "style_ribbon.oxle"},
}};

std::string recipe_path(const Recipe& recipe) {
  return std::string(RECIPE_FOLDER) + "/" + std::string(recipe.file);
}

}  // namespace

std::span<const Recipe> recipes() { return RECIPES; }

StyleSkill load_style_skill(const std::filesystem::path& root) {
  StyleSkill skill;
  skill.document = read_packaged(root, STYLE_SKILL_PATH);
  skill.body = skill_body(skill.document, STYLE_SKILL_NAME);
  skill.authoring_context = std::string(texts::STYLE_CONTEXT) + "\n" + skill.body + "\n";
  return skill;
}

// The mutex is held during the load, so callers arriving together wait for one read instead of
// each doing their own. The returned reference stays valid because the filled optional is never
// reset.
const StyleSkill& style_skill() {
  // Loaded once; a failed load leaves nothing behind, so the next call retries.
  static std::mutex guard;
  static std::optional<StyleSkill> loaded;
  std::lock_guard lock(guard);
  if (!loaded) loaded = load_style_skill(oxle::application_root());
  return *loaded;
}

SkillReference style_reference(const std::filesystem::path& root, const StyleSkill& skill) {
  Sha256 identity;
  identity.update(skill.document);
  // Keeps the texts that were hashed, so the entries below publish exactly the code the identity
  // covers, without a second read.
  std::array<std::string, RECIPES.size()> codes;
  for (std::size_t i = 0; i < RECIPES.size(); ++i) {
    codes[i] = read_packaged(root, recipe_path(RECIPES[i]));
    const Sha256Digest recipe_digest = sha256(codes[i]);
    identity.update(RECIPES[i].file);
    identity.update(std::string_view(reinterpret_cast<const char*>(recipe_digest.data()), recipe_digest.size()));
  }
  SkillReference out;
  out.identity = identity.finish_hex();
  // skillSha256 takes in the recipes too, so changing one recipe alters it even if the skill text
  // is the same.
  out.entries.push_back(Json{{"id", "indicator-style"},
                             {"title", "Automatic indicator visual-design skill"},
                             {"category", "Authoring skills"},
                             {"versions", Json::array({"2"})},
                             {"body", Json::array({skill.body})},
                             {"skillName", STYLE_SKILL_NAME},
                             {"skillSha256", out.identity}});
  for (std::size_t i = 0; i < RECIPES.size(); ++i) {
    out.entries.push_back(Json{{"id", RECIPES[i].id},
                               {"title", RECIPES[i].title},
                               {"category", "Visual style recipes"},
                               {"versions", Json::array({"2"})},
                               {"body", Json::array({texts::RECIPE_NOTE})},
                               {"code", codes[i]}});
  }
  return out;
}

SkillReference style_reference() { return style_reference(oxle::application_root(), style_skill()); }

}  // namespace vexlo::agent
