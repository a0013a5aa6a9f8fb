/*
 * Reduces each written form of an identity to one canonical text in the constructor, so equality
 * is a plain member comparison and the padded topic and header forms are built from it on demand.
 */
#include "identity.h"

#include "text.h"

namespace kyrane {

PhotometerIdentity::PhotometerIdentity(std::string_view written)
{
    while (!written.empty() && written.front() == ' ')
        written.remove_prefix(1);
    while (!written.empty() && written.back() == ' ')
        written.remove_suffix(1);
    m_number =
        !written.empty() && written.find_first_not_of("0123456789") == std::string_view::npos;
    if (m_number) {
        // "0000042" becomes "42"; all zeros find no other digit and become "0" instead of an empty
        // text.
        const std::size_t first = written.find_first_not_of('0');
        written = first == std::string_view::npos ? "0" : written.substr(first);
    }
    m_canonical = std::string(written);
}

std::string PhotometerIdentity::topic() const
{
    if (!m_number || m_canonical.size() > 7)
        return {};
    return ZeroPadLeft(m_canonical, 4);
}

std::string PhotometerIdentity::header() const
{
    return m_number ? ZeroPadLeft(m_canonical, 7) : m_canonical;
}

} // namespace kyrane
