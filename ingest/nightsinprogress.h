#pragma once
// The recorded sequences (downloaded nights) whose chunks are arriving on /night: which measures
// of each have come, kept in a JSON file beside the spool so that a sequence whose chunks span a
// restart of the service still becomes a night. A sequence is complete once its measures 0 to
// its last chunk's end came; it then becomes the night row an import makes of it.

#include "recordingreader.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kyrane {

class ArchiveStore;
struct NightChunk;

/// The sequences under way, by station, file and number.
class NightsInProgress {
public:
    /// Reads what a run before this one left at `path` (where save() writes); a file that cannot
    /// be read starts afresh.
    void load(const std::string& path);
    /// A sequence with no chunk for this long is forgotten by expire().
    static constexpr std::int64_t MaxIdleMs = 7LL * 24 * 3600 * 1000;
    /// Sequences recently stored, remembered so that a chunk of theirs sent again (a station
    /// that was not told they were stored) starts nothing.
    static constexpr std::size_t MaxDone = 1000;

    /// A chunk of the sequence of `identity` (canonical) arrived at `nowMs`; false when its
    /// sequence was stored already (the chunk is a replay and changes nothing).
    bool add(const std::string& identity, const NightChunk& chunk, std::int64_t nowMs);
    /// Forgets, with a line to `log` each, the sequences with no chunk since `nowMs - MaxIdleMs`:
    /// a station that never sends the rest would keep them for ever.
    void expire(std::int64_t nowMs, const std::function<void(const std::string&)>& log);
    /// Stores the night of each sequence whose chunks have all come and whose readings are all
    /// in `store`, and forgets it (a sequence that cannot be a night is forgotten too, with a
    /// line to `log`); false with `error` set when the archive failed. `stored` counts the
    /// nights the archive did not have.
    bool storeComplete(ArchiveStore& store, const std::function<void(const std::string&)>& log,
        std::uint64_t& stored, std::string& error);
    /// Writes the file whole when anything changed; false with `error` set when it could not.
    bool save(std::string& error);

private:
    struct Key {
        std::string identity, file;
        std::int64_t sequence = 0;
        auto operator<=>(const Key&) const = default;
    };
    struct Progress {
        RecordingHeader header;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges; // [from, to), merged
        std::optional<std::uint64_t> total; // measures, once the last chunk came
        std::int64_t earliest = std::numeric_limits<std::int64_t>::max(); // ms
        std::int64_t latest = std::numeric_limits<std::int64_t>::min();
        std::int64_t touchedMs = 0; // when its last chunk arrived
        bool complete() const
        {
            return total && ranges.size() == 1 && ranges[0].first == 0 &&
                ranges[0].second == *total;
        }
    };

    std::string m_path;
    std::map<Key, Progress> m_all;
    // Stored, the latest last, with their header's date and time: a file of the same name
    // downloaded another day is another sequence.
    struct Done {
        Key key;
        std::string date, time;
        bool operator==(const Done&) const = default;
    };
    std::deque<Done> m_done;
    bool m_dirty = false;
};

} // namespace kyrane
