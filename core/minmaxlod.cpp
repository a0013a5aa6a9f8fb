#include "minmaxlod.h"

namespace kyrane {

void MinMaxLod::clear()
{
    m_levels.clear();
    m_count = 0;
    m_hasNan = false;
}

void MinMaxLod::reserve(std::size_t values)
{
    if (m_levels.empty())
        m_levels.emplace_back();
    m_levels.front().reserve(values / Fan + 1);
}

void MinMaxLod::append(double value)
{
    if (std::isnan(value))
        m_hasNan = true;
    const std::size_t i = m_count++;
    // Level 0 directly: the common case ends here, 31 values in 32.
    if (m_levels.empty())
        m_levels.emplace_back();
    std::vector<MinMax>& first = m_levels.front();
    if (i % Fan == 0)
        first.push_back({ value, value });
    else
        first.back().take(value);
    if ((i + 1) % Fan == 0)
        fold(1, i / Fan, first.back());
}

void MinMaxLod::fold(std::size_t level, std::size_t index, MinMax m)
{
    // Block `index` of level - 1 is whole: it goes into its parent, and the parent up in turn
    // when it is whole too.
    for (;;) {
        if (level == m_levels.size())
            m_levels.emplace_back();
        std::vector<MinMax>& blocks = m_levels[level];
        if (index % Fan == 0)
            blocks.push_back(m);
        else
            blocks.back().take(m);
        if ((index + 1) % Fan != 0)
            return;
        m = blocks.back();
        index /= Fan;
        ++level;
    }
}

} // namespace kyrane
