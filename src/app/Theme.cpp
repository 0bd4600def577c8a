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
    setDark(window.lightnessF() < 0.5);
}

QColor Theme::tone(double hue, double saturation, int toneValue)
{
    // Saturation fades towards black and white so the extremes stay neutral.
    const double lightness = std::clamp(toneValue / 100.0, 0.0, 1.0);
    const double fade = 1.0 - std::pow(std::abs(lightness * 2.0 - 1.0), 3.0);
    return QColor::fromHslF(float(std::fmod(hue + 1.0, 1.0)), float(saturation * fade), float(lightness));
}

QColor Theme::pick(int lightTone, int darkTone, Palette palette) const
{
    const QColor seedColor = seed();
    const double hue = seedColor.hslHueF();
    const double saturation = seedColor.hslSaturationF();
    const int t = m_dark ? darkTone : lightTone;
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
    return seedColor;
}

} // namespace corvane
