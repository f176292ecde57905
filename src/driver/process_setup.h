// What the process sets up before anything else: its standard descriptors, its memory.
#pragma once

// Opens each of the descriptors 0, 1 and 2 that is closed on /dev/null (0 for reading, 1 and 2
// for writing). Started with one of them closed, the process would otherwise get it for the next
// file it opens (the output, say), and a message meant for standard error would land in that file.
// Best effort: a descriptor that cannot be opened stays closed.
void OpenClosedStandardDescriptors();

// Sets up the memory of the process so that what is freed is there for what comes next: every large
// block (a decompressor's, of 0.4 to 3.6 MB) is mapped on its own and handed back to the system
// when freed, never carved from the heap, so that streams opened and closed in any order leave no
// holes behind; and all threads share one heap, so that nothing of theirs stays taken when they
// end.
void SetUpMemory();

// Has a write beyond the file size limit (ulimit -f) fail as a write to a full disk does, and be
// reported so, instead of ending the process with SIGXFSZ.
void IgnoreFileSizeSignal();
