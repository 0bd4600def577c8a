/*
 * Declares the colour theme that QML reads as a singleton. It has one bool for the scheme, the
 * constant seed, and a property for each colour role, all notified by the one changed signal. Each
 * role names a light-scheme tone and a dark-scheme tone of one of six palettes, and pick resolves
 * them against the current scheme. The app root owns the instance, and create hands that same
 * object to QML.
 */
#pragma once

#include <QColor>
#include <QHash>
#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace corvane {

// The colour roles of the interface, generated from one seed colour for a
// light and a dark scheme. Follows the system's light/dark preference (read
// from the application palette; CORVANE_THEME=light|dark overrides it).
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
    Q_PROPERTY(QColor seed READ seed CONSTANT)
    Q_PROPERTY(QColor primary READ primary NOTIFY changed)
    Q_PROPERTY(QColor onPrimary READ onPrimary NOTIFY changed)
    Q_PROPERTY(QColor primaryContainer READ primaryContainer NOTIFY changed)
    Q_PROPERTY(QColor onPrimaryContainer READ onPrimaryContainer NOTIFY changed)
    Q_PROPERTY(QColor secondary READ secondary NOTIFY changed)
    Q_PROPERTY(QColor onSecondary READ onSecondary NOTIFY changed)
    Q_PROPERTY(QColor secondaryContainer READ secondaryContainer NOTIFY changed)
    Q_PROPERTY(QColor onSecondaryContainer READ onSecondaryContainer NOTIFY changed)
    Q_PROPERTY(QColor tertiary READ tertiary NOTIFY changed)
    Q_PROPERTY(QColor onTertiary READ onTertiary NOTIFY changed)
    Q_PROPERTY(QColor tertiaryContainer READ tertiaryContainer NOTIFY changed)
    Q_PROPERTY(QColor onTertiaryContainer READ onTertiaryContainer NOTIFY changed)
    Q_PROPERTY(QColor error READ error NOTIFY changed)
    Q_PROPERTY(QColor onError READ onError NOTIFY changed)
    Q_PROPERTY(QColor errorContainer READ errorContainer NOTIFY changed)
    Q_PROPERTY(QColor onErrorContainer READ onErrorContainer NOTIFY changed)
    Q_PROPERTY(QColor surface READ surface NOTIFY changed)
    Q_PROPERTY(QColor surfaceContainerLowest READ surfaceContainerLowest NOTIFY changed)
    Q_PROPERTY(QColor surfaceContainerLow READ surfaceContainerLow NOTIFY changed)
    Q_PROPERTY(QColor surfaceContainer READ surfaceContainer NOTIFY changed)
    Q_PROPERTY(QColor surfaceContainerHigh READ surfaceContainerHigh NOTIFY changed)
    Q_PROPERTY(QColor surfaceContainerHighest READ surfaceContainerHighest NOTIFY changed)
    Q_PROPERTY(QColor onSurface READ onSurface NOTIFY changed)
    Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant NOTIFY changed)
    Q_PROPERTY(QColor outline READ outline NOTIFY changed)
    Q_PROPERTY(QColor outlineVariant READ outlineVariant NOTIFY changed)

public:
    // The constructor reads the scheme at once, so it is already right when the first QML binding
    // asks.
    explicit Theme(QObject *parent = nullptr);
    // Returns the app root's theme with C++ ownership, so the QML engine never deletes it.
    static Theme *create(QQmlEngine *, QJSEngine *);

    // Every palette takes its hue from this value through seed(), and every palette except error
    // also takes its saturation from it.
    static constexpr QRgb kSeed = 0xFF6C5CE7;

    bool dark() const { return m_dark; }
    void setDark(bool dark);
    QColor seed() const { return QColor::fromRgba(kSeed); }

    // A tone (0 black .. 100 white) of the seed's hue at a given saturation.
    static QColor tone(double hue, double saturation, int tone);

    // The first number is the tone in the light scheme and the second the tone in the dark one.
    // Each on-role sits far across the scale from its role: primary 40 against onPrimary 100 in
    // light, and 80 against 20 in dark.
    QColor primary() const { return pick(40, 80, Palette::primary); }
    QColor onPrimary() const { return pick(100, 20, Palette::primary); }
    QColor primaryContainer() const { return pick(90, 30, Palette::primary); }
    QColor onPrimaryContainer() const { return pick(10, 90, Palette::primary); }
    QColor secondary() const { return pick(40, 80, Palette::secondary); }
    QColor onSecondary() const { return pick(100, 20, Palette::secondary); }
    QColor secondaryContainer() const { return pick(90, 30, Palette::secondary); }
    QColor onSecondaryContainer() const { return pick(10, 90, Palette::secondary); }
    QColor tertiary() const { return pick(40, 80, Palette::tertiary); }
    QColor onTertiary() const { return pick(100, 20, Palette::tertiary); }
    QColor tertiaryContainer() const { return pick(90, 30, Palette::tertiary); }
    QColor onTertiaryContainer() const { return pick(10, 90, Palette::tertiary); }
    // Error roles ignore the seed: toneOf gives them hue 0 and saturation 0.75.
    QColor error() const { return pick(40, 80, Palette::error); }
    QColor onError() const { return pick(100, 20, Palette::error); }
    QColor errorContainer() const { return pick(90, 30, Palette::error); }
    QColor onErrorContainer() const { return pick(10, 90, Palette::error); }
    // Surfaces run from tone 100 down to 90 in light and from 4 up to 22 in dark. The neutral
    // palette keeps only 8% of the seed's saturation.
    QColor surface() const { return pick(98, 6, Palette::neutral); }
    QColor surfaceContainerLowest() const { return pick(100, 4, Palette::neutral); }
    QColor surfaceContainerLow() const { return pick(96, 10, Palette::neutral); }
    QColor surfaceContainer() const { return pick(94, 12, Palette::neutral); }
    QColor surfaceContainerHigh() const { return pick(92, 17, Palette::neutral); }
    QColor surfaceContainerHighest() const { return pick(90, 22, Palette::neutral); }
    QColor onSurface() const { return pick(10, 90, Palette::neutral); }
    // neutralVariant keeps 16% of the seed's saturation, a little more tint than the surfaces
    // have.
    QColor onSurfaceVariant() const { return pick(30, 80, Palette::neutralVariant); }
    QColor outline() const { return pick(50, 60, Palette::neutralVariant); }
    QColor outlineVariant() const { return pick(80, 30, Palette::neutralVariant); }

Q_SIGNALS:
    // The only notify signal of every colour property; setDark emits it when the scheme flips.
    void changed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Its value is part of the cache key in pick (tone * 8 + value), so it must hold fewer than 8
    // enumerators.
    enum class Palette { primary, secondary, tertiary, error, neutral, neutralVariant };
    QColor pick(int lightTone, int darkTone, Palette palette) const;
    QColor toneOf(int tone, Palette palette) const;
    // Sets dark when the application palette's window colour is below mid lightness.
    void followSystem();

    bool m_dark = false;
    // True when CORVANE_THEME forced the scheme; palette changes are then ignored.
    bool m_fixed = false;
    // Tones found so far, by tone and palette (the same in both schemes).
    mutable QHash<int, QColor> m_tones;
};

} // namespace corvane
