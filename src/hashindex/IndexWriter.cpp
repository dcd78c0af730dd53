#include "IndexWriter.h"

#include "HashIndex.h"
#include "IndexBucket.h"
#include "IndexFormat.h"
#include "IndexText.h"

#include <chrono>
#include <cstring>

namespace hashindex {

using namespace format;

namespace {

// Longer header values are no ETag or date a server sends.
constexpr std::size_t MetaMax = 1024;

// Keeps a text of at most `limit` bytes, cut before a UTF-8 sequence that
// would not fit whole.
std::string Clip(std::string text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    while (end > 0 && (std::uint8_t(text[end]) & 0xc0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

HashKind CheckedKind(HashKind kind) {
    if (kind != HashKind::Sha1 && kind != HashKind::Ntlm)
        throw IndexError("Unbekannte Hash-Art");
    return kind;
}

SourceInfo WithTime(SourceInfo source) {
    if (source.createdUnix == 0)
        source.createdUnix = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    return source;
}

} // namespace

IndexWriter::IndexWriter(const std::filesystem::path &file, HashKind kind, SourceInfo source)
    : FKind(CheckedKind(kind))
    , FSource(WithTime(std::move(source)))
    , FTemp(file) {
    FTemp.Skip(DataOffset); // header and contents, written at the end
    FToc.Room(TocSize);
    FToc.Resize(TocSize);
}

void IndexWriter::Place(std::uint32_t prefix, std::size_t bytes, std::uint64_t entries) {
    if (prefix < FNextPrefix)
        throw IndexError("Bereiche nicht in aufsteigender Reihenfolge");
    for (; FNextPrefix <= prefix; ++FNextPrefix)
        Store64(FToc.data() + 8 * FNextPrefix, FPosition);
    FPosition += bytes;
    FEntryCount += entries;
}

void IndexWriter::Emit(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return; // an empty buffer may have no bytes at all
    FTemp.Append(bytes.data(), bytes.size());
    FDataSum.Update(bytes.data(), bytes.size());
}

void IndexWriter::Finish() {
    if (FTemp.Position() != FPosition)
        throw IndexError("Index unvollständig geschrieben");
    for (; FNextPrefix <= PrefixCount; ++FNextPrefix) // the last entry: where the data end
        Store64(FToc.data() + 8 * FNextPrefix, FPosition);
    const std::uint64_t dataEnd = FPosition;
    FTemp.Append(TrailerMagic, TrailerSize);
    FTemp.WriteAt(TocOffset, FToc.data(), FToc.size());

    std::uint8_t header[HeaderSize] = {};
    std::memcpy(header + field::Magic, Magic, sizeof Magic);
    Store32(header + field::Version, Version);
    header[field::Kind] = std::uint8_t(FKind);
    Store64(header + field::EntryCount, FEntryCount);
    Store64(header + field::FileSize, dataEnd + TrailerSize);
    Store64(header + field::DataEnd, dataEnd);
    Store64(header + field::Created, std::uint64_t(FSource.createdUnix));
    Store64(header + field::TocChecksum, ChecksumOf(FToc.Bytes()));
    Store64(header + field::DataChecksum, FDataSum.Final());
    const std::string origin = Clip(FSource.origin, OriginMax);
    Store32(header + field::OriginLength, std::uint32_t(origin.size()));
    std::memcpy(header + OriginOffset, origin.data(), origin.size());
    Store64(header + field::HeaderChecksum, ChecksumOf({header, HeaderSize}));
    FTemp.WriteAt(0, header, HeaderSize);
    FTemp.Commit();
}

struct IndexBuilder::Impl {
    Impl(const std::filesystem::path &file, HashKind kind, SourceInfo source)
        : writer(file, kind, std::move(source)) {}

    IndexWriter writer;
    ByteBuffer bucket; // the range being coded; its memory serves again
    bool committed = false;
};

IndexBuilder::IndexBuilder(const std::filesystem::path &file, HashKind kind, SourceInfo source)
    : FImpl(std::make_unique<Impl>(file, kind, std::move(source))) {}

IndexBuilder::~IndexBuilder() = default;

void IndexBuilder::AddRange(std::uint32_t prefix, std::span<const Entry> entries,
                            const RangeMeta &meta) {
    Impl &impl = *FImpl;
    if (impl.committed)
        throw IndexError("Index ist schon abgeschlossen");
    if (prefix >= PrefixCount || prefix < impl.writer.NextPrefix())
        throw IndexError("Bereiche nicht in aufsteigender Reihenfolge");
    if (meta.etag.size() > MetaMax || meta.lastModified.size() > MetaMax)
        throw IndexError("ETag oder Last-Modified eines Bereichs zu lang");
    const std::size_t bytes = HashBytes(impl.writer.Kind());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (Prefix(entries[i].hash) != prefix)
            throw IndexError("Eintrag gehört nicht zu seinem Bereich");
        if (entries[i].count == 0)
            throw IndexError("Eintrag mit Anzahl 0");
        if (i > 0) {
            const int order = text::Compare(entries[i - 1].hash, entries[i].hash, bytes);
            if (order == 0)
                throw IndexError("Bereich mit doppeltem Hash");
            if (order > 0)
                throw IndexError("Bereich nicht aufsteigend sortiert");
        }
    }
    impl.bucket.clear();
    bucket::Encode(impl.bucket, prefix, impl.writer.Kind(), entries, meta);
    impl.writer.Place(prefix, impl.bucket.size(), entries.size());
    impl.writer.Emit(impl.bucket.Bytes());
}

void IndexBuilder::Commit() {
    if (FImpl->committed)
        throw IndexError("Index ist schon abgeschlossen");
    FImpl->committed = true;
    FImpl->writer.Finish();
}

} // namespace hashindex
