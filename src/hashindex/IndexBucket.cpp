#include "IndexBucket.h"

#include "BitIO.h"
#include "IndexFormat.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hashindex::bucket {

namespace {

using namespace format;

constexpr unsigned HighMax = 32;

unsigned RemainderBits(HashKind kind) {
    return unsigned(BytesOf(kind)) * 8 - 20;
}

// A compact entry: its kept bits, right-aligned, and its count.
struct Kept {
    std::uint64_t key;
    std::uint64_t count;
};

[[noreturn]] void Damaged(const char *what) {
    throw IndexError(std::string("Indexdatei beschädigt: ") + what);
}

// The counts of the entries while they are walked in order: each entry's
// field of w1 bits; for a field of all ones the next second-tier field of
// w2 bits (none when w2 is 0); for all ones there too, the next varint.
struct CountCursor {
    const std::uint8_t *counts;
    unsigned w1;
    const std::uint8_t *second; // second-tier fields
    unsigned w2;
    const std::uint8_t *varints, *end;
    std::uint64_t secondAt = 0; // second-tier fields read

    std::uint64_t Next(std::uint64_t index) {
        const std::uint64_t escape1 = (std::uint64_t(1) << w1) - 1;
        const std::uint64_t bit = index * w1;
        const std::uint64_t field = counts[bit / 8] >> (bit % 8) & escape1;
        if (field < escape1)
            return field + 1;
        std::uint64_t count = escape1 + 1;
        if (w2 != 0) {
            const std::uint64_t escape2 = (std::uint64_t(1) << w2) - 1;
            const std::uint64_t at = secondAt++ * w2;
            if (second + at / 8 >= varints)
                Damaged("Bereich ungültig");
            const std::uint64_t more = second[at / 8] >> (at % 8) & escape2;
            count += more;
            if (more < escape2)
                return count;
        }
        std::uint64_t more = 0;
        if (!GetVarint(varints, end, more))
            Damaged("Bereich ungültig");
        return count + more;
    }
};

// The bits of a hash after its prefix, left-aligned in three words, `first`,
// `second` and `third`: 64, 64 and 12 bits for SHA-1, 64 and 44 for NTLM.
// The same three words (and names) as Walk gives and PutHash takes.
struct Remainder {
    std::uint64_t first = 0, second = 0, third = 0;

    static Remainder Of(const Hash &hash, HashKind kind) {
        const std::uint64_t a = LoadBigEndian64(hash.data() + 2);
        std::uint64_t b = LoadBigEndian64(hash.data() + 10);
        std::uint64_t c = std::uint64_t(hash[18]) << 56 | std::uint64_t(hash[19]) << 48;
        if (kind == HashKind::Ntlm) // 16 bytes: the last two of b and all of c are not hash
            b &= ~std::uint64_t(0xffff), c = 0;
        return {a << 4 | b >> 60, b << 4 | c >> 60, c << 4};
    }
};

// How the low bits of a remainder (all but its first h) are stored: as one
// number, least significant bits first, cut where the remainder's words
// are: the 12 bits of the third word (SHA-1 only), the second word (64
// bits, 44 for NTLM), then the first word without its h high bits. The
// widths of the three pieces:
struct LowWidths {
    unsigned first, second, third;
    LowWidths(HashKind kind, unsigned h)
        : first(64 - h)
        , second(kind == HashKind::Ntlm ? 44 : 64)
        , third(kind == HashKind::Ntlm ? 0 : 12) {}
};

// A remainder's low bits as those pieces, each right-aligned.
struct LowBits {
    std::uint64_t first, second, third;

    static LowBits Of(const Remainder &r, const LowWidths &widths) {
        return {widths.first == 64 ? r.first : r.first & ((std::uint64_t(1) << widths.first) - 1),
                widths.second == 64 ? r.second : r.second >> (64 - widths.second),
                widths.third == 0 ? 0 : r.third >> (64 - widths.third)};
    }
};

} // namespace

unsigned Form::RemainderBits() const {
    return keptBits != 0 ? keptBits : bucket::RemainderBits(kind);
}

std::uint64_t Form::KeptOf(const Hash &hash) const {
    return bits::KeptOf(hash, keptBits);
}

Layout Layout::Of(const Form &form, std::uint64_t n, unsigned h, unsigned w) {
    Layout layout;
    layout.upperBits = n + (std::uint64_t(1) << h);
    layout.lowBits = form.RemainderBits() - h;
    layout.upper = layout.counts + (n * w + 7) / 8;
    layout.low = layout.upper + (layout.upperBits + 7) / 8;
    layout.escapes = layout.low + (n * layout.lowBits + 7) / 8;
    return layout;
}

