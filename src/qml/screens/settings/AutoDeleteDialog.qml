import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// The auto-delete switch and timer. Works on copies taken when it opens;
// only Save writes them to the settings.
AppDialog {
    id: dialog
    property bool enabledValue: false
    property string timerValue: "24h"
    readonly property var timers: ["5m", "1h", "24h", "7d"]
    width: Math.min(Overlay.overlay ? Overlay.overlay.width - 48 : 420, 420)
    title: S.autoDeleteTitle
    onAboutToShow: {
        enabledValue = Settings.autoDeleteEnabled
        timerValue = Settings.autoDeleteTimer
        // A choice made in an earlier opening replaced the binding.
        timerBox.currentIndex = timers.indexOf(timerValue)
    }
    ColumnLayout {
        width: parent.width
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                text: S.enableAutoDelete
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
            }
            Switch {
                objectName: "autoDeleteSwitch"
                checked: dialog.enabledValue
                Accessible.name: S.enableAutoDelete
                onToggled: {
                    dialog.enabledValue = checked
                    checked = Qt.binding(() => dialog.enabledValue)
                }
            }
        }
        Label {
            text: S.timer
            font.pixelSize: 12
            color: Theme.onSurfaceVariant
        }
        ComboBox {
            id: timerBox
            objectName: "timerBox"
            Layout.fillWidth: true
            model: [S.autoDelete5m, S.autoDelete1h, S.autoDelete24h, S.autoDelete7d]
            // A stored timer outside the four selects none.
            currentIndex: dialog.timers.indexOf(dialog.timerValue)
            Accessible.name: S.timer
            onActivated: index => dialog.timerValue = dialog.timers[index]
        }
    }
    footer: ConfirmButtons {
        dismissText: S.cancel
        actText: S.save
        onDismissed: dialog.close()
        onActed: {
            Settings.setAutoDelete(dialog.enabledValue, dialog.timerValue)
            dialog.close()
        }
    }
}
