#include "sample_bzip2.h"

#include <algorithm>

#include "io/file.h"

namespace velmarod_tools {
namespace {

constexpr int kBlockSize100k = 9;
constexpr std::size_t kOutChunk = 1 << 16;

bool StartStream(Bzip2Writer& writer) {
    writer.stream = bz_stream{};
    if (BZ2_bzCompressInit(&writer.stream, kBlockSize100k, 0, 0) != BZ_OK) return false;
    writer.active = true;
    return true;
}

// Runs the compressor with `action` until it has taken all input (BZ_RUN) or ended the
// stream (BZ_FINISH), writing what it produces.
bool Pump(Bzip2Writer& writer, int action) {
    for (;;) {
        writer.stream.next_out = writer.out.data();
        writer.stream.avail_out = static_cast<unsigned>(writer.out.size());
        const int status = BZ2_bzCompress(&writer.stream, action);
        const std::size_t produced = writer.out.size() - writer.stream.avail_out;
        if (produced > 0 &&
            !WriteItem(writer.file, reinterpret_cast<const unsigned char*>(writer.out.data()),
                       produced)) {
            return false;
        }
        writer.compressed += produced;
        if (action == BZ_RUN) {
            if (status != BZ_RUN_OK) return false;
            if (writer.stream.avail_in == 0) return true;
        } else {
            if (status == BZ_STREAM_END) return true;
            if (status != BZ_FINISH_OK) return false;
        }
    }
}

bool EndStream(Bzip2Writer& writer) {
    if (!Pump(writer, BZ_FINISH)) return false;
    BZ2_bzCompressEnd(&writer.stream);
    writer.active = false;
    return true;
}

// Ends the stream being written and begins the next one for as long as the bytes taken have
// reached the offset of the stream (empty streams included), up to the last stream.
bool AdvanceParts(Bzip2Writer& writer) {
    while (writer.written == writer.ends[writer.part] && writer.part + 1 < writer.ends.size()) {
        if (!EndStream(writer) || !StartStream(writer)) return false;
        ++writer.part;
    }
    return true;
}

}  // namespace

Bzip2Writer::~Bzip2Writer() {
    if (active) BZ2_bzCompressEnd(&stream);
}

bool StartBzip2(Bzip2Writer& writer, std::FILE* file, const std::vector<std::uint64_t>& ends) {
    writer.file = file;
    writer.ends = ends;
    writer.part = 0;
    writer.written = 0;
    writer.compressed = 0;
    writer.out.resize(kOutChunk);
    return !ends.empty() && StartStream(writer) && AdvanceParts(writer);
}

bool WriteBzip2(Bzip2Writer& writer, const unsigned char* data, std::size_t n) {
    while (n > 0) {
        const std::uint64_t end = writer.ends[writer.part];
        if (writer.written == end) return false;  // past the last offset
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(n, end - writer.written));
        writer.stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
        writer.stream.avail_in = static_cast<unsigned>(take);
        if (!Pump(writer, BZ_RUN)) return false;
        data += take;
        n -= take;
        writer.written += take;
        if (!AdvanceParts(writer)) return false;
    }
    return true;
}

bool FinishBzip2(Bzip2Writer& writer) {
    return writer.active && writer.written == writer.ends.back() && EndStream(writer);
}

}  // namespace velmarod_tools
