#pragma once

#include <string>
#include <string_view>

namespace kyrane {

/// A photometer's identity, however it was written: the header's "0000042", the photometer's
/// "0042", "42", with spaces around. Written in digits it is a number, and every written form of
/// that number is the same identity; anything else is kept as written (without the spaces around)
/// and compares as text.
class PhotometerIdentity {
public:
    PhotometerIdentity() = default;
    /// Reads any written form; spaces around it are no part of it.
    explicit PhotometerIdentity(std::string_view written);

    /// True when it was written in digits.
    bool isNumber() const { return m_number; }
    /// As the archive keys it: the number's digits without leading zeros ("0" for all zeros), or
    /// the text as written.
    const std::string& canonical() const { return m_canonical; }
    /// As topics carry it and the photometer says it: the number padded to 4 digits ("0042");
    /// empty unless a number of at most 7 digits.
    std::string topic() const;
    /// As headers write it and stations files key it: the number padded to 7 digits
    /// ("0000042"), or the text as written.
    std::string header() const;

    bool operator==(const PhotometerIdentity& other) const = default;

private:
    std::string m_canonical;
    bool m_number = false;
};

} // namespace kyrane
