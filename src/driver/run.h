// The run of velmarod: command line, discovery, output, the two passes, and the end of the run.
#pragma once

#include "outcome/outcome.h"

// Runs the tool on the command line `argc`/`argv` (the program name first, then exactly one
// argument: the prefix) with `threads` threads (1: everything on the calling thread), and returns
// how it ended, without printing anything. The outcome and the output are the same for any number
// of threads.
Outcome Join(int argc, const char* const* argv, int threads = 1);

// Runs the tool as Join does with ThreadCount() threads, prints the outcome's message on standard
// error and returns the exit status.
ExitStatus Run(int argc, const char* const* argv);
