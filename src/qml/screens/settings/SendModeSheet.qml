import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// Which key sends: Enter or Ctrl+Enter; the check mark follows the store.
BottomSheet {
    id: sheet
    ColumnLayout {
        width: parent.width
        spacing: 0
        Repeater {
            model: [
                { mode: "enter", title: S.sendModeEnter, description: S.sendModeEnterDesc },
                { mode: "ctrlEnter", title: S.sendModeCtrlEnter, description: S.sendModeCtrlEnterDesc }
            ]
            delegate: ItemDelegate {
                required property var modelData
                Layout.fillWidth: true
                Accessible.role: Accessible.ListItem
                Accessible.name: modelData.title
                Accessible.description: modelData.description
                Accessible.checkable: true
                Accessible.checked: Settings.sendMode === modelData.mode
                onClicked: {
                    Settings.setSendMode(modelData.mode)
                    sheet.close()
                }
                contentItem: RowLayout {
                    spacing: 16
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            text: modelData.title
                            font.pixelSize: 15
                            horizontalAlignment: Text.AlignLeft
                        }
                        Label {
                            Layout.fillWidth: true
                            text: modelData.description
                            font.pixelSize: 13
                            color: Theme.onSurfaceVariant
                            wrapMode: Text.Wrap
                            horizontalAlignment: Text.AlignLeft
                        }
                    }
                    Text {
                        visible: Settings.sendMode === modelData.mode
                        text: "✓"
                        font.pixelSize: 20
                        color: Theme.primary
                        Accessible.ignored: true
                    }
                }
            }
        }
    }
}