namespace {

using bits::BitWriter;
using bits::Field;
using bits::WideField;

// Count fields hold count - 1; the field of all ones says "see the escapes".
// Flags the lowest bit of every all-ones field of width w in a word.
std::uint64_t AllOnesFields(std::uint64_t x, unsigned w) {
    switch (w) {
    case 1:
        return x;
    case 2:
        return x & x >> 1 & 0x5555555555555555ull;
    case 4:
        x &= x >> 1;
        return x & x >> 2 & 0x1111111111111111ull;
    default:
        x &= x >> 1;
        x &= x >> 2;
        return x & x >> 4 & 0x0101010101010101ull;
    }
}

// Escapes among the first `bits` bits of the count fields.
std::uint64_t EscapesIn(const std::uint8_t *counts, std::uint64_t bits, unsigned w) {
    std::uint64_t escapes = 0;
    std::uint64_t at = 0;
    for (; at + 64 <= bits; at += 64)
        escapes += PopCount(AllOnesFields(Load64(counts + at / 8), w));
    if (at < bits) {
        const std::uint64_t mask = (std::uint64_t(1) << (bits - at)) - 1;
        escapes += PopCount(AllOnesFields(Load64(counts + at / 8) & mask, w));
    }
    return escapes;
}

// Ones among the first `bits` bits of a bit stream.
std::uint64_t OnesIn(const std::uint8_t *stream, std::uint64_t bits) {
    std::uint64_t ones = 0;
    std::uint64_t at = 0;
    for (; at + 64 <= bits; at += 64)
        ones += PopCount(Load64(stream + at / 8));
    if (at < bits)
        ones +=
            unsigned(PopCount(Load64(stream + at / 8) & ((std::uint64_t(1) << (bits - at)) - 1)));
    return ones;
}

// Position of the set bit of rank r (0-based) in x, which has more than r.
unsigned SelectInWord(std::uint64_t x, unsigned r) {
    for (; r > 0; --r)
        x &= x - 1;
    return unsigned(std::countr_zero(x));
}

// The number of high bits that makes the bucket smallest: each entry costs
// its low bits and one set bit, every high value one clear bit.
unsigned ChooseHighBits(std::uint64_t n, unsigned remainderBits) {
    unsigned best = 0;
    std::uint64_t bestCost = UINT64_MAX;
    // The cost falls until 2^h passes n / ln 2, below bit_width(n) + 1.
    const unsigned last = std::min({remainderBits, HighMax, unsigned(std::bit_width(n)) + 1});
    for (unsigned h = 0; h <= last; ++h) {
        const std::uint64_t cost = n * (remainderBits - h) + n + (std::uint64_t(1) << h);
        if (cost < bestCost)
            best = h, bestCost = cost;
    }
    return best;
}

// The count field width (1, 2, 4 or 8 bits) that makes fields and escapes
// smallest. Counts fall into classes by the escape thresholds 1, 3, 15 and
// 255 and by 383 (= 255 + 128), which is enough to tell one-byte escape
// varints from longer ones (priced at two) closely enough to choose by.
template <class Line> unsigned ChooseCountBits(std::span<const Line> entries) {
    std::uint64_t atLeast[5] = {0, 0, 0, 0, 0}; // counts - 1 of at least 1, 3, 15, 255, 383
    for (const Line &entry : entries) {
        const std::uint64_t v = entry.count - 1;
        atLeast[0] += v >= 1;
        atLeast[1] += v >= 3;
        atLeast[2] += v >= 15;
        atLeast[3] += v >= 255;
        atLeast[4] += v >= 383;
    }
    const std::uint64_t classes[6] = {entries.size() - atLeast[0], atLeast[0] - atLeast[1],
                                      atLeast[1] - atLeast[2],     atLeast[2] - atLeast[3],
                                      atLeast[3] - atLeast[4],     atLeast[4]};
    unsigned best = 1;
    std::uint64_t bestCost = UINT64_MAX;
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned w = 1u << i; // escapes classes above i
        std::uint64_t cost = entries.size() * w;
        for (unsigned c = i + 1; c < 6; ++c)
            cost += classes[c] * 8 * (c <= 3 || (c == 4 && w == 8) ? 1 : 2);
        if (cost < bestCost)
            best = w, bestCost = cost;
    }
    return best;
}

// The count widths of a compact bucket: w1 bits for every entry, w2 for
// each whose w1 bits are all ones (0: none, a varint follows at once).
struct CountWidths {
    unsigned w1, w2;
};

