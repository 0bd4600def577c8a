import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// The 15 languages; a check mark on the one in use when the sheet opened.
// A choice switches the whole interface at once.
BottomSheet {
    id: sheet
    property string current: ""
    onAboutToShow: current = Settings.languageCode
    ListView {
        id: list
        objectName: "languageList"
        width: parent.width
        height: Math.min(contentHeight, sheet.maxHeight - 28)
        clip: true
        model: Settings.languages
        boundsBehavior: Flickable.StopAtBounds
        Accessible.role: Accessible.List
        Accessible.name: S.language
        ScrollBar.vertical: ScrollBar {}
        delegate: ItemDelegate {
            required property var modelData
            width: ListView.view.width
            Accessible.role: Accessible.ListItem
            Accessible.name: modelData.displayName
            Accessible.checkable: true
            Accessible.checked: modelData.code === sheet.current
            onClicked: {
                Settings.setLanguage(modelData.code)
                sheet.close()
            }
            contentItem: RowLayout {
                spacing: 16
                Text {
                    text: modelData.flag
                    font.pixelSize: 20
                    Accessible.ignored: true
                }
                Label {
                    Layout.fillWidth: true
                    text: modelData.nativeName // the flag stands before it already
                    font.pixelSize: 15
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignLeft
                }
                Text {
                    visible: modelData.code === sheet.current
                    text: "✓"
                    font.pixelSize: 20
                    color: Theme.primary
                    Accessible.ignored: true
                }
            }
        }
    }
}
