#pragma once

#include <QColor>

// The main window's colours, kept from the photometer tools (their 0xBBGGRR values in comments).
namespace kyrane::palette {

inline const QColor Purple(0x80, 0x00, 0x80); // 8388736: an action under way
inline const QColor Green(0x00, 0x80, 0x00); // 32768: success
inline const QColor Red(0xFF, 0x00, 0x00); // 255: failure
inline const QColor Silver(0xC0, 0xC0, 0xC0); // identity not connected
inline const QColor Navy(0x00, 0x00, 0x80); // the recording line

} // namespace kyrane::palette
