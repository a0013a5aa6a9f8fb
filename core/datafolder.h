#pragma once

#include <string>
#include <string_view>

namespace kyrane {

/// The data folder, ~/KyraneData, and what lives in it: the station profiles, the live
/// recordings, the archive and the archive service's spool. Paths are the system's bytes of the
/// names, without a trailing separator.
class DataFolder {
public:
    /// The data folder of the home folder `home`.
    explicit DataFolder(std::string_view home);
    /// The data folder of the user's home folder: $HOME (%USERPROFILE% on Windows) without its
    /// trailing separators, "/" when it is not set, as Qt's home path reads it.
    static DataFolder ofUser();

    /// The folder itself, "<home>/KyraneData".
    const std::string& path() const { return m_path; }
    /// The station profiles, stations.ini.
    std::string stationsFile() const { return m_path + "/stations.ini"; }
    /// The live recordings' folder, live.
    std::string liveFolder() const { return m_path + "/live"; }
    /// The archive when it is SQLite, archive.sqlite.
    std::string archiveFile() const { return m_path + "/archive.sqlite"; }
    /// What the archive service received and has not yet written, archive-serve.spool.
    std::string serveSpool() const { return m_path + "/archive-serve.spool"; }

    /// Creates the folder when it is missing (one level: the home folder is never created); the
    /// system's reason when it cannot, or "".
    std::string make() const;

private:
    std::string m_path;
};

} // namespace kyrane
