/*
 * Classifies a chat request by keywords and turns a classification into a route.
 * classify_by_keywords lower-cases the newest user message and returns the first keyword group
 * that has a phrase in it, or UNKNOWN at 0.3. route_by_rules then applies the configured intent
 * lists, then the confidence threshold and, above it, the fixed intent-to-route table in
 * route_by_intent. Each routing decision logs one DEBUG line. The name helpers convert intents and
 * routes to and from their text forms.
 */
#include "intent/intent.hpp"

#include <algorithm>

#include <array>
#include <utility>

#include "util/unicode.hpp"
#include "log/log.hpp"
#include "util/text.hpp"
#include "util/ascii.hpp"
#include "util/float_text.hpp"

namespace quorvell {
namespace {

// Log target shared by every routing message here.
constexpr std::string_view kTarget = "quorvell::intent";

// Indexed by the Intent value, so the order must match the enum's numbering, SHELL at 0 through
// UNKNOWN at 8; intent_name and intent_from_name both rely on it.
constexpr std::array<std::string_view, 9> kIntentNames = {
    "SHELL", "SIMPLE_CODE", "DEBUG", "ARCHITECTURE", "EXPLORATION", "REVIEW", "META", "VISION", "UNKNOWN",
};

// One row of the keyword table: the classification returned when any of its phrases matches.
struct KeywordGroup {
    Intent intent;
    float confidence;
    std::string_view reasoning;
    // These are matched as plain substrings of the lower-cased text, so each phrase must be lower
    // case. A trailing space, as in "ls ", means a space must follow the word in the message.
    std::vector<std::string_view> phrases;
};

// Tested in this order, the first group with a matching phrase wins. The order is deliberate
// and not the order of the intents: the broad shell phrases ("build", "test", "run ") come first
// so that such requests stay local, and the meta questions come right after them.
const KeywordGroup kKeywordGroups[] = {
    {Intent::SHELL, 0.8f, "Matched shell-related keywords",
     {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many", "search for",
      "look for", "run ", "execute ", "build", "compile", "test"}},
    {Intent::META, 0.9f, "Matched meta-question keywords",
     {"who are you", "what are you", "about you", "your name", "your capabilities", "limitations"}},
    {Intent::SIMPLE_CODE, 0.7f, "Matched simple code keywords",
     {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ", "one-liner",
      "shorten", "simplify"}},
    {Intent::DEBUG, 0.75f, "Matched debug/error keywords",
     {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it", "debug"}},
    {Intent::VISION, 0.8f, "Matched vision-related keywords",
     {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the"}},
    {Intent::REVIEW, 0.7f, "Matched review/analysis keywords",
     {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
    {Intent::ARCHITECTURE, 0.7f, "Matched architecture/design keywords",
     {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature", "implement",
      "plan "}},
    {Intent::EXPLORATION, 0.7f, "Matched exploration/understanding keywords",
     {"how does", "how does this work", "where is", "find where", "understand", "explain", "document",
      "show me the"}},
};


// The route for a classification confident enough to be trusted.
Route route_by_intent(Intent intent, bool uncertain_fallback_to_remote) {
    std::string_view name = intent_name(intent);
    // Reached only when the confidence met the threshold, so an UNKNOWN here is a confident
    // UNKNOWN.
    switch (intent) {
        case Intent::SHELL:
        case Intent::META:
            log::debug(kTarget, "Routing: {} -> LOCAL_ONLY (high confidence)", name);
            return Route::local_only;
        case Intent::SIMPLE_CODE:
        case Intent::DEBUG:
        case Intent::REVIEW:
        case Intent::VISION:
            log::debug(kTarget, "Routing: {} -> LOCAL_THEN_REMOTE", name);
            return Route::local_then_remote;
        case Intent::ARCHITECTURE:
        case Intent::EXPLORATION:
            log::debug(kTarget, "Routing: {} -> REMOTE_ONLY", name);
            return Route::remote_only;
        case Intent::UNKNOWN:
            break;
    }
    // UNKNOWN gets the same route the low-confidence path picks for the same flag; only the log
    // line differs.
    if (uncertain_fallback_to_remote) {
        log::debug(kTarget, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)");
        return Route::remote_only;
    }
    log::debug(kTarget, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE");
    return Route::local_then_remote;
}

}  // namespace

std::string_view intent_name(Intent intent) {
    auto index = static_cast<std::size_t>(intent);
    // An out-of-range value maps to the last name, "UNKNOWN".
    return index < kIntentNames.size() ? kIntentNames[index] : kIntentNames.back();
}

Intent intent_from_name(std::string_view name) {
    // Upper-casing makes the match ignore case: "simple_code" becomes "SIMPLE_CODE" and matches
    // index 1, while an empty name falls through to UNKNOWN.
    std::string upper = unicode_to_upper(name);
    if (upper == "SIMPLECODE") return Intent::SIMPLE_CODE;
    for (std::size_t i = 0; i < kIntentNames.size(); ++i) {
        // The loop index doubles as the enum value, which relies on kIntentNames following the
        // enum order.
        if (upper == kIntentNames[i]) return static_cast<Intent>(i);
    }
    return Intent::UNKNOWN;
}

std::string_view route_name(Route route) {
    switch (route) {
        case Route::local_only: return "local_only";
        case Route::local_then_remote: return "local_then_remote";
        case Route::remote_only: return "remote_only";
        case Route::cached: return "cached";
    }
    // An out-of-range route reads as "cached".
    return "cached";
}

bool intent_in_list(const std::vector<std::string>& list, Intent intent) {
    const std::string_view name = intent_name(intent);
    // An empty list never matches.
    return std::any_of(list.begin(), list.end(), [&](const std::string& entry) { return ascii_iequals(entry, name); });
}

IntentClassification classify_by_keywords(const std::vector<ChatMessage>& messages) {
    const ChatMessage* user = last_user_message(messages);
    // A missing or empty newest user message gives the same 0.3 confidence as text that matched no
    // phrase.
    if (user == nullptr || content_is_empty(user->content)) {
        return {Intent::UNKNOWN, 0.3f, "No user message found", std::nullopt};
    }
    // Lower-casing code point by code point commutes with joining the text parts by a line
    // feed, so the rendered text is lower-cased once.
    std::string text = unicode_to_lower(user->content.to_text());
    // Groups and phrases are scanned in table order, so the first hit wins even when a later group
    // would also match: "Fix the error" hits SIMPLE_CODE's "fix " before DEBUG's "error".
    // Substrings also match inside words, so "the latest release" contains "test" and becomes
    // SHELL at 0.8.
    for (const auto& group : kKeywordGroups) {
        for (std::string_view phrase : group.phrases) {
            if (text.find(phrase) != std::string::npos) {
                return {group.intent, group.confidence, std::string(group.reasoning), std::nullopt};
            }
        }
    }
    return {Intent::UNKNOWN, 0.3f, "No patterns matched, using default", std::nullopt};
}

Route route_by_rules(const RoutingConfig& routing, const IntentClassification& classification) {
    std::string_view name = intent_name(classification.intent);
    // The explicit lists take priority over confidence. An intent named in both lists goes local
    // only, because this check comes first.
    if (intent_in_list(routing.local_only_intents, classification.intent)) {
        log::debug(kTarget, "Routing: {} -> LOCAL_ONLY (explicit)", name);
        return Route::local_only;
    }
    if (intent_in_list(routing.remote_only_intents, classification.intent)) {
        log::debug(kTarget, "Routing: {} -> REMOTE_ONLY (explicit)", name);
        return Route::remote_only;
    }
    // A NaN on either side fails this comparison and lands in the low-confidence branch.
    if (classification.confidence >= routing.confidence_threshold) {
        // For example, with a threshold of 0.6, a SIMPLE_CODE classification at 0.7 goes to
        // route_by_intent and comes back as local_then_remote.
        return route_by_intent(classification.intent, routing.uncertain_fallback_to_remote);
    }
    // Formatted only for the log lines below.
    std::string confidence = f32_display(classification.confidence);
    if (routing.uncertain_fallback_to_remote) {
        log::debug(kTarget, "Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)", name, confidence);
        return Route::remote_only;
    }
    log::debug(kTarget, "Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", name, confidence);
    return Route::local_then_remote;
}

}  // namespace quorvell
