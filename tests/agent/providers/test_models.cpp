/*
 * Checks three steps between a client's answers and what the user sees. A raw model list goes
 * through model_catalog, which either refuses it as a whole or reduces it to normalised rows;
 * choose_model then picks one row and an effort from that result, so the order is fixed.
 * Separately, provider_failure turns an error object into a label with a code, an HTTP status and
 * a text. The tests are tables of small JSON values, most of them built from one valid row with
 * single fields replaced.
 */
#include <gtest/gtest.h>

#include "agent/providers/models.h"

using vexlo::Json;
using vexlo::agent::ActionError;
using vexlo::agent::choose_model;
using vexlo::agent::model_catalog;
using vexlo::agent::provider_failure;

namespace {

// A valid row in the client's shape, in which the fields of extra replace those of the same name.
// The effort "low" is listed twice on purpose, so that accepted rows also show how repeats are
// handled.
Json row(const std::string& model, Json extra = Json::object()) {
  Json r{{"model", model},
         {"defaultReasoningEffort", "medium"},
         {"supportedReasoningEfforts", Json::array({Json{{"reasoningEffort", "low"}}, Json{{"reasoningEffort", "medium"}},
                                                    Json{{"reasoningEffort", "low"}}})}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// Returns "admitted" when the list is accepted. Only ActionError is turned into text; any other
// exception leaves the function and fails the test.
std::string models_refusal(const Json& answer) {
  try {
    model_catalog(answer);
  } catch (const ActionError& e) {
    return e.what();
  }
  return "admitted";
}

}  // namespace

TEST(ModelCatalog, RefusesWholeListsAndInvalidRows) {
  const std::string bound = "Model catalog is incomplete or exceeds its bound. No request was sent.";
  Json many = Json::array();
  // The names all differ, so it is the number of rows, 101, that is refused and not a repeated
  // name.
  for (int i = 0; i < 101; ++i) many.push_back(row("m" + std::to_string(i)));
  EXPECT_EQ(models_refusal(Json{{"data", many}}), bound);
  EXPECT_EQ(models_refusal(Json{{"data", Json::array({row("a")})}, {"nextCursor", "next"}}), bound);
  EXPECT_EQ(models_refusal(Json{{"data", Json::array({row("a")})}, {"nextCursor", ""}}), "admitted");

  // One bad row is enough to refuse the whole list. The last case is different: its row is valid
  // but hidden, and a list with nothing left to show is refused as well.
  const struct {
    Json rows;
    std::string message;
  } cases[] = {
      {Json::array({1}), "Invalid model catalog"},
      {Json::array({row("a"), row("a")}), "Invalid or duplicate model identity"},
      {Json::array({row("-a")}), "Invalid or duplicate model identity"},
      {Json::array({row("a", {{"supportedReasoningEfforts", Json::array({Json{{"reasoningEffort", "extreme"}}})}})}),
       "Invalid model reasoning capabilities"},
      {Json::array({row("a", {{"supportedReasoningEfforts", Json::array()}})}), "Invalid model reasoning capabilities"},
      {Json::array({row("a", {{"defaultReasoningEffort", "high"}})}), "Invalid default reasoning effort"},
      {Json::array({row("a", {{"hidden", true}})}), "The client returned no available models. No request was sent."},
  };
  for (const auto& c : cases) EXPECT_EQ(models_refusal(Json{{"data", c.rows}}), c.message) << c.rows.dump();
}

TEST(ModelCatalog, KeepsRowsInTheProvidersShape) {
  // In the third row isDefault is the string "true", which must not count as the boolean, and
  // "audio" has to drop out of the modalities.
  const Json catalog = model_catalog(Json{
      {"data", Json::array({row("gpt-a", {{"hidden", true}}), row("gpt-a", {{"isDefault", true}}),
                            row("b/c:d", {{"isDefault", "true"}, {"inputModalities", Json::array({"text", "audio", "image"})}})})}});
  ASSERT_EQ(catalog.size(), 2u);  // the hidden row goes even though its id repeats
  // The efforts low, medium, low become low, medium: repeats go and the first order stays. As the
  // whole row is compared, it also shows that no inputModalities field appears when the client
  // sent none.
  EXPECT_EQ(catalog[0], (Json{{"model", "gpt-a"}, {"isDefault", true}, {"defaultEffort", "medium"},
                              {"efforts", Json::array({"low", "medium"})}}));
  EXPECT_FALSE(catalog[1]["isDefault"].get<bool>());
  EXPECT_EQ(catalog[1]["inputModalities"], Json::array({"text", "image"}));
}

TEST(ModelCatalog, ChoosesExactlyOneRowAndAnEffortOfIt) {
  const Json catalog = model_catalog(Json{{"data", Json::array({row("a", {{"isDefault", true}}), row("b")})}});
  // With neither model nor effort named, the marked default row is taken with its own default
  // effort.
  EXPECT_EQ(choose_model(catalog).to_json(), (Json{{"model", "a"}, {"effort", "medium"}}));
  EXPECT_EQ(choose_model(catalog, "b", "low").effort, "low");
  EXPECT_THROW(choose_model(catalog, "b", "high"), ActionError);
  EXPECT_THROW(choose_model(catalog, "c"), ActionError);
  const Json two = model_catalog(
      Json{{"data", Json::array({row("a", {{"isDefault", true}}), row("b", {{"isDefault", true}})})}});
  const Json none = model_catalog(Json{{"data", Json::array({row("a")})}});
  // Two defaults and no default are equally ambiguous: both are refused, and the first row is not
  // taken as a fallback.
  for (const Json* c : {&two, &none}) {
    try {
      choose_model(*c);
      ADD_FAILURE();
    } catch (const ActionError& e) {
      EXPECT_STREQ(e.what(), "Client has no unambiguous default. Choose a model before sending.");
    }
  }
}

TEST(ProviderFailure, LabelsFromCodeStatusAndFixedTextOnly) {
  const auto structured = [](int status) {
    return Json{{"codexErrorInfo", {{"responseStreamFailed", {{"httpStatusCode", status}}}}}};
  };
  // Wording can decide the code while the status is still reported: "does not exist" gives
  // model_unavailable beside 401. A number in the text counts only when marked as HTTP and ending
  // cleanly, so "status 408" and "429x" give no status. A status in the text wins over the
  // structured one, 502 over 418, and a boolean is not taken as a number.
  const struct {
    Json error;
    std::string code;
    Json status;
  } cases[] = {
      {Json{{"message", "The model does not exist"}, {"codexErrorInfo", {{"x", {{"httpStatusCode", 401}}}}}},
       "model_unavailable", 401},
      {Json{{"message", "Upstream said HTTP STATUS: 503 later"}}, "provider_connection", 503},
      {Json{{"message", "status 408 seen"}}, "provider_error", nullptr},
      {Json{{"message", "status code 429x"}}, "provider_error", nullptr},
      {Json{{"message", "http:429"}}, "usage_limit", 429},
      {structured(409), "provider_error", 409},
      {[&] {
         Json e = structured(418);
         e["message"] = "http 502";
         return e;
       }(),
       "provider_connection", 502},
      {Json{{"codexErrorInfo", {{"a", {{"httpStatusCode", true}}}}}}, "provider_error", nullptr},
      {structured(403), "account_access", 403},
      {Json("not an object"), "provider_error", nullptr},
      {Json{{"message", "network unreachable"}}, "provider_connection", nullptr},
  };
  for (const auto& c : cases) {
    const Json label = provider_failure(c.error);
    EXPECT_EQ(label["code"], c.code) << c.error.dump();
    EXPECT_EQ(label["httpStatus"], c.status) << c.error.dump();
    // The provider's own words must not leak into the label shown; "Upstream" stands in one of the
    // messages above.
    EXPECT_EQ(label["message"].get<std::string>().find("Upstream"), std::string::npos);
  }
  // The second argument is the client's name, which the fixed sentence puts in both places.
  EXPECT_EQ(provider_failure(structured(403), "Claude Code")["message"],
            "Claude Code rejected account access. Check sign-in in the Claude Code client.");
}
