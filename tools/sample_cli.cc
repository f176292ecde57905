/*
 * Turns the command line into SampleOptions: a kind, an output directory, then pairs of option and
 * value. ParseSampleArgs collects everything in a local copy and assigns it to the caller's
 * options only at the end, so a failure leaves them unchanged and sets `error`. The helpers only
 * return false, and the text of the error is put together in ParseSampleArgs.
 */
#include "sample_cli.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>

#include "sample_time.h"

namespace velmarod_tools {
namespace {

constexpr int kMaxStreams = 1000;

// A whole decimal number within [low, high], nothing else.
template <typename Number>
bool ParseNumber(std::string_view text, Number low, Number high, Number& value) {
    Number result = 0;
    // from_chars takes no leading space or plus sign and stops at the first character that does
    // not fit, so `end` must be the end of the text: "12x" and an empty text both fail.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (ec != std::errc() || end != text.data() + text.size() || result < low || result > high) {
        return false;
    }
    value = result;
    return true;
}

// Numbers in the list start at 1, so 2 sets skip[1]. A repeated number changes nothing, while an
// empty item, as in "1,,2" or after a final comma, is refused.
bool ParseSkipList(std::string_view list, std::array<bool, kSegmentCount>& skip) {
    for (;;) {
        const std::size_t comma = list.find(',');
        int number = 0;
        if (!ParseNumber(list.substr(0, comma), 1, kSegmentCount, number)) return false;
        skip[static_cast<std::size_t>(number - 1)] = true;
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

// Applies one of the five options and its value; false when the value is bad.
bool ApplyOption(std::string_view option, std::string_view value, SampleOptions& parsed) {
    if (option == "--time") {
        parsed.timeStamp = value;
        // The parsed time serves only as a check; the stamp is kept as text.
        return ParseTimeStamp(value).has_value();
    }
    if (option == "--skip") return ParseSkipList(value, parsed.skip);
    if (option == "--streams") return ParseNumber(value, 1, kMaxStreams, parsed.streams);
    if (option == "--seed") {
        // Both bounds need the type of the seed, because ParseNumber deduces a single type from
        // all of them.
        return ParseNumber(value, std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max(),
                           parsed.seed);
    }
    // option == "--size"
    return ParseNumber(value, kSegmentCount, kMaxSize, parsed.size) &&
           parsed.size % kSegmentCount == 0;
}

}  // namespace

bool ParseSampleArgs(int argc, const char* const* argv, SampleOptions& options,
                     std::string& error) {
    SampleOptions parsed;
    if (argc < 3) {
        error = "missing arguments";
        return false;
    }
    const std::string_view kind = argv[1];
    if (kind == "ir") {
        parsed.kind = SampleKind::kInfrared;
    } else if (kind == "vis") {
        parsed.kind = SampleKind::kVisible;
    } else {
        error = "unknown kind '" + std::string(kind) + "' (ir or vis)";
        return false;
    }
    parsed.outputDir = argv[2];
    if (parsed.outputDir.empty()) {
        error = "empty output directory";
        return false;
    }
    // The word after an option is taken as its value even if it starts with dashes. When an option
    // is repeated the last value wins, except that --skip lists add up.
    for (int i = 3; i < argc; i += 2) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) {
            error = "missing value after " + std::string(option);
            return false;
        }
        // ApplyOption treats any name it does not recognise as --size, so unknown options have to
        // be stopped here.
        if (option != "--time" && option != "--skip" && option != "--streams" &&
            option != "--seed" && option != "--size") {
            error = "unknown option " + std::string(option);
            return false;
        }
        const std::string_view value = argv[i + 1];
        if (!ApplyOption(option, value, parsed)) {
            error = "bad value '" + std::string(value) + "' for " + std::string(option);
            return false;
        }
    }
    options = parsed;
    return true;
}

}  // namespace velmarod_tools
