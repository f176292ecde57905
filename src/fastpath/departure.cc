/*
 * Maps a departure value to a fixed text through one switch; the chain's tests append that text to
 * their step strings, so a changed spelling here changes what those strings must match.
 */
#include "fastpath/departure.h"

// Returns string literals, which live as long as the program: nothing is allocated or locked, and
// the caller frees nothing. In Steps, kLevelMismatch from a kLibbzip2 step gives
// "L:level-mismatch".
const char* DepartureName(Departure departure) {
    switch (departure) {
        case Departure::kNone:
            return "none";
        case Departure::kHeaderRefused:
            return "header-refused";
        case Departure::kHeaderBlockRefused:
            return "header-block-refused";
        case Departure::kTooManyMagics:
            return "too-many-magics";
        case Departure::kBlockRefused:
            return "block-refused";
        case Departure::kLevelMismatch:
            return "level-mismatch";
        case Departure::kNoStreamHeader:
            return "no-stream-header";
        case Departure::kNoMagic:
            return "no-magic";
        case Departure::kBadStreamEnd:
            return "bad-stream-end";
        case Departure::kHeaderBeyondStream:
            return "header-beyond-stream";
        case Departure::kStreamBehindBand:
            return "stream-behind-band";
        // RunFastPath can put this one and kNoMemory straight into its report, before a FastJoin
        // exists to record them.
        case Departure::kNoRoom:
            return "no-room";
        case Departure::kNoMemory:
            return "no-memory";
        case Departure::kNoThread:
            return "no-thread";
        case Departure::kSegmentNotOpened:
            return "segment-not-opened";
        case Departure::kSegmentReadFailed:
            return "segment-read-failed";
        case Departure::kHeaderUnreadable:
            return "header-unreadable";
        case Departure::kRecordsNotKept:
            return "records-not-kept";
        case Departure::kHeaderUnusable:
            return "header-unusable";
        case Departure::kNoLines:
            return "no-lines";
        case Departure::kBeyondBand:
            return "beyond-band";
        case Departure::kShortBand:
            return "short-band";
        case Departure::kLibbzip2Failed:
            return "libbzip2-failed";
        case Departure::kWriteFailed:
            return "write-failed";
        // Set after RunUnits returns, when the stop flag is clear but AllJoined is false.
        case Departure::kUnfinished:
            return "unfinished";
    }
    // Reached when no case matches; not null, so Steps can still append it to a std::string.
    return "?";
}