// The widths (w1 of 1, 2, 4 or 8; w2 of 0, 1, 2, 4 or 8) that make a compact
// bucket's counts smallest. Every cost is a sum over "values (count - 1) of
// at least t" for a few dozen thresholds t: the values are sorted into the
// classes those thresholds make, through a table, and the sums read off.
// Varints of three bytes and more are priced at three.
template <class Line> CountWidths ChooseTieredCounts(std::span<const Line> entries) {
    static constexpr unsigned Widths1[] = {1, 2, 4, 8}, Widths2[] = {0, 1, 2, 4, 8};
    static constexpr std::size_t MaxClasses = 1 + 4 * 5 * 3;
    // A choice of widths with the thresholds that price it: an escape (the
    // field all ones), a varint, one of two bytes, one of three; each as its
    // index among the sorted thresholds.
    struct Choice {
        CountWidths widths;
        std::size_t escape, varint, twoBytes, threeBytes;
    };
    struct Thresholds {
        std::vector<std::uint64_t> values; // sorted
        std::vector<std::uint8_t> classOf; // of every value below the last threshold
        std::vector<Choice> choices;
        Thresholds() {
            const auto varint = [](unsigned w1, unsigned w2) {
                return ((std::uint64_t(1) << w1) - 1) + ((std::uint64_t(1) << w2) - 1);
            };
            for (const unsigned w1 : Widths1)
                for (const unsigned w2 : Widths2)
                    for (const std::uint64_t above : {0, 128, 16384})
                        values.push_back(varint(w1, w2) + above);
            std::sort(values.begin(), values.end());
            values.erase(std::unique(values.begin(), values.end()), values.end());
            const auto index = [this](std::uint64_t t) {
                return std::size_t(std::lower_bound(values.begin(), values.end(), t) -
                                   values.begin());
            };
            for (const unsigned w1 : Widths1)
                for (const unsigned w2 : Widths2) {
                    const std::uint64_t v = varint(w1, w2);
                    choices.push_back({{w1, w2},
                                       index(varint(w1, 0)),
                                       index(v),
                                       index(v + 128),
                                       index(v + 16384)});
                }
            classOf.resize(values.back());
            for (std::uint64_t v = 0, c = 0; v < values.back(); ++v) {
                while (values[c] <= v)
                    ++c;
                classOf[v] = std::uint8_t(c);
            }
        }
    };
    static const Thresholds thresholds;
    const std::size_t classes = thresholds.values.size() + 1;
    // The class of a value is the number of thresholds at or below it.
    std::array<std::uint64_t, MaxClasses> inClass{};
    for (const Line &entry : entries) {
        const std::uint64_t v = entry.count - 1;
        ++inClass[v < thresholds.classOf.size() ? thresholds.classOf[v] : classes - 1];
    }
    std::array<std::uint64_t, MaxClasses> atLeast{}; // values of at least threshold i
    std::uint64_t sum = 0;
    for (std::size_t c = classes; c-- > 1;)
        atLeast[c - 1] = sum += inClass[c];
    CountWidths best{1, 0};
    std::uint64_t bestCost = UINT64_MAX;
    for (const Choice &choice : thresholds.choices) {
        const std::uint64_t cost =
            entries.size() * choice.widths.w1 + atLeast[choice.escape] * choice.widths.w2 +
            8 * (atLeast[choice.varint] + atLeast[choice.twoBytes] + atLeast[choice.threeBytes]);
        if (cost < bestCost)
            best = choice.widths, bestCost = cost;
    }
    return best;
}

// Count fields never straddle a word (W divides 64): a word's fields are
// gathered and stored at once. One copy per width, so that the shifts and
// the escape value are constants. With Varints, the escapes go to
// `escapes` (returns their end); without, a second tier follows
// (PutSecondTier).
template <unsigned W, bool Varints, class Line>
std::uint8_t *PutCounts(std::span<const Line> entries, std::uint8_t *counts,
                        std::uint8_t *escapes) {
    constexpr std::uint64_t Escape = (std::uint64_t(1) << W) - 1;
    constexpr std::size_t PerWord = 64 / W;
    const auto field = [&](const Line &entry) __attribute__((always_inline)) {
        const std::uint64_t value = entry.count - 1;
        if constexpr (Varints) {
            // An escape's varint, almost always one byte, is stored without
            // asking whether there is one.
            const std::uint64_t extra = value >= Escape ? value - Escape : 0;
            if (extra >= 0x80) [[unlikely]] {
                escapes = PutVarint(escapes, extra);
            } else {
                *escapes = std::uint8_t(extra);
                escapes += value >= Escape;
            }
        }
        return std::min(value, Escape);
    };
    std::size_t i = 0;
    for (; i + PerWord <= entries.size(); i += PerWord, counts += 8) {
        std::uint64_t word = 0;
        for (unsigned k = 0; k < PerWord; ++k)
            word |= field(entries[i + k]) << (k * W);
        Store64(counts, word);
    }
    if (i < entries.size()) {
        std::uint64_t word = 0;
        for (unsigned shift = 0; i < entries.size(); ++i, shift += W)
            word |= field(entries[i]) << shift;
        Store64(counts, word);
    }
    return escapes;
}

// The second tier after first-tier fields of w1 bits: a field of w2 bits
// for each first-tier escape, then a varint for each of those that is all
// ones, at `out`; returns the end.
template <class Line>
std::uint8_t *PutSecondTier(std::span<const Line> entries, CountWidths widths, std::uint8_t *out) {
    const std::uint64_t escape1 = (std::uint64_t(1) << widths.w1) - 1;
    const std::uint64_t escape2 = (std::uint64_t(1) << widths.w2) - 1;
    BitWriter fields(out);
    std::uint64_t escapes = 0;
    for (const Line &entry : entries) {
        // Without a branch: whether a count escapes is as good as random.
        const std::uint64_t value = entry.count - 1;
        const bool escaped = value >= escape1;
        fields.Put(escaped ? std::min(value - escape1, escape2) : 0, escaped ? widths.w2 : 0);
        escapes += escaped;
    }
    fields.Finish();
    std::uint8_t *varints = out + (escapes * widths.w2 + 7) / 8;
    for (const Line &entry : entries)
        if (entry.count - 1 >= escape1 + escape2)
            varints = PutVarint(varints, entry.count - 1 - escape1 - escape2);
    return varints;
}

// Count fields of w1 bits, and the escapes to `escapes` (returns their end):
// varints at once, or with w2 a second tier before them.
template <class Line>
std::uint8_t *PutCountsOfWidth(std::span<const Line> entries, CountWidths widths,
                               std::uint8_t *counts, std::uint8_t *escapes) {
    if (widths.w2 != 0) {
        const unsigned w = widths.w1;
        w == 1   ? PutCounts<1, false>(entries, counts, escapes)
        : w == 2 ? PutCounts<2, false>(entries, counts, escapes)
        : w == 4 ? PutCounts<4, false>(entries, counts, escapes)
                 : PutCounts<8, false>(entries, counts, escapes);
        return PutSecondTier(entries, widths, escapes);
    }
    const unsigned w = widths.w1;
    return w == 1   ? PutCounts<1, true>(entries, counts, escapes)
           : w == 2 ? PutCounts<2, true>(entries, counts, escapes)
           : w == 4 ? PutCounts<4, true>(entries, counts, escapes)
                    : PutCounts<8, true>(entries, counts, escapes);
}

