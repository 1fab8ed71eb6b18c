// Intents, routes, classifications, the keyword classifier and the routing rules: pure rules over
// the request's text and the configuration, with no call to any model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"

namespace quorvell {

enum class Intent : std::uint8_t {
    SHELL = 0, SIMPLE_CODE = 1, DEBUG = 2, ARCHITECTURE = 3, EXPLORATION = 4, REVIEW = 5, META = 6, VISION = 7, UNKNOWN = 8
};

// "SHELL", ..., "UNKNOWN".
std::string_view intent_name(Intent intent);
// Unicode upper-casing, then an exact match of the nine names; "SIMPLECODE" gives SIMPLE_CODE;
// anything else UNKNOWN.
Intent intent_from_name(std::string_view name);

enum class Route : std::uint8_t { local_only = 0, local_then_remote = 1, remote_only = 2, cached = 3 };

// "local_only", "local_then_remote", "remote_only", "cached".
std::string_view route_name(Route route);

// True when an entry of a configured intent list names the intent, ASCII letters compared without
// case (the routing rules' lists and the fast-local intents alike).
bool intent_in_list(const std::vector<std::string>& list, Intent intent);

struct IntentClassification {
    Intent intent = Intent::UNKNOWN;
    float confidence = 0.0f;
    std::string reasoning;
    std::optional<std::string> sub_intent;
    bool operator==(const IntentClassification&) const = default;
};

// Keyword classification of the newest user message; pure, never fails.
IntentClassification classify_by_keywords(const std::vector<ChatMessage>& messages);

// The routing rules: intent and confidence to a route; one DEBUG line per call (target
// quorvell::intent).
Route route_by_rules(const RoutingConfig& routing, const IntentClassification& classification);

}  // namespace quorvell
