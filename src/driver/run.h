// The run of velmarod: command line, discovery, output, the two passes, and the end of the run.
#pragma once

#include "outcome/outcome.h"

// Runs the tool on the command line `argc`/`argv` (the program name first, then exactly one
// argument: the prefix) and returns how it ended, without printing anything.
Outcome Join(int argc, const char* const* argv);

// Runs the tool as Join does, prints the outcome's message on standard error and returns the exit
// status.
ExitStatus Run(int argc, const char* const* argv);
