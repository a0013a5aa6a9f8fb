#pragma once
// What the archive holds of each file a station sent, as ranges of measures by sequence, told
// back to the stations on kyrane/v1/<identity>/stored: a station's durable offset follows it.
// Kept in a JSON file beside the spool, so that a restarted service still vouches for what an
// earlier run stored.

#include "payloads.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kyrane {

/// The stored ranges of every station's recent files.
class StoredProgress {
public:
    /// Files kept by station (the most recently stored), ranges kept by sequence (the latest).
    static constexpr std::size_t MaxFiles = 64;
    static constexpr std::size_t MaxRanges = 16;

    /// Reads what a run before this one left at `path` (where save() writes); a file that cannot
    /// be read starts afresh (the stations then send again what they are not told of).
    void load(const std::string& path);
    /// Measures [from, to) of sequence `sequence` of `file` of `identity` (topic form) are in
    /// the archive.
    void add(const std::string& identity, const std::string& file, std::uint64_t sequence,
        std::uint64_t from, std::uint64_t to);
    /// The stations whose report changed since the last call, and forgets them.
    std::set<std::string> takeChanged();
    /// What /stored says of `identity`.
    StoredReport report(const std::string& identity) const;
    /// Writes the file whole when anything changed; false with `error` set when it could not.
    bool save(std::string& error);

private:
    using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    struct File {
        std::map<std::uint64_t, Ranges> sequences;
        std::uint64_t touched = 0; // the add() that last changed it, counted
    };

    std::string m_path;
    std::map<std::string, std::map<std::string, File>> m_all; // identity -> file name -> File
    std::set<std::string> m_changed;
    std::uint64_t m_clock = 0;
    bool m_dirty = false;
};

} // namespace kyrane
