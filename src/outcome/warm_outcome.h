// Every exit status and message text of velmarod-warm, in one place. Its main() alone prints
// them, on standard error; nothing goes to standard output.
#pragma once

// The process exit status.
enum class WarmStatus : int {
    kCached = 0,     // every segment named is in the cache
    kNotCached = 1,  // one or more are not (a line for each says why)
    kUsage = 2,      // no segment named, or no cache named (VELMAROD_CACHE unset or empty)
};

inline constexpr char kWarmUsage[] = "usage: VELMAROD_CACHE=DIR velmarod-warm SEGMENT...\n";
// One line for each segment that is not in the cache: its name, then why.
inline constexpr char kWarmNotCached[] = "velmarod-warm: %s: not cached: %s\n";

// Why a segment is not in the cache (WarmEnd, warm.h).
inline constexpr char kWhyNoDirectory[] =
    "the cache directory cannot be opened, or is not private to this user";
inline constexpr char kWhyNotOpened[] = "it cannot be opened";
inline constexpr char kWhyNotRegular[] = "it is not a regular file";
inline constexpr char kWhyNotRead[] = "it cannot be read";
inline constexpr char kWhyNotClean[] = "it does not decode cleanly to its end";
inline constexpr char kWhyHeaderBeyondStream[] =
    "its header records do not end inside its first bzip2 stream";
inline constexpr char kWhyChanged[] = "it changed while it was read";
inline constexpr char kWhyNotStored[] =
    "the cache did not take it (a failed write, a full disk, or more than VELMAROD_CACHE_MB)";
inline constexpr char kWhyNoMemory[] = "memory ran short";