// The upper bitmap: entry i's set bit is at its high value + i; the words
// between set bits and the clear bits after the last are cleared first.
template <class HighOf>
void PutUpper(std::uint8_t *upperAt, std::size_t n, unsigned h, HighOf &&highOf) {
    std::memset(upperAt, 0, (n + (std::size_t(1) << h) + 7) / 8);
    std::uint64_t word = 0, wordAt = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t bit = highOf(i) + i;
        word = (bit >> 6 == wordAt ? word : 0) | std::uint64_t(1) << (bit & 63);
        wordAt = bit >> 6;
        Store64(upperAt + 8 * wordAt, word);
    }
}

// The three parts of a bucket's entries, each a bit stream written in place
// a word at a time, one pass a part. Each pass stores whole words, up to 8
// bytes into the next part, which is written after it. The escapes go to
// `escapes`; returns their end.
template <HashKind Kind>
std::uint8_t *PutEntries(std::span<const text::ListLine> entries, unsigned h, unsigned w,
                         std::uint8_t *countsAt, std::uint8_t *upperAt, std::uint8_t *lowAt,
                         std::uint8_t *escapes) {
    std::uint8_t *const escapesEnd = PutCountsOfWidth(entries, {w, 0}, countsAt, escapes);
    // A hash's remainder (its bits after the prefix) begins at bit 20 of its
    // first word.
    PutUpper(upperAt, entries.size(), h, [&](std::size_t i) {
        return (entries[i].first >> (44 - h)) & ((std::uint64_t(1) << h) - 1);
    });

    // Low bits, least significant first: SHA-1's last 12 bits, the 64 (NTLM:
    // 44) before them, then the first word's bits after the high value.
    BitWriter lows(lowAt);
    const unsigned firstBits = 64 - h;
    const std::uint64_t firstMask = ~std::uint64_t(0) >> h;
    for (const text::ListLine &entry : entries) {
        if constexpr (Kind == HashKind::Sha1) {
            lows.Put(entry.third & 0xfff, 12);
            lows.Put64(entry.second << 20 | entry.third >> 12);
        } else {
            lows.Put(entry.second & ((std::uint64_t(1) << 44) - 1), 44);
        }
        lows.Put((entry.first << 20 | entry.second >> 44) & firstMask, firstBits);
    }
    lows.Finish();
    return escapesEnd;
}

// The same for compact entries: the kept bits are the remainder.
std::uint8_t *PutKept(std::span<const Kept> entries, unsigned h, CountWidths widths,
                      unsigned lowBits, std::uint8_t *countsAt, std::uint8_t *upperAt,
                      std::uint8_t *lowAt, std::uint8_t *escapes) {
    std::uint8_t *const escapesEnd = PutCountsOfWidth(entries, widths, countsAt, escapes);
    PutUpper(upperAt, entries.size(), h, [&](std::size_t i) { return entries[i].key >> lowBits; });
    BitWriter lows(lowAt);
    const std::uint64_t lowMask = (std::uint64_t(1) << lowBits) - 1; // lowBits <= 40
    for (const Kept &entry : entries)
        lows.Put(entry.key & lowMask, lowBits);
    lows.Finish();
    return escapesEnd;
}

// Codes a bucket of entries (text::ListLine or Kept) of the form's remainder
// bits; see Encode.
template <class Line>
void EncodeLines(ByteBuffer &out, std::uint32_t prefix, const Form &form,
                 std::span<const Line> entries, const RangeMeta &meta) {
    if (entries.empty() && meta.etag.empty() && meta.lastModified.empty())
        return; // an empty bucket takes no bytes
    const HashKind kind = form.kind;
    const std::uint64_t n = entries.size();
    const unsigned h = n == 0 ? 0 : ChooseHighBits(n, form.RemainderBits());
    // A compact bucket's counts may take a second tier; an exact one's are
    // coded as ever.
    CountWidths widths{1, 0};
    if (n > 0) {
        if constexpr (std::is_same_v<Line, Kept>)
            widths = ChooseTieredCounts(entries);
        else
            widths.w1 = ChooseCountBits(entries);
    }
    const unsigned w = widths.w1;
    const Layout layout = Layout::Of(form, n, h, w);
    // Header, parts, the 8 bytes the last part's writer may run over, and
    // room for the escapes (a second-tier byte, at most 10 bytes of varint
    // and 8 bytes the second tier's writer may run over) after that.
    const std::size_t headBytes = 4 + 3 * 10 + meta.etag.size() + meta.lastModified.size() + 2;
    const std::size_t partBytes = n == 0 ? 0 : layout.escapes;
    std::uint8_t *const start = out.Room(headBytes + partBytes + 8 + 11 * n + 8);

    std::uint8_t *p = PutVarint(start + 4, n);
    p = PutVarint(p, meta.etag.size());
    p = std::copy(meta.etag.begin(), meta.etag.end(), p);
    p = PutVarint(p, meta.lastModified.size());
    p = std::copy(meta.lastModified.begin(), meta.lastModified.end(), p);
    if (n > 0) {
        *p++ = std::uint8_t(h);
        *p++ = std::uint8_t(widths.w1 | widths.w2 << 4);
        std::uint8_t *const escapesAt = p + partBytes;
        std::uint8_t *const scratch = escapesAt + 8;
        std::uint8_t *escapesEnd;
        if constexpr (std::is_same_v<Line, Kept>)
            escapesEnd = PutKept(entries, h, widths, layout.lowBits, p + layout.counts,
                                 p + layout.upper, p + layout.low, scratch);
        else if (kind == HashKind::Ntlm)
            escapesEnd = PutEntries<HashKind::Ntlm>(entries, h, w, p + layout.counts,
                                                    p + layout.upper, p + layout.low, scratch);
        else
            escapesEnd = PutEntries<HashKind::Sha1>(entries, h, w, p + layout.counts,
                                                    p + layout.upper, p + layout.low, scratch);
        p = std::copy(scratch, escapesEnd, escapesAt); // after the run-over of the low bits
    }
    const std::size_t size = std::size_t(p - start);
    Store32(start, std::uint32_t(ChecksumOf({start + 4, size - 4}, prefix)));
    out.Resize(out.size() + size);
}

