/*
 * Derives every colour role from the one seed colour and keeps the light or dark scheme in step
 * with the system. Each role getter calls pick, which takes the tone of the current scheme and
 * returns it from the cache or derives it through toneOf and tone. A change of scheme emits
 * changed, so QML reads every role again. Cached tones stay valid because the seed is a constant.
 */
#include "Theme.h"

#include "AppRoot.h"

#include <QEvent>
#include <QGuiApplication>
#include <QJSEngine>
#include <QPalette>

#include <algorithm>
#include <cmath>

namespace corvane {

Theme::Theme(QObject *parent) : QObject(parent)
{
    // Any other value, an unset variable included, leaves the scheme to follow the palette. A
    // forced scheme sets m_fixed so that palette changes never override it.
    const QByteArray forced = qgetenv("CORVANE_THEME");
    if (forced == "dark" || forced == "light") {
        m_fixed = true;
        m_dark = forced == "dark";
    } else {
        followSystem();
    }
    if (qApp) {
        qApp->installEventFilter(this);
    }
}

Theme *Theme::create(QQmlEngine *, QJSEngine *)
{
    Theme *theme = AppRoot::instance().theme();
    QJSEngine::setObjectOwnership(theme, QJSEngine::CppOwnership);
    return theme;
}

void Theme::setDark(bool dark)
{
    // Emitting only on a real change spares QML a reread of every role. A scheme set from QML
    // lasts only until the next system palette change, unless the scheme is fixed.
    if (dark != m_dark) {
        m_dark = dark;
        Q_EMIT changed();
    }
}

bool Theme::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::ApplicationPaletteChange && watched == qApp && !m_fixed) {
        followSystem();
    }
    return QObject::eventFilter(watched, event);
}

void Theme::followSystem()
{
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    // Example: a window colour of lightness 0.2 gives the dark scheme, while 0.5 or more gives the
    // light one.
    setDark(window.lightnessF() < 0.5);
}

QColor Theme::tone(double hue, double saturation, int toneValue)
{
    // A tone is a perceived lightness (CIE L*, 0..100): find the HSL
    // lightness whose luminance matches it at this hue and saturation.
    const double lstar = std::clamp(toneValue, 0, 100);
    const double f = (lstar + 16.0) / 116.0;
    // This inverts CIE L*. Tone 50 gives f = 66/116 ≈ 0.569 and a wanted luminance of about 0.184.
    // Tones of 8 and below use the linear part, so tone 0 wants 0.
    const double wanted = lstar > 8.0 ? f * f * f : lstar / 903.3;
    // The sRGB transfer curve is undone so that luminance is weighed in linear light.
    auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    auto luminance = [&](const QColor &c) {
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    // Adding 1 before the modulo keeps a hue slightly below 0 or past 1 inside 0..1; for example,
    // 0.9 + 1/6 becomes about 0.067.
    const float h = float(std::fmod(hue + 1.0, 1.0));
    double low = 0.0;
    double high = 1.0;
    QColor found;
    // At a fixed hue and saturation, luminance grows with HSL lightness. Halving 0..1 thirty times
    // therefore narrows the lightness to within 2^-30, and the colour of the last midpoint is
    // returned.
    for (int i = 0; i < 30; ++i) {
        const double mid = (low + high) / 2;
        found = QColor::fromHslF(h, float(saturation), float(mid));
        if (luminance(found) < wanted) {
            low = mid;
        } else {
            high = mid;
        }
    }
    return found;
}

QColor Theme::pick(int lightTone, int darkTone, Palette palette) const
{
    const int t = m_dark ? darkTone : lightTone;
    // Every row of a list reads colours as it is made: a tone is found once.
    const int key = t * 8 + int(palette);
    const auto cached = m_tones.constFind(key);
    if (cached != m_tones.cend()) {
        return *cached;
    }
    const QColor colour = toneOf(t, palette);
    m_tones.insert(key, colour);
    return colour;
}

QColor Theme::toneOf(int t, Palette palette) const
{
    const QColor seedColor = seed();
    const double hue = seedColor.hslHueF();
    const double saturation = seedColor.hslSaturationF();
    switch (palette) {
    case Palette::primary:
        return tone(hue, saturation, t);
    case Palette::secondary:
        return tone(hue, saturation * 0.3, t);
    case Palette::tertiary:
        // A neighbouring hue, a sixth of the circle on.
        return tone(hue + 1.0 / 6.0, saturation * 0.5, t);
    case Palette::error:
        return tone(0.0, 0.75, t);
    case Palette::neutral:
        return tone(hue, saturation * 0.08, t);
    case Palette::neutralVariant:
        return tone(hue, saturation * 0.16, t);
    }
    // Reached only for a value outside the enumerators.
    return seedColor;
}

} // namespace corvane
