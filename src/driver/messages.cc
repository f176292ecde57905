/*
 * Prints the messages to standard error, numbering segments from one.
 */
#include "driver/messages.h"

#include <cstdio>

void Say(const char* text) { std::fputs(text, stderr); }

void SayForSegment(const char* format, int position) { std::fprintf(stderr, format, position + 1); }