// The kept bits of sorted entries, those that agree in them merged into one
// with the larger count; into a buffer of the thread that serves again. The
// span lasts until the thread's next call: Encode codes it before it returns
// and calls this once.
template <class Source, class KeyOf>
std::span<const Kept> KeptEntries(std::span<const Source> entries, KeyOf &&keyOf) {
    thread_local std::vector<Kept> kept;
    kept.clear();
    kept.reserve(entries.size());
    for (const Source &entry : entries) {
        const std::uint64_t key = keyOf(entry);
        if (!kept.empty() && kept.back().key == key)
            kept.back().count = std::max(kept.back().count, entry.count);
        else
            kept.push_back({key, entry.count});
    }
    return kept;
}

} // namespace

std::uint64_t Encode(ByteBuffer &out, std::uint32_t prefix, const Form &form,
                     std::span<const text::ListLine> entries, const RangeMeta &meta) {
    if (!form.Compact()) {
        EncodeLines(out, prefix, form, entries, meta);
        return entries.size();
    }
    const unsigned shift = 64 - form.keptBits;
    const std::span<const Kept> kept = KeptEntries(entries, [shift](const text::ListLine &line) {
        return (line.first << 20 | line.second >> 44) >> shift;
    });
    EncodeLines(out, prefix, form, kept, meta);
    return kept.size();
}

