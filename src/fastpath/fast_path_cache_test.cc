// The fast path with a cache of decoded segments: which bands come from entries, which segments
// are stored, and that a hit that cannot give its band hands the join back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "cache/store.h"
#include "fast_path_testing.h"
#include "io/descriptor.h"

namespace {

using fast_path_testing::Content;

struct CachedJoin {
    fixture::TempDir dir;
    cache::Store store;
    std::string prefix = (dir.path / "img_").string();

    CachedJoin() {
        cache::Settings settings;
        settings.directory = (dir.path / "cache").string();
        EXPECT_TRUE(cache::OpenStore(settings, store));
    }
    std::string Segment(int number) const {
        return prefix + "0" + (number < 10 ? "0" : "") + std::to_string(number) + ".bz2";
    }
    fast_path_testing::FastJoined Join(int threads) {
        fast_path_testing::FastJoined joined;
        OpenedSegments opened;
        const SegmentSet segments = Discover(prefix, &opened);
        File output = OpenFile(prefix, "wb");
        static CombinedHeader header;
        joined.end =
            RunFastPath(segments, opened, output.get(), threads, header, &joined.report, &store);
        output.reset();
        joined.output = fixture::ReadFile(prefix);
        return joined;
    }
    std::string EntryOf(int number) {
        const Descriptor file(open(Segment(number).c_str(), O_RDONLY));
        cache::SegmentKey key;
        cache::Entry entry;
        cache::LookUp(store, file.fd, false, key, entry);
        return store.directory + "/" + cache::HexOf(key.digest);
    }
};

TEST(FastPathCache, StoresWhatItDecodesAndCopiesWhatItFinds) {
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        CachedJoin join;
        // Segments of several blocks and streams, two chunks of an entry each, and one missing.
        for (const int number : {1, 2, 4}) {
            const std::string content = Content(number, 8 * 32767, 32767);
            fixture::WriteFile(join.Segment(number),
                               number == 2 ? fixture::CompressPieces(content, {150000})
                                           : fixture::Compress(content));
        }
        const std::string reference = fast_path_testing::JoinOnce(join.prefix, 1, false).output;

        fast_path_testing::FastJoined cold = join.Join(threads);
        EXPECT_EQ(cold.end, FastPathEnd::kJoined) << DepartureName(cold.report.departure);
        EXPECT_EQ(cold.report.entriesStored, 3);
        EXPECT_EQ(cold.report.segmentsFromCache, 0);
        EXPECT_TRUE(cold.output == reference);

        fast_path_testing::FastJoined warm = join.Join(threads);
        EXPECT_EQ(warm.end, FastPathEnd::kJoined);
        EXPECT_EQ(warm.report.entriesStored, 0);
        EXPECT_EQ(warm.report.segmentsFromCache, 3);
        EXPECT_EQ(warm.report.blocksDecoded, 0);
        EXPECT_TRUE(warm.output == reference);

        std::filesystem::remove(join.EntryOf(2));
        fast_path_testing::FastJoined one = join.Join(threads);
        EXPECT_EQ(one.report.entriesStored, 1);
        EXPECT_EQ(one.report.segmentsFromCache, 2);
        EXPECT_TRUE(one.output == reference);

        // A chunk of the records changed in place: the segment is decoded, its entry written anew.
        const auto change = [&](int number, off_t at) {
            const Descriptor entry(open(join.EntryOf(number).c_str(), O_RDWR));
            const unsigned char byte = 0x5A;
            ASSERT_EQ(pwrite(entry.fd, &byte, 1, at), 1);
        };
        change(4, 10);
        fast_path_testing::FastJoined records = join.Join(threads);
        EXPECT_EQ(records.end, FastPathEnd::kJoined);
        EXPECT_EQ(records.report.segmentsFromCache, 2);
        EXPECT_EQ(records.report.entriesStored, 1);
        EXPECT_TRUE(records.output == reference);
        // A later chunk changed after the look-up checked the trailer: the join is handed back,
        // and the passes meet the same bytes as without a cache.
        change(4, 262200);
        fast_path_testing::FastJoined damaged = join.Join(threads);
        EXPECT_EQ(damaged.end, FastPathEnd::kHandedBack);
        EXPECT_EQ(damaged.report.departure, Departure::kCacheUnusable);
    }
}

// A segment that the fast path hands to libbzip2, or that fails, is not stored.
TEST(FastPathCache, StoresNoSegmentThatItDoesNotDecodeWhole) {
    CachedJoin join;
    fixture::WriteFile(join.Segment(1), fixture::Compress(Content(1)));
    const std::string cut = fixture::Compress(Content(2));
    fixture::WriteFile(join.Segment(2), cut.substr(0, cut.size() - 8));
    const fast_path_testing::FastJoined run = join.Join(2);
    EXPECT_EQ(run.end, FastPathEnd::kHandedBack);
    EXPECT_EQ(run.report.entriesStored, 0);
    std::size_t names = 0;
    for (const auto& item : std::filesystem::directory_iterator(join.store.directory)) {
        (void)item;
        ++names;
    }
    EXPECT_EQ(names, 0u);
}

}  // namespace
