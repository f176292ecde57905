// The standard descriptors 0, 1 and 2 of the process.
#pragma once

// Opens each of the descriptors 0, 1 and 2 that is closed on /dev/null (0 for reading, 1 and 2
// for writing). Started with one of them closed, the process would otherwise get it for the next
// file it opens (the output, say), and a message meant for standard error would land in that file.
// Best effort: a descriptor that cannot be opened stays closed.
void OpenClosedStandardDescriptors();