std::uint64_t Encode(ByteBuffer &out, std::uint32_t prefix, const Form &form,
                     std::span<const Entry> entries, const RangeMeta &meta) {
    if (form.Compact()) {
        const std::span<const Kept> kept =
            KeptEntries(entries, [&form](const Entry &entry) { return form.KeptOf(entry.hash); });
        EncodeLines(out, prefix, form, kept, meta);
        return kept.size();
    }
    std::vector<text::ListLine> lines(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        lines[i] = text::ListLine::Of(entries[i].hash, entries[i].count);
    EncodeLines(out, prefix, form, std::span<const text::ListLine>(lines), meta);
    return entries.size();
}

Reader::Reader(const std::uint8_t *begin, const std::uint8_t *end, std::uint32_t prefix,
               const Form &form, bool verify)
    : FPrefix(prefix)
    , FKind(form.kind)
    , FKeptBits(form.keptBits) {
    if (begin == end)
        return;
    if (end - begin < 4)
        Damaged("Bereich zu kurz");
    FBegin = begin;
    FEnd = end;
    if (verify && std::uint32_t(ChecksumOf({begin + 4, std::size_t(end - begin - 4)}, prefix)) !=
                      Load32(begin))
        Damaged("Prüfsumme eines Bereichs stimmt nicht");

    const std::uint8_t *p = begin + 4;
    std::uint64_t etagLength = 0, lastModifiedLength = 0;
    if (!GetVarint(p, end, FCount) || !GetVarint(p, end, etagLength) ||
        etagLength > std::uint64_t(end - p))
        Damaged("Bereichskopf ungültig");
    FEtag = {reinterpret_cast<const char *>(p), std::size_t(etagLength)};
    p += etagLength;
    if (!GetVarint(p, end, lastModifiedLength) || lastModifiedLength > std::uint64_t(end - p))
        Damaged("Bereichskopf ungültig");
    FLastModified = {reinterpret_cast<const char *>(p), std::size_t(lastModifiedLength)};
    p += lastModifiedLength;
    if (FCount == 0) {
        if (p != end)
            Damaged("Bereichsgröße stimmt nicht");
        return;
    }

    if (end - p < 2)
        Damaged("Bereichskopf ungültig");
    FHighBits = *p++;
    // Count widths: the low four bits the field's, the high four a compact
    // bucket's second tier.
    FCountBits = *p & 0x0f;
    FSecondBits = *p++ >> 4;
    const unsigned remainderBits = form.RemainderBits();
    const auto widthOk = [](unsigned w) { return w == 1 || w == 2 || w == 4 || w == 8; };
    if (FHighBits > std::min(remainderBits, HighMax) || !widthOk(FCountBits) ||
        (FSecondBits != 0 && (!form.Compact() || !widthOk(FSecondBits))))
        Damaged("Bereichskopf ungültig");

    // Every entry takes at least two bits (a count field and a set bit), so
    // the layout's products cannot overflow.
    const std::uint64_t left = std::uint64_t(end - p);
    if (FCount / 4 > left)
        Damaged("Bereichsgröße stimmt nicht");
    const Layout layout = Layout::Of(form, FCount, FHighBits, FCountBits);
    if (layout.escapes > left)
        Damaged("Bereichsgröße stimmt nicht");
    FUpperBits = layout.upperBits;
    FLowBits = layout.lowBits;
    FCounts = p + layout.counts;
    FUpper = p + layout.upper;
    FLow = p + layout.low;
    FEscapes = p + layout.escapes; // the escapes fill the rest
    FEscapesEnd = end;

    if (!verify)
        return;
    // The bit counts that answers rely on: one set bit per entry in the upper
    // bitmap (so every high value has its clear bit, the last one closing
    // the bitmap), one varint per escape. Reads stay in bounds without them.
    if (OnesIn(FUpper, FUpperBits) != FCount ||
        (FUpper[(FUpperBits - 1) / 8] >> ((FUpperBits - 1) % 8) & 1) != 0)
        Damaged("Bereich ungültig");
    const std::uint8_t *const varints = Varints();
    std::uint64_t ends = 0;
    for (const std::uint8_t *e = varints; e < FEscapesEnd; ++e)
        ends += *e < 0x80;
    const std::uint64_t escapes = EscapesIn(FCounts, FCount * FCountBits, FCountBits);
    const std::uint64_t wanted =
        FSecondBits == 0 ? escapes : EscapesIn(FEscapes, escapes * FSecondBits, FSecondBits);
    if (ends != wanted || (FEscapesEnd > varints && FEscapesEnd[-1] >= 0x80))
        Damaged("Bereich ungültig");
}

const std::uint8_t *Reader::Varints() const {
    if (FSecondBits == 0)
        return FEscapes;
    const std::uint64_t escapes = EscapesIn(FCounts, FCount * FCountBits, FCountBits);
    const std::uint64_t bytes = (escapes * FSecondBits + 7) / 8;
    if (bytes > std::uint64_t(FEscapesEnd - FEscapes))
        Damaged("Bereich ungültig");
    return FEscapes + bytes;
}

std::uint64_t Reader::CountAt(std::uint64_t index) const {
    const std::uint64_t escape = (std::uint64_t(1) << FCountBits) - 1;
    const std::uint64_t field = Field(FCounts, index * FCountBits, FCountBits);
    if (field < escape)
        return field + 1;
    std::uint64_t skip = EscapesIn(FCounts, index * FCountBits, FCountBits);
    std::uint64_t count = escape + 1;
    if (FSecondBits != 0) {
        // The second tier's field of this escape; all ones: a varint too,
        // after as many as there are all-ones fields before it.
        const std::uint64_t escape2 = (std::uint64_t(1) << FSecondBits) - 1;
        const std::uint64_t at = skip * FSecondBits;
        if (at / 8 >= std::uint64_t(FEscapesEnd - FEscapes))
            Damaged("Bereich ungültig");
        const std::uint64_t second = Field(FEscapes, at, FSecondBits);
        count += second;
        if (second < escape2)
            return count;
        skip = EscapesIn(FEscapes, at, FSecondBits);
    }
    const std::uint8_t *p = Varints();
    for (; skip > 0 && p < FEscapesEnd; ++p)
        skip -= *p < 0x80;
    std::uint64_t extra = 0;
    if (!GetVarint(p, FEscapesEnd, extra))
        Damaged("Bereich ungültig");
    return count + extra;
}

int Reader::CompareLow(std::uint64_t index, const std::uint64_t *low) const {
    const LowWidths widths(FKind, FHighBits);
    const std::uint64_t at = index * FLowBits;
    const std::uint64_t stored[3] = {
        WideField(FLow, at + widths.third + widths.second, widths.first),
        WideField(FLow, at + widths.third, widths.second),
        widths.third == 0 ? 0 : Field(FLow, at, widths.third)};
    for (int i = 0; i < 3; ++i)
        if (stored[i] != low[i])
            return stored[i] < low[i] ? -1 : 1;
    return 0;
}

std::uint64_t Reader::StartOf(std::uint64_t high) const {
    // The entries of this high value are the set bits after its clear bit
    // number `high` (counted from 1): find that clear bit.
    std::uint64_t position = 0;
    if (high > 0) {
        std::uint64_t wanted = high;
        for (;; position += 64) {
            if (position >= FUpperBits)
                Damaged("Bereich ungültig");
            const std::uint64_t clear = ~Load64(FUpper + position / 8);
            const auto found = std::uint64_t(PopCount(clear));
            if (found >= wanted) {
                position += SelectInWord(clear, unsigned(wanted - 1)) + 1;
                break;
            }
            wanted -= found;
        }
    }
    return position;
}

std::optional<std::uint64_t> Reader::LookupKept(const Hash &hash) const {
    const std::uint64_t key = Form{FKind, FKeptBits}.KeptOf(hash);
    const std::uint64_t high = key >> FLowBits; // FLowBits <= 40
    const std::uint64_t low = key & ((std::uint64_t(1) << FLowBits) - 1);
    const std::uint64_t near = std::min((high * FCount) >> FHighBits, FCount - 1);
    __builtin_prefetch(FLow + near * FLowBits / 8);
    std::uint64_t position = StartOf(high);
    for (std::uint64_t index = position - high;
         position < FUpperBits && index < FCount && (FUpper[position / 8] >> (position % 8) & 1);
         ++position, ++index) {
        const std::uint64_t stored = Field(FLow, index * FLowBits, FLowBits);
        if (stored == low)
            return CountAt(index);
        if (stored > low)
            break;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Reader::Lookup(const Hash &hash) const {
    if (FCount == 0)
        return std::nullopt;
    if (FKeptBits != 0)
        return LookupKept(hash);
    const Remainder r = Remainder::Of(hash, FKind);
    const std::uint64_t high = FHighBits == 0 ? 0 : r.first >> (64 - FHighBits);
    // Hashes are spread evenly: the entries of this high value are near
    // entry high * n / 2^h. Asking for their low bits now overlaps that miss
    // with the search of the upper bitmap.
    const std::uint64_t near = std::min((high * FCount) >> FHighBits, FCount - 1);
    __builtin_prefetch(FLow + near * FLowBits / 8);
    __builtin_prefetch(FLow + near * FLowBits / 8 + 64);
    const LowBits low = LowBits::Of(r, LowWidths(FKind, FHighBits));
    const std::uint64_t pieces[3] = {low.first, low.second, low.third};
    std::uint64_t position = StartOf(high);
    for (std::uint64_t index = position - high;
         position < FUpperBits && index < FCount && (FUpper[position / 8] >> (position % 8) & 1);
         ++position, ++index) {
        const int order = CompareLow(index, pieces);
        if (order == 0)
            return CountAt(index);
        if (order > 0)
            break;
    }
    return std::nullopt;
}

namespace {

#if !defined(__SSE2__)
// Two upper-case hex digits for each byte value.
constexpr std::array<char, 512> HexPairs = [] {
    std::array<char, 512> pairs{};
    for (unsigned i = 0; i < 256; ++i) {
        pairs[2 * i] = "0123456789ABCDEF"[i >> 4];
        pairs[2 * i + 1] = "0123456789ABCDEF"[i & 15];
    }
    return pairs;
}();
#endif

// Sixteen upper-case hex digits of `v`, most significant first, stored at `out`.
inline void PutHex16(char *out, std::uint64_t v) {
#if defined(__SSE2__)
    // Bytes most significant first, each split in its two nibbles, all
    // sixteen turned into digits at once.
    const __m128i bytes = _mm_cvtsi64_si128(std::int64_t(__builtin_bswap64(v)));
    const __m128i mask = _mm_set1_epi8(0x0f);
    const __m128i nibbles = _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(bytes, 4), mask),
                                              _mm_and_si128(bytes, mask));
    const __m128i letters =
        _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('A' - '0' - 10));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                     _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters));
