#pragma once

#include <string>

namespace kyrane {

/// A broker user name and password.
struct Credentials {
    std::string user;
    std::string password;
    std::string error; // why they could not be read; never holds the password
    bool ok() const { return error.empty(); }
};

/// Environment variables of the credentials when no file is named.
inline constexpr const char* UserVariable = "KYRANE_MQTT_USER";
inline constexpr const char* PasswordVariable = "KYRANE_MQTT_PASSWORD";

/// Reads "user = NAME" and "password = SECRET" lines (blank lines and "#" comments skipped)
/// from a regular file that only its owner may read or write (mode 0600 or 0400): a file others
/// can read is refused, naming its mode, before a byte of it is read.
Credentials readCredentialsFile(const std::string& path);

/// The credentials of a file when `path` is given, else of KYRANE_MQTT_USER and
/// KYRANE_MQTT_PASSWORD (both empty: anonymous).
Credentials credentialsFrom(const std::string& path);

} // namespace kyrane
