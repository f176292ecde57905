// The run of velmarod: command line, discovery, output, the two passes, and the end of the run.
#pragma once

#include "driver/messages.h"

// Runs the tool on the command line `argc`/`argv` (the program name first, then exactly one
// argument: the prefix). Prints every message itself and returns the exit status.
ExitStatus Run(int argc, const char* const* argv);
