import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// One message the search found: its chat and time, and the text around the
// match with the match in bold.
ItemDelegate {
    id: result
    required property string chatId
    required property string chatName
    required property string messageId
    required property string snippet
    required property string snippetMarked
    required property string time
    required property string fullTime
    signal openRequested()

    Accessible.role: Accessible.ListItem
    Accessible.name: chatName + ": " + snippet
    Accessible.description: fullTime
    onClicked: openRequested()
    Keys.onReturnPressed: openRequested()
    Keys.onEnterPressed: openRequested()

    contentItem: ColumnLayout {
        spacing: 2
        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                text: result.chatName
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                maximumLineCount: 1
                horizontalAlignment: Text.AlignLeft
            }
            Label {
                text: result.time
                font.pixelSize: 12
                color: Theme.onSurfaceVariant
                HoverHandler { id: timeHover }
                ToolTip.visible: timeHover.hovered
                ToolTip.text: result.fullTime
            }
        }
        Label {
            Layout.fillWidth: true
            // The snippet's text is escaped; the only markup is the mark.
            text: result.snippetMarked
            textFormat: Text.StyledText
            Accessible.name: result.snippet
            elide: Text.ElideRight
            maximumLineCount: 1
            color: Theme.onSurfaceVariant
            horizontalAlignment: Text.AlignLeft
        }
    }
}
