/*
 * Tests the intent module through its public functions: intent and route names, the keyword
 * classifier, the rule-based router and the case-folding list lookup. Keyword rows wrap one text
 * in a user message through user_says and compare the whole IntentClassification, so intent,
 * confidence, reasoning and sub-intent must all match. Routing rows go through expect_routes,
 * which opens a fresh log capture per row and requires exactly one debug event under the
 * quorvell::intent target whose text is the expected line. The tests share no state.
 */
#include "intent/intent.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/builders.hpp"

namespace quorvell {
namespace {

using test::text_message;

// Builds a one-message conversation with a user-role message, the shape classify_by_keywords
// reads.
std::vector<ChatMessage> user_says(std::string text) { return {text_message(Role::user, std::move(text))}; }

TEST(IntentNames, TextFormsOfIntentsAndRoutes) {
    // Each of these nine intents must round-trip: its name maps back through intent_from_name to
    // the same enumerator.
    const std::pair<Intent, std::string_view> intents[] = {
        {Intent::SHELL, "SHELL"},   {Intent::SIMPLE_CODE, "SIMPLE_CODE"}, {Intent::DEBUG, "DEBUG"},
        {Intent::ARCHITECTURE, "ARCHITECTURE"}, {Intent::EXPLORATION, "EXPLORATION"}, {Intent::REVIEW, "REVIEW"},
        {Intent::META, "META"},     {Intent::VISION, "VISION"},           {Intent::UNKNOWN, "UNKNOWN"},
    };
    for (auto [intent, name] : intents) {
        EXPECT_EQ(intent_name(intent), name);
        EXPECT_EQ(intent_from_name(name), intent);
    }
    // Route names are lower snake case, while the routing log lines below print routes in upper
    // case.
    EXPECT_EQ(route_name(Route::local_only), "local_only");
    EXPECT_EQ(route_name(Route::local_then_remote), "local_then_remote");
    EXPECT_EQ(route_name(Route::remote_only), "remote_only");
    EXPECT_EQ(route_name(Route::cached), "cached");
}

TEST(IntentNames, FromNameUpperCasesAndMatchesExactly) {
    // The rows pin the rule: the input is upper-cased, including non-ASCII letters whose upper
    // case is an ASCII letter, then compared exactly, so hyphens, surrounding spaces, an extra
    // letter or an empty string give UNKNOWN. "simplecode" without the underscore is also
    // accepted, while intent_in_list further down rejects "SIMPLECODE".
    const std::pair<std::string_view, Intent> rows[] = {
        {"simple_code", Intent::SIMPLE_CODE},
        {"Simple_Code", Intent::SIMPLE_CODE},
        {"simplecode", Intent::SIMPLE_CODE},
        {"shell", Intent::SHELL},
        {"\xC5\xBFhell", Intent::SHELL},        // long s upper-cases to S
        {"v\xC4\xB1sion", Intent::VISION},      // dotless i upper-cases to I
        {"simple-code", Intent::UNKNOWN},
        {" SHELL", Intent::UNKNOWN},
        {"SHELL ", Intent::UNKNOWN},
        {"", Intent::UNKNOWN},
        {"SHELLS", Intent::UNKNOWN},
    };
    for (auto [name, intent] : rows) EXPECT_EQ(intent_from_name(name), intent) << name;
}

// One expected keyword result; reasoning views a string literal and is copied into a std::string
// when the expected classification is built.
struct FastRow {
    std::string text;
    Intent intent;
    float confidence;
    std::string_view reasoning;
};

TEST(ClassifyFast, KeywordGroupsInTheirTestingOrder) {
    // Each group has a fixed confidence: shell 0.8, meta 0.9, simple code 0.7, debug 0.75, vision
    // 0.8, review, architecture and exploration 0.7, and the no-match default is UNKNOWN at 0.3.
    // Matching ignores case ("FIX THE SYNTAX"). "ls -la" matches but a bare "ls" does not, so that
    // keyword needs the following space. The mixed rows show meta is tested before simple code,
    // debug before exploration, and vision before review and architecture.
    const FastRow rows[] = {
        {"What is the latest version?", Intent::SHELL, 0.8f, "Matched shell-related keywords"},
        {"please rerun it", Intent::SHELL, 0.8f, "Matched shell-related keywords"},
        {"ls -la", Intent::SHELL, 0.8f, "Matched shell-related keywords"},
        {"ls", Intent::UNKNOWN, 0.3f, "No patterns matched, using default"},
        {"how many users exist", Intent::SHELL, 0.8f, "Matched shell-related keywords"},
        {"Who are you?", Intent::META, 0.9f, "Matched meta-question keywords"},
        {"what are your limitations", Intent::META, 0.9f, "Matched meta-question keywords"},
        {"FIX THE SYNTAX", Intent::SIMPLE_CODE, 0.7f, "Matched simple code keywords"},
        {"there is an error in line 3", Intent::SIMPLE_CODE, 0.7f, "Matched simple code keywords"},
        {"why does this crash", Intent::DEBUG, 0.75f, "Matched debug/error keywords"},
        {"an exception is thrown", Intent::DEBUG, 0.75f, "Matched debug/error keywords"},
        {"look at this screenshot", Intent::VISION, 0.8f, "Matched vision-related keywords"},
        {"a security audit please", Intent::REVIEW, 0.7f, "Matched review/analysis keywords"},
        {"refactor this module", Intent::ARCHITECTURE, 0.7f, "Matched architecture/design keywords"},
        {"explain the parser", Intent::EXPLORATION, 0.7f, "Matched exploration/understanding keywords"},
        {"how does this work", Intent::EXPLORATION, 0.7f, "Matched exploration/understanding keywords"},
        {"thanks", Intent::UNKNOWN, 0.3f, "No patterns matched, using default"},
        // Groups earlier in the order win over later ones in the same text.
        {"review the design of the image loader", Intent::VISION, 0.8f, "Matched vision-related keywords"},
        {"explain this bug", Intent::DEBUG, 0.75f, "Matched debug/error keywords"},
        {"who are you, fix this", Intent::META, 0.9f, "Matched meta-question keywords"},
        // KELVIN SIGN lower-cases to k: "chec\u212A " reads as "check ".
        {"chec\xE2\x84\xAA this", Intent::REVIEW, 0.7f, "Matched review/analysis keywords"},
    };
    for (const auto& row : rows) {
        // The expected value carries std::nullopt, so a keyword match must leave sub_intent empty.
        auto result = classify_by_keywords(user_says(row.text));
        EXPECT_EQ(result, (IntentClassification{row.intent, row.confidence, std::string(row.reasoning), std::nullopt}))
            << row.text;
    }
}

TEST(ClassifyFast, LooksOnlyAtTheNewestUserMessage) {
    // An earlier user message about refactoring is ignored once a later user message exists, even
    // with an assistant reply between them.
    std::vector<ChatMessage> earlier_refactor = {text_message(Role::user, "refactor this"),
                                                 text_message(Role::assistant, "sure, run the build"),
                                                 text_message(Role::user, "thanks")};
    EXPECT_EQ(classify_by_keywords(earlier_refactor).reasoning, "No patterns matched, using default");

    // An empty newest user message counts as no user message, giving "No user message found"
    // rather than the no-match text, even though an earlier user message has keywords.
    std::vector<ChatMessage> empty_last = {text_message(Role::user, "refactor this"), text_message(Role::user, "")};
    EXPECT_EQ(classify_by_keywords(empty_last),
              (IntentClassification{Intent::UNKNOWN, 0.3f, "No user message found", std::nullopt}));

    // System and assistant messages are never classified, even when their text would match a group
    // such as "who are you".
    std::vector<ChatMessage> no_user = {text_message(Role::system, "run tests"),
                                        text_message(Role::assistant, "who are you")};
    EXPECT_EQ(classify_by_keywords(no_user).reasoning, "No user message found");
    // An empty conversation takes the same no-user path.
    EXPECT_EQ(classify_by_keywords({}).reasoning, "No user message found");
}

TEST(ClassifyFast, PartListsAreLowerCasedAndJoined) {
    ChatMessage image_only;
    // A default-constructed ChatMessage is read as the user message here. An image-only part list
    // still counts as a user message, since the result is the no-match default, and the image URL
    // is not searched.
    image_only.content = MessageContent::make_parts({ContentPart::make_image({"http://x/IMAGE.png", std::nullopt})});
    EXPECT_EQ(classify_by_keywords({image_only}),
              (IntentClassification{Intent::UNKNOWN, 0.3f, "No patterns matched, using default", std::nullopt}));

    ChatMessage no_parts;
    no_parts.content = MessageContent::make_parts({});
    // An empty part list, by contrast, counts as no user message at all.
    EXPECT_EQ(classify_by_keywords({no_parts}).reasoning, "No user message found");

    // "LS" + line feed + "-la" is not "ls "; "SHOW" and "FILES" in two parts give "show\nfiles".
    ChatMessage split;
    split.content = MessageContent::make_parts({ContentPart::make_text("SHOW"), ContentPart::make_text("FILES")});
    EXPECT_EQ(classify_by_keywords({split}).intent, Intent::UNKNOWN);

    // Image parts between text parts are skipped while the text parts still count, so "look at
    // this" in the first part yields VISION.
    ChatMessage mixed;
    mixed.content = MessageContent::make_parts({ContentPart::make_text("Look at this"),
                                                ContentPart::make_image({"http://x/a.png", std::nullopt}),
                                                ContentPart::make_text("PLEASE")});
    EXPECT_EQ(classify_by_keywords({mixed}).intent, Intent::VISION);
}

// line is the exact debug message the router must log for this row.
struct RouteRow {
    Intent intent;
    float confidence;
    Route route;
    std::string line;
};

// Each row gets its own capture so events from earlier rows cannot leak in. ASSERT_EQ on the event
// count returns from this helper on failure, skipping the remaining rows, which keeps events[0]
// from being read from an empty list.
void expect_routes(const RoutingConfig& routing, const std::vector<RouteRow>& rows) {
    for (const auto& row : rows) {
        log::Capture capture;
        // The reasoning "r" appears in none of the expected lines; intent and confidence decide
        // route and message.
        Route route = route_by_rules(routing, {row.intent, row.confidence, "r", std::nullopt});
        EXPECT_EQ(route, row.route) << row.line;
        auto events = capture.events();
        ASSERT_EQ(events.size(), 1u) << row.line;
        EXPECT_EQ(events[0].level, log::Level::Debug);
        EXPECT_EQ(events[0].target, "quorvell::intent");
        EXPECT_EQ(events[0].message, row.line);
    }
}

// Quiet NaN fails every ordered comparison, so it shows which branch the threshold check takes for
// an unordered value.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Routing, DefaultRulesByConfidenceAndIntent) {
    // Above the threshold, SHELL and META stay local; SIMPLE_CODE, DEBUG, REVIEW and VISION go
    // local then remote; ARCHITECTURE and EXPLORATION go remote; UNKNOWN goes remote as the
    // uncertain fallback. Confidence is not capped, so REVIEW at 85 passes. NaN takes the
    // low-confidence branch, so only a comparison that succeeds lets a row pass. Low-confidence
    // lines print the value in short form: 0, -1, 0.0000001, NaN.
    expect_routes(RoutingConfig{},
                  {
                      {Intent::SHELL, 0.8f, Route::local_only, "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
                      {Intent::META, 0.9f, Route::local_only, "Routing: META -> LOCAL_ONLY (high confidence)"},
                      {Intent::SIMPLE_CODE, 0.8f, Route::local_then_remote, "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
                      {Intent::DEBUG, 1.0f, Route::local_then_remote, "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
                      {Intent::REVIEW, 85.0f, Route::local_then_remote, "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
                      {Intent::VISION, 0.8f, Route::local_then_remote, "Routing: VISION -> LOCAL_THEN_REMOTE"},
                      {Intent::ARCHITECTURE, 0.95f, Route::remote_only, "Routing: ARCHITECTURE -> REMOTE_ONLY"},
                      {Intent::EXPLORATION, 0.8f, Route::remote_only, "Routing: EXPLORATION -> REMOTE_ONLY"},
                      {Intent::UNKNOWN, 0.9f, Route::remote_only, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
                      {Intent::DEBUG, 0.75f, Route::remote_only,
                       "Routing: DEBUG (0.75) -> REMOTE_ONLY (low confidence fallback)"},
                      {Intent::UNKNOWN, 0.3f, Route::remote_only,
                       "Routing: UNKNOWN (0.3) -> REMOTE_ONLY (low confidence fallback)"},
                      {Intent::SHELL, 0.0f, Route::remote_only,
                       "Routing: SHELL (0) -> REMOTE_ONLY (low confidence fallback)"},
                      {Intent::SHELL, -1.0f, Route::remote_only,
                       "Routing: SHELL (-1) -> REMOTE_ONLY (low confidence fallback)"},
                      {Intent::META, 0.0000001f, Route::remote_only,
                       "Routing: META (0.0000001) -> REMOTE_ONLY (low confidence fallback)"},
                      {Intent::SHELL, kNaN, Route::remote_only,
                       "Routing: SHELL (NaN) -> REMOTE_ONLY (low confidence fallback)"},
                  });
}

TEST(Routing, ThresholdAndFallbackSettings) {
    // A zero threshold lets confidence 0.0 pass, so the check is at-least rather than strictly
    // above; UNKNOWN then still goes remote through the uncertain fallback.
    RoutingConfig zero_threshold;
    zero_threshold.confidence_threshold = 0.0f;
    expect_routes(zero_threshold,
                  {{Intent::UNKNOWN, 0.0f, Route::remote_only, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"}});

    RoutingConfig keep_local;
    // With uncertain_fallback_to_remote off, both fallbacks become LOCAL_THEN_REMOTE: low
    // confidence logs "(low confidence)" without "fallback", and a confident UNKNOWN logs no
    // suffix.
    keep_local.uncertain_fallback_to_remote = false;
    expect_routes(keep_local,
                  {
                      {Intent::EXPLORATION, 0.5f, Route::local_then_remote,
                       "Routing: EXPLORATION (0.5) -> LOCAL_THEN_REMOTE (low confidence)"},
                      {Intent::UNKNOWN, 0.8f, Route::local_then_remote, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE"},
                      {Intent::SHELL, kNaN, Route::local_then_remote,
                       "Routing: SHELL (NaN) -> LOCAL_THEN_REMOTE (low confidence)"},
                  });

    RoutingConfig nan_threshold;
    // A NaN threshold makes even confidence 1 fail the check, sending SHELL to the low-confidence
    // fallback.
    nan_threshold.confidence_threshold = kNaN;
    expect_routes(nan_threshold,
                  {{Intent::SHELL, 1.0f, Route::remote_only,
                    "Routing: SHELL (1) -> REMOTE_ONLY (low confidence fallback)"}});
}

TEST(Routing, ExplicitListsComeFirstAndFoldOnlyAscii) {
    // Explicit lists are checked before confidence: DEBUG at 0.1 still stays local and VISION at
    // 0.1 goes remote. META is in both lists and stays local, so the local list is checked first.
    // " SHELL", "SIMPLECODE" and "review " name nothing, so those intents follow the normal rules.
    RoutingConfig lists;
    lists.local_only_intents = {"debug", "META", " SHELL"};
    lists.remote_only_intents = {"META", "SIMPLECODE", "Vision", "review "};
    expect_routes(lists,
                  {
                      {Intent::DEBUG, 0.1f, Route::local_only, "Routing: DEBUG -> LOCAL_ONLY (explicit)"},
                      {Intent::META, 0.9f, Route::local_only, "Routing: META -> LOCAL_ONLY (explicit)"},
                      {Intent::VISION, 0.1f, Route::remote_only, "Routing: VISION -> REMOTE_ONLY (explicit)"},
                      {Intent::SHELL, 0.9f, Route::local_only, "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
                      {Intent::SIMPLE_CODE, 0.1f, Route::remote_only,
                       "Routing: SIMPLE_CODE (0.1) -> REMOTE_ONLY (low confidence fallback)"},
                      {Intent::REVIEW, 0.9f, Route::local_then_remote, "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
                  });

    // Only A-Z fold: an entry spelt with a dotless i does not name VISION.
    RoutingConfig unicode_entries;
    // Neither entry folds to VISION, the second having extra bytes after the name, so VISION at
    // 0.9 gets its normal route.
    unicode_entries.local_only_intents = {"v\xC4\xB1sion", "VISION\xC2\xA0"};
    expect_routes(unicode_entries,
                  {{Intent::VISION, 0.9f, Route::local_then_remote, "Routing: VISION -> LOCAL_THEN_REMOTE"}});
}

// intent_in_list folds only ASCII letters and needs an exact match, so surrounding spaces, the
// name without its underscore and the long-s spelling are all rejected. An empty list contains
// nothing, and UNKNOWN can be listed like any other intent.
TEST(IntentList, FoldsAsciiLettersOnly) {
    struct Case {
        std::vector<std::string> list;
        Intent intent;
        bool in_list;
    };
    const Case cases[] = {
        {{"shell"}, Intent::SHELL, true},
        {{"META", "Simple_Code"}, Intent::SIMPLE_CODE, true},
        {{" SHELL"}, Intent::SHELL, false},
        {{"SHELL "}, Intent::SHELL, false},
        {{"SIMPLECODE"}, Intent::SIMPLE_CODE, false},
        {{"\xC5\xBF" "hell"}, Intent::SHELL, false},  // LATIN SMALL LETTER LONG S is no 's'
        {{}, Intent::UNKNOWN, false},
        {{"unknown"}, Intent::UNKNOWN, true},
    };
    // Only the list size is streamed on failure, as std::vector has no stream operator.
    for (const auto& c : cases) EXPECT_EQ(intent_in_list(c.list, c.intent), c.in_list) << c.list.size();
}

}  // namespace
}  // namespace quorvell
