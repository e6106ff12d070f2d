/*
 * Builds the two alert entries of the language reference and the digest that identifies their
 * sources. Both files are read before any entry is assembled, so a damaged one ends the call
 * without a partial result. The one-argument form does the work; the other only supplies the
 * application root.
 */
#include "agent/reference/alert_skill.h"

#include "agent/reference/reference_texts.h"
#include "common/sha256.h"
#include "oxle/check/documentation.h"
#include "research/alerts/definitions.h"

namespace vexlo::agent {

SkillReference alert_reference(const std::filesystem::path& root) {
  const std::string document = read_packaged(root, ALERT_SKILL_PATH);
  const std::string body = skill_body(document, ALERT_SKILL_NAME);
  const std::string price = read_packaged(root, research::PRICE_PATH);
  SkillReference out;
  // The whole skill document is hashed, front matter included, so an edit to its header alone
  // changes the identity although the published body stays the same.
  out.identity = sha256_hex(document + price);
  out.entries.push_back(Json{{"id", "alert-management"},
                             {"title", "Create and modify local Vexlo alerts"},
                             {"category", "Authoring skills"},
                             {"versions", Json::array({"2"})},
                             {"body", Json::array({body})},
                             {"skillName", ALERT_SKILL_NAME},
                             {"skillSha256", out.identity}});
  out.entries.push_back(Json{{"id", "alert-price-rule"},
                             {"title", "Checked price alert builder rule"},
                             {"category", "Authoring skills"},
                             {"versions", Json::array({"2"})},
                             {"body", Json::array({texts::PRICE_RULE})},
                             {"code", price}});
  return out;
}

SkillReference alert_reference() { return alert_reference(oxle::application_root()); }

}  // namespace vexlo::agent
