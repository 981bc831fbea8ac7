/*
 * Puts names to the queue's codes, looks up which events an item's state allows, and keeps lists
 * of the parts of a file that arrived. addRange builds such a list in order with gaps between its
 * ranges, missingRanges walks it for what is left to copy, and rangesText writes it as text.
 * rangesFromText accepts only lists that keep the same rules, so one read back can go on to
 * addRange and missingRanges.
 */
#include "operations/QueueItem.h"

#include <algorithm>
#include <charconv>

namespace tarn {
namespace {

// More pieces than any transfer makes; a row that claims more is damaged.
constexpr std::size_t kMaxRanges = 1 << 16;

// from_chars stops at the first character it cannot use, so the end check is what turns away
// "12x". A value too large for 64 bits fails too.
std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return v;
}

} // namespace

const char* queueStateName(QueueState state) {
    switch (state) {
    case QueueState::Queued:
        return "Queued";
    case QueueState::Running:
        return "Running";
    case QueueState::Failed:
        return "Failed";
    case QueueState::Done:
        return "Done";
    }
    return "Unknown";
}

std::optional<QueueState> queueStateOf(std::int64_t code) {
    for (const QueueState s : kQueueStates) {
        if (static_cast<std::int64_t>(s) == code)
            return s;
    }
    return std::nullopt;
}

// The check relies on the codes running without a gap from Download to OnThisMachine.
std::optional<TransferDirection> transferDirectionOf(std::int64_t code) {
    if (code < static_cast<std::int64_t>(TransferDirection::Download) ||
        code > static_cast<std::int64_t>(TransferDirection::OnThisMachine))
        return std::nullopt;
    return static_cast<TransferDirection>(code);
}

const char* queueEventName(QueueEvent event) {
    switch (event) {
    case QueueEvent::Start:
        return "start";
    case QueueEvent::Finish:
        return "finish";
    case QueueEvent::Fail:
        return "fail";
    case QueueEvent::Stop:
        return "stop";
    case QueueEvent::Retry:
        return "retry";
    case QueueEvent::Remove:
        return "remove";
    case QueueEvent::MoveUp:
        return "move up";
    case QueueEvent::MoveDown:
        return "move down";
    }
    return "unknown";
}

const QueueTransition* findTransition(QueueState from, QueueEvent event) {
    for (const QueueTransition& t : kQueueTransitions) {
        if (t.from == from && t.event == event)
            return &t;
    }
    return nullptr;
}

// Adding 10-20 to 0-10, 20-30, 40-50 starts at 0-10, which ends where the new range begins, takes
// in 20-30 as well and leaves 0-30, 40-50. The search is binary, so ranges must already be in
// order.
void addRange(std::vector<ByteRange>& ranges, ByteRange range) {
    if (range.begin < 0 || range.end <= range.begin)
        return;
    // The first range that ends at or after the new one's start may join it.
    auto first = std::lower_bound(ranges.begin(), ranges.end(), range.begin,
                                  [](const ByteRange& r, std::int64_t at) { return r.end < at; });
    auto last = first;
    while (last != ranges.end() && last->begin <= range.end) {
        range.begin = std::min(range.begin, last->begin);
        range.end = std::max(range.end, last->end);
        ++last;
    }
    // When nothing was joined this erases nothing and gives the place to insert at, so the order
    // holds either way.
    first = ranges.erase(first, last);
    ranges.insert(first, range);
}

// Ranges 10-20 and 30-40 with size 35 give 0-10 and 20-30. An unknown size of -1 gives an empty
// list, which therefore does not prove that the file is complete.
std::vector<ByteRange> missingRanges(const std::vector<ByteRange>& ranges, std::int64_t size) {
    std::vector<ByteRange> missing;
    std::int64_t at = 0;
    for (const ByteRange& r : ranges) {
        if (at >= size)
            break;
        if (r.begin > at)
            missing.push_back({at, std::min(r.begin, size)});
        at = std::max(at, r.end);
    }
    if (at < size)
        missing.push_back({at, size});
    return missing;
}

std::string rangesText(const std::vector<ByteRange>& ranges) {
    std::string text;
    for (const ByteRange& r : ranges) {
        if (!text.empty())
            text += ',';
        text += std::to_string(r.begin) + '-' + std::to_string(r.end);
    }
    return text;
}

// Empty text is a valid empty list, but "0-5," fails on the empty piece after its comma, and
// "0-5,5-9" fails because addRange would have joined the two.
std::optional<std::vector<ByteRange>> rangesFromText(std::string_view text) {
    std::vector<ByteRange> ranges;
    if (text.empty())
        return ranges;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        const std::size_t dash = piece.find('-');
        if (dash == std::string_view::npos)
            return std::nullopt;
        const auto begin = number(piece.substr(0, dash));
        const auto end = number(piece.substr(dash + 1));
        // In order, apart and not empty, as addRange leaves them.
        if (!begin || !end || *begin < 0 || *end <= *begin ||
            (!ranges.empty() && *begin <= ranges.back().end) || ranges.size() >= kMaxRanges)
            return std::nullopt;
        ranges.push_back({*begin, *end});
        if (comma == std::string_view::npos)
            return ranges;
        text.remove_prefix(comma + 1);
    }
}

} // namespace tarn