#else
    for (int i = 0; i < 8; ++i)
        std::memcpy(out + 2 * i, HexPairs.data() + 2 * (v >> (56 - 8 * i) & 0xff), 2);
#endif
}

constexpr char DigitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233"
                              "34353637383940414243444546474849505152535455565758596061626364656667"
                              "6869707172737475767778798081828384858687888990919293949596979899";

// The decimal digits of `v` at `out`; returns the end.
inline char *PutDecimal(char *out, std::uint64_t v) {
    if (v < 10) {
        *out = char('0' + v);
        return out + 1;
    }
    if (v < 100) {
        std::memcpy(out, DigitPairs + 2 * v, 2);
        return out + 2;
    }
    char digits[20];
    char *p = digits + sizeof digits;
    for (; v >= 100; v /= 100)
        std::memcpy(p -= 2, DigitPairs + 2 * (v % 100), 2);
    if (v >= 10)
        std::memcpy(p -= 2, DigitPairs + 2 * v, 2);
    else
        *--p = char('0' + v);
    const std::size_t length = std::size_t(digits + sizeof digits - p);
    std::memcpy(out, p, length);
    return out + length;
}

} // namespace

template <HashKind Kind, class Visit> void Reader::Walk(Visit &&visit) const {
    constexpr unsigned thirdBits = Kind == HashKind::Ntlm ? 0 : 12;
    constexpr unsigned secondBits = Kind == HashKind::Ntlm ? 44 : 64;
    const unsigned firstBits = 64 - FHighBits;
    CountCursor counts{FCounts, FCountBits, FEscapes, FSecondBits, Varints(), FEscapesEnd};
    std::uint64_t index = 0;
    std::uint64_t at = 0; // index * FLowBits
    for (std::uint64_t word = 0; index < FCount; word += 64) {
        if (word >= FUpperBits)
            Damaged("Bereich ungültig");
        std::uint64_t ones = Load64(FUpper + word / 8);
        for (; ones != 0 && index < FCount; ones &= ones - 1, ++index, at += FLowBits) {
            const std::uint64_t position = word + unsigned(std::countr_zero(ones));
            if (position >= FUpperBits)
                Damaged("Bereich ungültig");
            const std::uint64_t high = position - index;
            // Shifted in two steps: h = 0 shifts the (zero) high value out.
            const std::uint64_t first = (high << (63 - FHighBits)) << 1 |
                                        WideField(FLow, at + thirdBits + secondBits, firstBits);
            const std::uint64_t second = WideField(FLow, at + thirdBits, secondBits)
                                         << (64 - secondBits);
            const std::uint64_t third =
                thirdBits == 0 ? 0 : Field(FLow, at, thirdBits) << (64 - thirdBits);
            const std::uint64_t count = counts.Next(index);
            visit(first, second, third, count);
        }
    }
}

