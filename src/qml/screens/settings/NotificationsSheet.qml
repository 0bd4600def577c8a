import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// The three notification switches; each follows the settings at once.
BottomSheet {
    id: sheet
    ColumnLayout {
        width: parent.width
        spacing: 0
        Label {
            Layout.leftMargin: 16
            Layout.bottomMargin: 4
            text: S.notifications
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }
        SettingTile {
            objectName: "soundSwitch"
            glyph: "🔊"
            title: S.notificationSound
            hasSwitch: true
            checkedValue: Settings.notificationsSound
            onSwitched: value => Settings.setNotificationSound(value)
        }
        SettingTile {
            objectName: "vibrationSwitch"
            glyph: "📳"
            title: S.vibration
            subtitle: S.vibrationDesktopNote
            hasSwitch: true
            checkedValue: Settings.notificationsVibration
            onSwitched: value => Settings.setVibration(value)
        }
        SettingTile {
            objectName: "previewSwitch"
            glyph: "💬"
            title: S.messagePreview
            hasSwitch: true
            checkedValue: Settings.notificationsPreview
            onSwitched: value => Settings.setMessagePreview(value)
        }
    }
}
