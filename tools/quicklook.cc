// velmarod-quicklook: writes a reduced PNG view of a joined HRIT image, so that a person can
// see at a glance that the bands are in order and where a missing band was filled.
//
//   velmarod-quicklook JOINED_FILE OUT.png
//
// Exit status: 0 done, 1 the input is not a readable HRIT image or the PNG could not be
// written (one line on standard error), 2 bad arguments (usage line on standard error).
#include <cstdio>
#include <string>

#include "quicklook_png.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: velmarod-quicklook JOINED_FILE OUT.png\n", stderr);
        return 2;
    }
    std::string error;
    if (!velmarod_tools::WriteQuicklook(argv[1], argv[2], error)) {
        std::fprintf(stderr, "velmarod-quicklook: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    return 0;
}
