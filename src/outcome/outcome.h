// Every exit status and every message text of velmarod, in one place, and the outcome that each
// step of a run hands back to the driver, which alone prints it.
//
// Messages go to standard error, one line each, exactly as written here; a %d is always a
// segment number (1..10). Nothing is ever written to standard output.
#pragma once

#include <string>

// The process exit status; its values are the tool's interface to calling scripts.
enum class ExitStatus : int {
    kNormal = 0,       // normal end, and also the usage case
    kOutputOpen = 1,   // the output file cannot be created
    kSegmentOpen = 2,  // a segment file, or a decompressing stream on it, cannot be opened
    kSegmentRead = 3,  // a read from a segment failed, or its header cannot be used
    kOutputWrite = 4,  // a write to the output failed
    kNoSegment = 5,    // no segment file was found
};

inline constexpr char kUsage[] = "velmarod (input file name of HRIT data)\n";
inline constexpr char kNoInputFile[] = "No input file!\n";
inline constexpr char kOpenOutputError[] = "open output file error!\n";
inline constexpr char kOpenInputError[] = "open input(%d) file error!\n";
inline constexpr char kReadHeaderError[] = "read header(%d) error!\n";
inline constexpr char kWriteHeaderError[] = "write header error!\n";
inline constexpr char kWriteCompensationError[] = "write compensation error!\n";
inline constexpr char kWriteTimeError[] = "write time error!\n";
inline constexpr char kWriteQualityError[] = "write quality error!\n";
inline constexpr char kReadImageError[] = "read image(%d) error!\n";
inline constexpr char kWriteImageError[] = "write image(%d) error!\n";
inline constexpr char kWriteOutputError[] = "write output file error!\n";
inline constexpr char kNormalEnd[] = "Normal end (%d-%d).\n";

// How a run, or one of its passes, ended: the exit status and the message to print, if any.
struct Outcome {
    ExitStatus status = ExitStatus::kNormal;
    const char* message = nullptr;  // one of the texts above, or none
    int position = -1;              // the segment (0..9) that the message's %d names, by its number
    int lastPosition = -1;          // the segment that the second %d names (the normal end only)
};

// A pass that went through: the run goes on.
inline Outcome Continue() { return {}; }

// A failure that ends the run with `status`, and `message` (none when null), whose %d names the
// segment at `position` (0..9), when it names one.
inline Outcome Failure(ExitStatus status, const char* message = nullptr, int position = -1) {
    return {status, message, position, -1};
}

// Whether the run goes on after `outcome`.
inline bool Succeeded(const Outcome& outcome) {
    return outcome.status == ExitStatus::kNormal && outcome.message == nullptr;
}

// The message of `outcome` as printed, the segment numbers (position + 1) filled in; empty when
// it has none.
std::string MessageText(const Outcome& outcome);
