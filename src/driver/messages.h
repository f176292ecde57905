// Every exit status and every message text of velmarod, in one place.
//
// Messages go to standard error, one line each, exactly as written here; a %d is always a
// segment number (1..10). Nothing is ever written to standard output.
#pragma once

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

// Prints a message that has no number.
void Say(const char* text);

// Prints a message whose %d is the segment number of position `position` (0..9).
void SayForSegment(const char* format, int position);
