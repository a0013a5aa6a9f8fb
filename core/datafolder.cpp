/*
 * Builds the data folder's path once from a home folder, as plain text, and touches the disk only
 * when make() is called.
 */
#include "datafolder.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace kyrane {

DataFolder::DataFolder(std::string_view home)
{
    // A lone "/" survives this loop and becomes "" below, so the root gives "/KyraneData" and not
    // "//KyraneData".
    while (home.size() > 1 && home.back() == '/')
        home.remove_suffix(1);
    m_path = std::string(home == "/" ? "" : home) + "/KyraneData";
}

DataFolder DataFolder::ofUser()
{
#ifdef _WIN32
    const char* home = std::getenv("USERPROFILE");
#else
    const char* home = std::getenv("HOME");
#endif
    return DataFolder(home && *home ? home : "/");
}

std::string DataFolder::make() const
{
    std::error_code error;
    const std::filesystem::path folder(m_path);
    if (std::filesystem::is_directory(folder, error))
        return {};
    error.clear();
    std::filesystem::create_directory(folder, error);
    return error ? error.message() : std::string();
}

} // namespace kyrane
