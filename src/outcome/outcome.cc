/*
 * Formats a message with both segment numbers; a text using fewer ignores the rest.
 */
#include "outcome/outcome.h"

#include <cstdio>

std::string MessageText(const Outcome& outcome) {
    if (outcome.message == nullptr) return {};
    char text[64];
    std::snprintf(text, sizeof text, outcome.message, outcome.position + 1,
                  outcome.lastPosition + 1);
    return text;
}
