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

bucket::Form CheckedForm(HashKind kind, unsigned keptBits) {
    if (kind != HashKind::Sha1 && kind != HashKind::Ntlm)
        throw IndexError("Unbekannte Hash-Art");
    if (keptBits != 0 && (keptBits < KeptBitsMin || keptBits > KeptBitsMax))
        throw IndexError("Ein kompakter Index behält " + std::to_string(KeptBitsMin) + " bis " +
                         std::to_string(KeptBitsMax) + " Bits nach dem Präfix, nicht " +
                         std::to_string(keptBits));
    return {kind, keptBits};
}

SourceInfo WithTime(SourceInfo source) {
    if (source.createdUnix == 0)
        source.createdUnix = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    return source;
}

} // namespace

IndexWriter::IndexWriter(const std::filesystem::path &file, HashKind kind, SourceInfo source,
                         unsigned keptBits)
    : FForm(CheckedForm(kind, keptBits))
    , FSource(WithTime(std::move(source)))
    , FTemp(file)
    , FPosition(DataOffsetOf(FForm.Compact())) {
    FTemp.Skip(FPosition); // header and contents, written at the end
    const std::size_t tocSize = TocSizeOf(FForm.Compact());
    FToc.Room(tocSize);
    FToc.Resize(tocSize);
}

void IndexWriter::SetStart(std::uint32_t prefix, std::uint64_t position) {
    if (!FForm.Compact()) {
        Store64(FToc.data() + 8 * prefix, position);
        return;
    }
    std::uint8_t *const groups = FToc.data();
    std::uint8_t *const starts = groups + (RangeStartsOffset - GroupsOffset);
    if (prefix % GroupRanges == 0) {
        Store64(groups + 8 * (prefix / GroupRanges), position);
        if (prefix < PrefixCount)
            Store32(starts + 4 * prefix, 0);
        return;
    }
    const std::uint64_t fromGroup = position - Load64(groups + 8 * (prefix / GroupRanges));
    if (fromGroup > UINT32_MAX)
        throw IndexError("Ein kompakter Index fasst höchstens 4 GiB in " +
                         std::to_string(GroupRanges) + " aufeinanderfolgenden Bereichen");
    Store32(starts + 4 * prefix, std::uint32_t(fromGroup));
}

void IndexWriter::Place(std::uint32_t prefix, std::size_t bytes, std::uint64_t entries,
                        std::uint64_t merged) {
    if (prefix < FNextPrefix)
        throw IndexError("Bereiche nicht in aufsteigender Reihenfolge");
    for (; FNextPrefix <= prefix; ++FNextPrefix)
        SetStart(FNextPrefix, FPosition);
    FPosition += bytes;
    FEntryCount += entries;
    FMerged += merged;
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
        SetStart(FNextPrefix, FPosition);
    const std::uint64_t dataEnd = FPosition;
    FTemp.Append(TrailerMagic, TrailerSize);
    FTemp.WriteAt(TocOffset, FToc.data(), FToc.size());

    std::uint8_t header[HeaderSize] = {};
    std::memcpy(header + field::Magic, Magic, sizeof Magic);
    Store32(header + field::Version, FForm.Compact() ? CompactVersion : Version);
    header[field::Kind] = std::uint8_t(FForm.kind);
    if (FForm.Compact()) { // an exact index keeps these bytes zero, as ever
        header[field::Form] = CompactForm;
        header[field::KeptBits] = std::uint8_t(FForm.keptBits);
        Store64(header + field::Merged, FMerged);
    }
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
    Impl(const std::filesystem::path &file, HashKind kind, SourceInfo source, unsigned keptBits)
        : writer(file, kind, std::move(source), keptBits) {}

    IndexWriter writer;
    ByteBuffer bucket; // the range being coded; its memory serves again
    bool committed = false;
};

IndexBuilder::IndexBuilder(const std::filesystem::path &file, HashKind kind, SourceInfo source,
                           unsigned keptBits)
    : FImpl(std::make_unique<Impl>(file, kind, std::move(source), keptBits)) {}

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
    const std::uint64_t coded =
        bucket::Encode(impl.bucket, prefix, impl.writer.Form(), entries, meta);
    impl.writer.Place(prefix, impl.bucket.size(), coded, entries.size() - coded);
    impl.writer.Emit(impl.bucket.Bytes());
}

void IndexBuilder::Commit() {
    if (FImpl->committed)
        throw IndexError("Index ist schon abgeschlossen");
    FImpl->committed = true;
    FImpl->writer.Finish();
}

} // namespace hashindex