template <class Visit> void Reader::WalkKept(Visit &&visit) const {
    CountCursor counts{FCounts, FCountBits, FEscapes, FSecondBits, Varints(), FEscapesEnd};
    std::uint64_t index = 0;
    for (std::uint64_t word = 0; index < FCount; word += 64) {
        if (word >= FUpperBits)
            Damaged("Bereich ungültig");
        std::uint64_t ones = Load64(FUpper + word / 8);
        for (; ones != 0 && index < FCount; ones &= ones - 1, ++index) {
            const std::uint64_t position = word + unsigned(std::countr_zero(ones));
            if (position >= FUpperBits)
                Damaged("Bereich ungültig");
            const std::uint64_t key =
                (position - index) << FLowBits | Field(FLow, index * FLowBits, FLowBits);
            const std::uint64_t count = counts.Next(index);
            // A damaged high value may not fit the kept bits: it is cut off.
            visit(key << (64 - FKeptBits), std::uint64_t(0), std::uint64_t(0), count);
        }
    }
}

namespace {

// The hash of a prefix and its remainder's words (as Remainder keeps them):
// the prefix's 20 bits and the remainder after them; the bytes past an NTLM
// hash stay as they are.
void PutHash(Hash &hash, std::uint32_t prefix, HashKind kind, std::uint64_t first,
             std::uint64_t second, std::uint64_t third) {
    StoreBigEndian64(hash.data(), std::uint64_t(prefix) << 44 | first >> 20);
    StoreBigEndian64(hash.data() + 8, first << 44 | second >> 20);
    if (kind == HashKind::Sha1)
        StoreBigEndian32(hash.data() + 16, std::uint32_t((second << 44 | third >> 20) >> 32));
}

} // namespace

void Reader::ForEach(const std::function<void(const Hash &, std::uint64_t)> &visit) const {
    Hash hash{};
    const auto call = [&](std::uint64_t first, std::uint64_t second, std::uint64_t third,
                          std::uint64_t count) {
        PutHash(hash, FPrefix, FKind, first, second, third);
        visit(hash, count);
    };
    if (FKeptBits != 0)
        WalkKept(call);
    else if (FKind == HashKind::Ntlm)
        Walk<HashKind::Ntlm>(call);
    else
        Walk<HashKind::Sha1>(call);
}

void Reader::AppendEntries(std::vector<Entry> &out) const {
    if (FCount == 0)
        return;
    out.reserve(out.size() + FCount);
    const auto add = [&](std::uint64_t first, std::uint64_t second, std::uint64_t third,
                         std::uint64_t count) {
        Entry &entry = out.emplace_back();
        PutHash(entry.hash, FPrefix, FKind, first, second, third);
        entry.count = count;
    };
    if (FKeptBits != 0)
        WalkKept(add);
    else if (FKind == HashKind::Ntlm)
        Walk<HashKind::Ntlm>(add);
    else
        Walk<HashKind::Sha1>(add);
}

void Reader::AppendText(std::string &out) const {
    if (FKeptBits != 0)
        throw IndexError(CompactHasNoRanges);
    if (FCount == 0)
        return;
    // Sized once for the longest lines (suffix, ':', 20 digits, CRLF) and 16
    // bytes that the hex of a line's last word may write past it.
    constexpr std::size_t LongestLine = 35 + 1 + 20 + 2;
    const std::size_t start = out.size();
    out.resize(start + FCount * LongestLine + 16);
    char *p = out.data() + start;
    if (FKind == HashKind::Ntlm) {
        Walk<HashKind::Ntlm>(
            [&](std::uint64_t first, std::uint64_t second, std::uint64_t, std::uint64_t count) {
                PutHex16(p, first);
                PutHex16(p + 16, second); // 44 bits: 11 digits
                p[27] = ':';
                p = PutDecimal(p + 28, count);
                std::memcpy(p, "\r\n", 2);
                p += 2;
            });
    } else {
        Walk<HashKind::Sha1>([&](std::uint64_t first, std::uint64_t second, std::uint64_t third,
                                 std::uint64_t count) {
            PutHex16(p, first);
            PutHex16(p + 16, second);
            PutHex16(p + 32, third); // 12 bits: 3 digits
            p[35] = ':';
            p = PutDecimal(p + 36, count);
            std::memcpy(p, "\r\n", 2);
            p += 2;
        });
    }
    out.resize(std::size_t(p - out.data()) - 2); // no line break after the last line
}

std::uint64_t Reader::Fingerprint() const {
    if (FBegin == FEnd)
        return 0;
    // Each word goes through a multiply and a shift before the next one is
    // added, so that no change of a few words cancels out (the bucket's
    // stored checksum is a sum, built for damage, not for telling versions
    // apart).
    const auto mix = [](std::uint64_t hash, std::uint64_t word) {
        hash = (hash ^ word) * 0x9e3779b97f4a7c15ull;
        return hash ^ (hash >> 29);
    };
    const std::size_t size = std::size_t(FEnd - FBegin);
    std::uint64_t hash = 0xcbf29ce484222325ull ^ size;
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8)
        hash = mix(hash, Load64(FBegin + at));
    std::uint64_t tail = 0;
    for (std::size_t i = size; i > at; --i)
        tail = (tail << 8) | FBegin[i - 1];
    return mix(mix(hash, tail), hash >> 32) | 1; // never 0, which means empty
}

} // namespace hashindex::bucket
